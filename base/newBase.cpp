#include "newBase.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <optional>
#include <stdexcept>
#include <unordered_map>
#include <utility>

#include "baseCursor.h"
#include "keyIndex.h"
#include "keySpill.h"
#include "keyTables.h"
#include "language.h"
#include "lineReader.h"
#include "lineSink.h"
#include "outFile.h"
#include "partitionedReadAhead.h"
#include "readAhead.h"
#include "spillRun.h"

namespace virudi {

std::atomic<std::uint64_t> processedCount = 0;
std::atomic<std::uint64_t> keptCount = 0;
std::atomic<bool> baseReady = false;

namespace {
RunStats lastRun;  // the pair behind processedCount and keptCount
}  // namespace

void publishCounts(RunCounts counts) noexcept {
    lastRun.publish(counts);
    keptCount = counts.kept;
    processedCount = counts.processed;
}

RunCounts runCounts() noexcept {
    return lastRun.read();
}

std::string outputBasePath(std::string_view inputPath) {
    std::string out(inputPath);
    out += ".out";
    return out;
}

void buildNewBase(const std::string& path, RemovedLines& removedLines,
                  const BuildSettings& settings) {
    publishCounts({});
    baseReady = false;
    LineReader in(path);
    readBaseAs(in, settings.encoding);
    buildNewBase(in, BaseEnd::path(outputBasePath(path)), removedLines, settings);
}

void readBaseAs(LineReader& input, Encoding encoding) {
    input.readAs(encoding);
    // The first reads happen here, before any output is created: a base that cannot be read
    // costs nothing. On a pipe they wait for the bytes wideTextMark looks at, or the end.
    // With an encoding given, the bytes are processed as told.
    const WideText wide = wideTextMark(input.peekBytes(kWideMarkBytes));
    if (encoding == Encoding::automatic && wide != WideText::none) {
        throw EInOutError("read", input.name(), EILSEQ,
                          fill(msg("it is %1 text; save it as UTF-8 or Windows-1251"),
                               {wide == WideText::utf16 ? "UTF-16" : "UTF-32"}));
    }
    if (encoding == Encoding::automatic && input.mixesEncodings()) {
        input.readMixed();
    }
}

void buildNewBase(LineReader& in, const BaseEnd& output, RemovedLines& removedLines,
                  const BuildSettings& settings) {
    publishCounts({});
    baseReady = false;
    // The input is open before the output is touched, so a base that cannot be read costs
    // no earlier output; the output is never the input, by the identity of the open file.
    std::optional<OutFile> out;
    if (output.toStandardOutput) {
        out.emplace(File::standardOutput());
    } else {
        out.emplace(output.name, in.file().id(), in.file().permissionsForCopies());
    }
    buildNewBase(in, *out, removedLines, settings);
}

void buildNewBase(LineReader& in, OutFile& out, RemovedLines& removedLines,
                  const BuildSettings& settings) {
    std::vector<RunBase> bases(1);
    bases[0].input = &in;
    bases[0].output = &out;
    buildNewBases(bases, removedLines, settings);
}

namespace {

// The run read twice (keeping the last line of each key, or counting each key's lines): for
// each base, a bit for each line that goes (superseded by a later one of its key when the last
// is kept, a repeat of an earlier one when the first is, or one whose key a known base has),
// set as the keys are read, read as the lines are written; with counts, the lines beyond the
// first that each kept line's key has, by the kept line's place; and the copy of a base that
// cannot be read twice.
class LineMarks {
  public:
    // Places below `knownBelow` are the known bases' lines, whose keys are never kept again.
    LineMarks(std::size_t bases, std::uint64_t knownBelow, bool keepLast, bool counting)
        : bits_(bases),
          copies_(bases),
          more_(bases),
          knownBelow_(knownBelow),
          keepLast_(keepLast),
          counting_(counting) {}
    // Line `place` of a base written was looked up and found `was` stored with its key
    // (KeyIndex::insert, or KeyIndex::replace when the last is kept).
    void note(std::uint64_t was, std::uint64_t place) {
        if (was == KeyIndex::kAdded) {
            return;
        }
        if (was < knownBelow_) {
            set(place);
        } else if (keepLast_) {
            set(was);
            if (counting_) {  // the count goes on to the line that is now the last
                setMore(place, more(was) + 1);
                setMore(was, 0);
            }
        } else {
            set(place);
            if (counting_) {
                setMore(was, more(was) + 1);
            }
        }
    }
    bool removed(std::size_t base, std::uint64_t line) const noexcept {
        const std::vector<std::uint64_t>& bits = bits_[base];
        return (line >> 6) < bits.size() && ((bits[line >> 6] >> (line & 63)) & 1) != 0;
    }
    // The lines of the run with the key of the kept line at `place`.
    std::uint64_t count(std::uint64_t place) const { return 1 + more(place); }
    std::unique_ptr<LineReader>& copy(std::size_t base) { return copies_[base]; }
    std::uint64_t knownBelow() const noexcept { return knownBelow_; }
    bool keepLast() const noexcept { return keepLast_; }

  private:
    void set(std::uint64_t place) {
        std::vector<std::uint64_t>& bits = bits_[place >> kPlaceLineBits];
        const std::uint64_t line = place & kPlaceLineMask;
        if ((line >> 6) >= bits.size()) {
            bits.resize(std::max<std::size_t>((line >> 6) + 1, 2 * bits.size()));
        }
        bits[line >> 6] |= std::uint64_t{1} << (line & 63);
    }
    // The lines beyond the first with the key of the line at `place`, while it is the one kept:
    // 32 bits a line, and the rare count past them aside.
    std::uint64_t more(std::uint64_t place) const {
        const std::vector<std::uint32_t>& more = more_[place >> kPlaceLineBits];
        const std::uint64_t line = place & kPlaceLineMask;
        if (line >= more.size()) {
            return 0;
        }
        if (more[line] < kCountAside) {
            return more[line];
        }
        return kCountAside + aside_.at(place);
    }
    void setMore(std::uint64_t place, std::uint64_t count) {
        std::vector<std::uint32_t>& more = more_[place >> kPlaceLineBits];
        const std::uint64_t line = place & kPlaceLineMask;
        if (line >= more.size()) {
            if (count == 0) {
                return;
            }
            more.resize(std::max<std::size_t>(line + 1, 2 * more.size()));
        }
        if (more[line] == kCountAside) {
            aside_.erase(place);
        }
        more[line] = static_cast<std::uint32_t>(std::min<std::uint64_t>(count, kCountAside));
        if (count >= kCountAside) {
            aside_[place] = count - kCountAside;
        }
    }
    static constexpr std::uint32_t kCountAside = UINT32_MAX;

    std::vector<std::vector<std::uint64_t>> bits_;
    std::vector<std::unique_ptr<LineReader>> copies_;
    std::vector<std::vector<std::uint32_t>> more_;  // with counts: each base's, by line
    std::unordered_map<std::uint64_t, std::uint64_t> aside_;
    std::uint64_t knownBelow_;
    bool keepLast_;
    bool counting_;
};

// One run of buildNewBases: the bases in order, each read through its cursor and written
// through its sink; the keys in one table in memory until its share of the budget is passed,
// on disk after (SpillRun).
class Build {
  public:
    Build(std::vector<RunBase>& bases, RemovedLines& removedLines, const BuildSettings& settings,
          const RunOptions& options);
    void run();

  private:
    void buildBase(std::size_t b);
    void buildInMemory(BaseCursor& cursor, LineSink& sink);
    void buildFromSpill(BaseCursor& cursor, LineSink& sink);
    void emptyBase(LineSink& sink);
    void endBase(BaseCursor& cursor, LineSink& sink);
    // Past the budget in the base of `cursor`: its lines after those handed out and every
    // later base's to disk, the tables after them, the partitions looked up; then its lines
    // after those handed out are read again and handed out.
    struct AheadEnd;
    void switchToDisk(BaseCursor& cursor, LineSink& sink, const AheadEnd& ahead);
    // `count` lines from `from`, each answered by the spill, to `sink`; the reader must end
    // there, or the base changed since it was first read.
    void replay(BaseCursor& cursor, LineReader& from, std::uint64_t count, LineSink& sink);
    // Line `n` of a base read a second time (the stop asked for, the progress told), and
    // the check at its end that the reader ends there and the file is what it was.
    std::string_view lineAgain(BaseCursor& cursor, LineReader& from, std::uint64_t n);
    void endOfReadingAgain(BaseCursor& cursor, LineReader& from);
    void settleAfterFailure() noexcept;
    // The key tables, made with the fold of `cursor`'s base when it is the run's first.
    KeyTables& tables(const BaseCursor& cursor);
    // Reads the rest of `in` ahead, on the road the run takes (ReadAhead's on one or two
    // threads, PartitionedReadAhead's on more), and gives it to `handOut(ahead)`; how it ended.
    struct AheadEnd {
        bool overBudget;
        std::uint64_t linesRead, bytesRead, strayBytes;
    };
    template <class HandOut>
    AheadEnd readAhead(LineReader& in, std::uint64_t firstHash, const BaseInRun& inRun,
                       const HandOut& handOut);
    // The tables keep each key's place (where its kept line is).
    bool keepsPlaces() const noexcept {
        return options_.places != nullptr || options_.similar != nullptr;
    }
    // Once every base is built: the run's keys, from its tables, searched for similar ones.
    void findSimilar();

    // Keeping the last line of each key, or counting each key's lines: every base read for
    // its keys (markBase), each line that goes marked, then every base read again and written
    // as the marks say (writeBase).
    void runInTwoPasses();
    void markBase(std::size_t b);
    void writeBase(std::size_t b);
    // The place stored with the key of `text`, line `line` of the base of `cursor`.
    std::uint64_t placeOfKey(BaseCursor& cursor, std::string_view text, std::uint64_t line);

    BaseCursor& cursorOf(std::size_t b);
    // No base after `b` writes to its output: it is written out when `b` ends.
    bool lastOfOutput(std::size_t b) const;
    std::uint64_t sizeOf(std::size_t b) const;
    std::uint64_t bytesAfterBase(std::size_t b) const;
    // Every line handled, the run's first one too.
    std::uint64_t linesHandled() const;

    std::vector<RunBase>& bases_;
    const BuildSettings& settings_;
    const RunOptions& options_;
    BuildProgress* progress_;
    RunStats ownStats_;
    RunStats& stats_;  // the progress's, when there is one
    SinkTargets targets_;
    FoldChoice folds_;
    MemoryShares shares_;
    bool sizesKnown_ = true;
    // Where the run has come to: the base it is in, the counts, tags and bytes of those
    // before it.
    std::size_t current_ = 0;
    RunCounts before_;
    std::uint64_t tagStart_ = 0;
    std::uint64_t bytesBefore_ = 0;
    std::uint64_t bytesAgain_ = 0;  // read a second time past the budget, for the progress
    bool copiedFirst_ = false;      // the run's first line went to an output unlooked-up
    bool lineBefore_ = false;       // read twice: a base with a line came before
    std::vector<std::unique_ptr<BaseCursor>> cursors_;
    std::optional<LineSink> sink_;   // the current base's
    bool partitioned_ = false;       // the keys split between threads (partitionsOf)
    std::optional<KeyTables> seen_;  // the keys, until they go to disk
    std::unique_ptr<SpillRun> spill_;
    std::optional<LineMarks> marks_;        // the run read twice
    std::string placeScratch_;              // a key folded again for its place
    std::unique_ptr<KeyIndex> secondSeen_;  // the second thread's share, of a run of one base
    SinkTargets::SimilarRemovals similarRemovals_;  // RunOptions::removeSimilar
};

Build::Build(std::vector<RunBase>& bases, RemovedLines& removedLines, const BuildSettings& settings,
             const RunOptions& options)
    : bases_(bases),
      settings_(settings),
      options_(options),
      progress_(settings.progress),
      stats_(settings.progress != nullptr ? settings.progress->counts : ownStats_),
      folds_{options.cp1251AsText, settings.loose, settings.separator},
      shares_(MemoryShares::of(settings.memoryBudget)),
      cursors_(bases.size()) {
    targets_.removedLines = &removedLines;
    targets_.removedFile = removedLines.file();
    targets_.places = options.places;
    targets_.placesFile = options.places != nullptr ? options.places->file() : nullptr;
    targets_.removedAsUtf8 = options.removedAsUtf8;
    targets_.firstRemoval = options.firstRemoval;
    targets_.countsFile = options.counts;
    if (options.removeSimilar != nullptr && !options.removeSimilar->empty()) {
        similarRemovals_.pairs = options.removeSimilar;
        targets_.similarRemovals = &similarRemovals_;
    }
}

std::uint64_t Build::sizeOf(std::size_t b) const {
    return bases_[b].input != nullptr ? bases_[b].input->file().size().value_or(0)
                                      : options_.inputs->fileSize(b);
}

std::uint64_t Build::bytesAfterBase(std::size_t b) const {
    std::uint64_t after = 0;
    for (std::size_t later = b + 1; later < bases_.size(); ++later) {
        after += sizeOf(later);
    }
    return after;
}

bool Build::lastOfOutput(std::size_t b) const {
    return std::none_of(bases_.begin() + static_cast<std::ptrdiff_t>(b) + 1, bases_.end(),
                        [&](const RunBase& later) { return later.output == bases_[b].output; });
}

std::uint64_t Build::linesHandled() const {
    return runCounts().processed + (copiedFirst_ ? 1 : 0);
}

BaseCursor& Build::cursorOf(std::size_t b) {
    if (!cursors_[b]) {
        cursors_[b] = std::make_unique<BaseCursor>(bases_[b], b, options_.inputs, folds_);
        cursors_[b]->open();
    }
    return *cursors_[b];
}

void Build::run() {
    std::uint64_t totalSize = 0;
    for (std::size_t i = 0; i < bases_.size(); ++i) {
        const bool known = bases_[i].input == nullptr || bases_[i].input->file().size();
        sizesKnown_ = sizesKnown_ && known;
        totalSize += sizeOf(i);
    }
    if (progress_ != nullptr) {
        progress_->begin(BuildProgress::Phase::reading, sizesKnown_ ? totalSize : 0);
    }
    // Regular files only: a reader thread waiting on a pipe could not be joined after a
    // failed write until the pipe gave it more.
    partitioned_ = partitionsOf(settings_.threads) >= 2 && sizesKnown_ &&
                   totalSize >= settings_.partitionedFrom;
    try {
        if (settings_.keepLast || options_.counts != nullptr) {
            runInTwoPasses();
        } else {
            for (current_ = 0; current_ < bases_.size(); ++current_) {
                buildBase(current_);
            }
        }
    } catch (Interrupted& stop) {
        settleAfterFailure();
        // The whole file's lines, an earlier base's in a merged base too.
        stop.outputLines = sink_ && sink_->output() != nullptr ? sink_->output()->wholeLines() : 0;
        stop.linesHandled = linesHandled();
        throw;
    } catch (...) {
        settleAfterFailure();
        throw;
    }
    // Every output is written by now: a search that fails leaves them whole.
    if (options_.similar != nullptr) {
        try {
            findSimilar();
        } catch (Interrupted& stop) {
            stop.linesHandled = linesHandled();
            throw;
        }
    }
    baseReady = true;
}

void Build::findSimilar() {
    SimilarWanted& wanted = *options_.similar;
    if (spill_ != nullptr) {
        wanted.overBudget = true;
        return;
    }
    if (!seen_) {
        return;  // no base had a line
    }
    std::vector<SimilarKey> keys;
    keys.reserve(seen_->size() + (secondSeen_ ? secondSeen_->size() : 0));
    // A line removed as similar is no kept line: its key is neither compared nor near.
    const auto removedAsSimilar = [&](std::uint64_t place) {
        const std::vector<SimilarPair>* removed = options_.removeSimilar;
        return removed != nullptr &&
               std::binary_search(
                   removed->begin(), removed->end(), SimilarPair{place, 0, 0},
                   [](const SimilarPair& a, const SimilarPair& b) { return a.place < b.place; });
    };
    const auto add = [&](std::string_view folded, std::uint64_t place) {
        if (!removedAsSimilar(place)) {
            keys.emplace_back(place, folded);
        }
    };
    seen_->forEachKey(true, add);
    seen_->releaseSlots();  // its keys stay where they are, for the search to read
    if (secondSeen_) {
        secondSeen_->forEachKey(true, add);
        secondSeen_->releaseSlots();
    }
    // Windows-1251 keys folded as bytes, unless they were compared as text with UTF-8 ones.
    const bool bytes = !options_.cp1251AsText &&
                       std::any_of(bases_.begin(), bases_.end(), [](const RunBase& base) {
                           return base.encoding == Encoding::cp1251;
                       });
    // The known bases come first: the keys from the first written base on are compared.
    std::size_t firstWritten = 0;
    while (firstWritten < bases_.size() && bases_[firstWritten].output == nullptr) {
        ++firstWritten;
    }
    wanted.pairs = findSimilarKeys(std::move(keys), std::uint64_t{firstWritten} << kPlaceLineBits,
                                   bytes ? FoldedCode::bytes : FoldedCode::compact, wanted.rule,
                                   wanted.threads, settings_.stop);
}

void Build::settleAfterFailure() noexcept {
    if (sink_) {
        sink_->settleAfterFailure();
    } else {
        stats_.publish(before_);
        publishCounts(before_);
    }
    RunBase& base = bases_[current_];
    base.encoding = decided(base.input != nullptr ? base.input->encoding()
                            : cursors_[current_]  ? cursors_[current_]->encoding()
                                                  : settings_.encoding);
}

void Build::buildBase(std::size_t b) {
    RunBase& base = bases_[b];
    sink_.reset();  // none of its own until its input is open
    base.reached = true;
    if (progress_ != nullptr) {
        progress_->base.store(b, std::memory_order_relaxed);
    }
    BaseCursor& cursor = cursorOf(b);
    // Past the budget, the bases after the switch were read to their ends into the spill:
    // each is read again for its lines.
    const bool fromSpill = spill_ != nullptr;
    if (fromSpill) {
        SpillRun::Taken& taken = spill_->taken(b);
        if (taken.copy) {
            cursor.readCopy(std::move(taken.copy), taken.encoding);
        } else {
            cursor.readAgain(0, taken.encoding);
        }
    }
    LineSink& sink = sink_.emplace(base, b, targets_, tagStart_, before_, stats_);
    sink.begin();
    // A base without a byte of text has no line: it holds no key, and adds no line to an
    // output it shares; an output of its own gets the one empty line an empty base always gave.
    if (cursor.reading().atEnd()) {
        emptyBase(sink);
        cursor.finish();
    } else {
        if (fromSpill) {
            buildFromSpill(cursor, sink);
        } else {
            buildInMemory(cursor, sink);
        }
        endBase(cursor, sink);
    }
    bytesBefore_ += cursor.size();
}

void Build::emptyBase(LineSink& sink) {
    if (sink.output() != nullptr) {
        // An output that took no line of its bases gets the one empty line an empty base
        // always gave, whether one base or several were written to it.
        if (lastOfOutput(current_) && sink.output()->wholeLines() == 0) {
            sink.writeEmptyBase();
        }
        sink.end(lastOfOutput(current_));
    }
}

void Build::buildInMemory(BaseCursor& cursor, LineSink& sink) {
    RunBase& base = bases_[current_];
    LineReader& in = cursor.reading();
    const BaseCursor::First first = cursor.readFirst();
    base.lineStarts.clear();
    if (options_.lineStarts) {
        base.lineStarts.push_back(0);
    }
    const std::uint64_t placeBase = std::uint64_t{current_} << kPlaceLineBits;
    // The run's first line is copied whatever it holds; any other base's is looked up in the
    // keys of the lines before it, as each line after it is.
    const bool runsFirst = !seen_;
    KeyTables& seen = tables(cursor);
    const std::uint64_t keptAt = keepsPlaces()            ? seen.insert(first.key, placeBase + 1)
                                 : seen.insert(first.key) ? KeyIndex::kAdded
                                                          : 0;
    const bool utf8 = in.encoding() == Encoding::utf8;
    base.lines = sink.output() == nullptr || runsFirst ? 1 : 0;
    if (sink.output() == nullptr) {
        // a known base: its lines' keys only
    } else if (runsFirst) {
        sink.writeFirst(first.text, utf8);
        copiedFirst_ = true;
    } else {
        sink.line(first.text, utf8, keptAt == KeyIndex::kAdded, keptAt);
    }
    const BaseInRun inRun{.oneIndex = bases_.size() > 1,
                          .cp1251AsText = options_.cp1251AsText,
                          .places = keepsPlaces(),
                          .placeBase = placeBase,
                          .bytesBefore = bytesBefore_,
                          .bytesAfter = sizesKnown_ ? bytesAfterBase(current_) : 0,
                          .lineStarts = options_.lineStarts ? &base.lineStarts : nullptr,
                          .lineStartsEvery = kLineStartsEvery,
                          .tablesLimit = shares_.tables};
    const AheadEnd end = readAhead(in, first.key.hash, inRun, [&](auto& ahead) {
        ReadAhead::Line line;
        if (sink.output() == nullptr) {  // a known base: its lines are only counted
            while (ahead.next(line)) {
                ++base.lines;
            }
        } else {
            while (ahead.next(line)) {
                sink.line(line.text, line.utf8, line.first, line.keptAt);
            }
        }
    });
    cursor.addStrays(end.strayBytes);
    if (end.overBudget) {
        switchToDisk(cursor, sink, end);
    }
}

KeyTables& Build::tables(const BaseCursor& cursor) {
    if (!seen_) {
        seen_.emplace(partitioned_ ? shares_.partitions(partitionsOf(settings_.threads)) : 1,
                      cursor.fold(), *settings_.blocks, static_cast<std::size_t>(shares_.tables));
    }
    return *seen_;
}

template <class HandOut>
Build::AheadEnd Build::readAhead(LineReader& in, std::uint64_t firstHash, const BaseInRun& inRun,
                                 const HandOut& handOut) {
    const auto endOf = [](const auto& ahead) {
        return AheadEnd{ahead.overBudget(), ahead.linesRead(), ahead.bytesRead(),
                        ahead.strayBytes()};
    };
    if (partitioned_) {
        // A small base of a run spread over the cores is read on the caller's thread.
        const bool threaded = in.file().size().value_or(0) >= settings_.partitionedFrom / 16;
        PartitionedReadAhead ahead(in, *seen_, settings_, inRun, threaded);
        handOut(ahead);
        return endOf(ahead);
    }
    ReadAhead ahead(in, seen_->at(0), firstHash, settings_, inRun);
    handOut(ahead);
    secondSeen_ = ahead.takeSecondIndex();  // its keys are the run's too
    return endOf(ahead);
}

void Build::switchToDisk(BaseCursor& cursor, LineSink& sink, const AheadEnd& ahead) {
    RunBase& base = bases_[current_];
    // What was handed out goes out now: a failed write is said before the rest is read.
    sink.flush();
    const std::uint64_t size = cursor.size();
    const std::uint64_t handed = 1 + ahead.linesRead;  // lines of it handed out
    const std::uint64_t bytesRead = bytesBefore_ + ahead.bytesRead;
    if (options_.inputs != nullptr) {
        options_.inputs->hold(current_);  // read again after the later bases
    }
    const KeyIndex* second = secondSeen_.get();
    const bool regular = cursor.reading().file().isRegular();
    spill_ = std::make_unique<SpillRun>(
        settings_, shares_, options_.places != nullptr, bases_.size(),
        SpillRun::AtSwitch{
            .tablesHeld = seen_->memoryHeld() + (second != nullptr ? second->memoryHeld() : 0),
            .keysHeld = seen_->size() + (second != nullptr ? second->size() : 0),
            .bytesSoFar = bytesRead,
            .bytesLeft =
                (regular && size > bytesRead - bytesBefore_ ? size - (bytesRead - bytesBefore_)
                                                            : 0) +
                bytesAfterBase(current_),
            .leftKnown = regular});
    spill_->take(cursor, handed, bytesBefore_, options_.lineStarts ? &base.lineStarts : nullptr);
    for (std::size_t later = current_ + 1; later < bases_.size(); ++later) {
        if (progress_ != nullptr) {
            progress_->base.store(later, std::memory_order_relaxed);
        }
        spill_->take(cursorOf(later), 0, bytesBefore_ + size,
                     options_.lineStarts ? &bases_[later].lineStarts : nullptr);
    }
    for (unsigned p = 0; p < seen_->count(); ++p) {
        spill_->absorb(seen_->at(p));
    }
    if (second != nullptr) {
        spill_->absorb(*second);
    }
    seen_.reset();
    secondSeen_.reset();
    SpillRun::Taken& taken = spill_->taken(current_);
    // What is read again, where it is known.
    const std::uint64_t rest =
        sink.output() != nullptr && taken.lines > 0 ? size - taken.firstOffset : 0;
    const std::uint64_t writing = sizesKnown_ ? rest + bytesAfterBase(current_) : 0;
    spill_->resolve(writing);
    if (options_.spilled != nullptr) {
        *options_.spilled = {spill_->partitions(), spill_->keyBytes()};
    }
    if (progress_ != nullptr) {
        progress_->begin(BuildProgress::Phase::writing, writing);
    }
    if (sink.output() == nullptr) {
        spill_->skip(taken.lines);
        base.lines += taken.lines;
    } else if (taken.lines > 0) {
        LineReader& from = taken.copy ? cursor.readCopy(std::move(taken.copy), taken.encoding)
                                      : cursor.readAgain(taken.firstOffset, taken.encoding);
        replay(cursor, from, taken.lines, sink);
    }
}

void Build::buildFromSpill(BaseCursor& cursor, LineSink& sink) {
    RunBase& base = bases_[current_];
    LineReader& from = cursor.reading();
    const SpillRun::Taken& taken = spill_->taken(current_);
    // Its first line comes after the run's first, and is answered as every other line is.
    base.lines = 0;
    if (sink.output() == nullptr) {
        spill_->skip(taken.lines);
        base.lines = taken.lines;
        return;
    }
    replay(cursor, from, taken.lines, sink);
}

void Build::replay(BaseCursor& cursor, LineReader& from, std::uint64_t count, LineSink& sink) {
    const bool utf8 = from.encoding() == Encoding::utf8;
    for (std::uint64_t n = 0; n < count; ++n) {
        const std::string_view text = lineAgain(cursor, from, n);
        const SpillRun::Answer answer = spill_->next();
        sink.line(text, utf8, answer.first, answer.keptAt);
    }
    endOfReadingAgain(cursor, from);
}

std::string_view Build::lineAgain(BaseCursor& cursor, LineReader& from, std::uint64_t n) {
    if (const int signal = settings_.stop->requested()) {
        throw Interrupted(signal);
    }
    std::string_view text;
    if (!from.next(text)) {
        cursor.changed();
    }
    bytesAgain_ += text.size() + 1;
    if (progress_ != nullptr && n % LineSink::kPublishEvery == 0) {
        progress_->bytesRead.store(bytesAgain_, std::memory_order_relaxed);
    }
    return text;
}

void Build::endOfReadingAgain(BaseCursor& cursor, LineReader& from) {
    std::string_view text;
    if (from.next(text)) {
        cursor.changed();
    }
    cursor.checkUnchanged();
}

void Build::runInTwoPasses() {
    // The known bases come first; their lines' places are below those of the others.
    std::size_t firstWritten = 0;
    while (firstWritten < bases_.size() && bases_[firstWritten].output == nullptr) {
        ++firstWritten;
    }
    for (std::size_t b = firstWritten; b < bases_.size(); ++b) {
        if (bases_[b].output == nullptr) {
            throw std::invalid_argument("a run read twice: a known base after a written one");
        }
    }
    marks_.emplace(bases_.size(), std::uint64_t{firstWritten} << kPlaceLineBits, settings_.keepLast,
                   options_.counts != nullptr);
    for (current_ = 0; current_ < bases_.size(); ++current_) {
        markBase(current_);
        bytesBefore_ += cursorOf(current_).size();
    }
    if (progress_ != nullptr) {
        progress_->begin(BuildProgress::Phase::writing, sizesKnown_ ? bytesBefore_ : 0);
    }
    bytesBefore_ = 0;
    for (current_ = 0; current_ < bases_.size(); ++current_) {
        writeBase(current_);
    }
}

void Build::markBase(std::size_t b) {
    RunBase& base = bases_[b];
    base.reached = true;
    if (progress_ != nullptr) {
        progress_->base.store(b, std::memory_order_relaxed);
    }
    BaseCursor& cursor = cursorOf(b);
    if (options_.inputs != nullptr) {
        options_.inputs->hold(b);  // read again once every base has been
    }
    LineReader& in = cursor.reading();
    base.lines = 0;
    if (in.atEnd()) {
        return;
    }
    std::optional<LineCopy> copy;
    if (!in.file().isRegular()) {
        copy.emplace(spillFolderOf(settings_));
    }
    base.lineStarts.clear();
    if (options_.lineStarts) {
        base.lineStarts.push_back(0);
    }
    const BaseCursor::First first = cursor.readFirst();
    KeyTables& seen = tables(cursor);
    const bool known = base.output == nullptr;
    const std::uint64_t placeBase = std::uint64_t{b} << kPlaceLineBits;
    const LineMarks& marks = *marks_;
    if (known) {
        seen.insert(first.key, placeBase + 1);
    } else {
        marks_->note(marks.keepLast() ? seen.replace(first.key, placeBase + 1, marks.knownBelow())
                                      : seen.insert(first.key, placeBase + 1),
                     placeBase + 1);
    }
    if (copy) {
        copy->add(first.text);
    }
    // A run of one base may share its keys with a second thread's table, as a run in memory
    // does; the second reading asks both for a key's place (each key is in one of them).
    const BaseInRun inRun{.oneIndex = bases_.size() > 1,
                          .cp1251AsText = options_.cp1251AsText,
                          .places = true,
                          .placeBase = placeBase,
                          .bytesBefore = bytesBefore_,
                          .bytesAfter = sizesKnown_ ? bytesAfterBase(current_) : 0,
                          .lineStarts = options_.lineStarts ? &base.lineStarts : nullptr,
                          .lineStartsEvery = kLineStartsEvery,
                          .tablesLimit = shares_.tables,
                          .keepLast = !known && marks.keepLast(),
                          .keptBelow = marks.knownBelow()};
    std::uint64_t place = placeBase + 1;
    const AheadEnd end = readAhead(in, first.key.hash, inRun, [&](auto& ahead) {
        ReadAhead::Line line;
        while (ahead.next(line)) {
            ++place;
            if (!known) {
                marks_->note(line.keptAt, place);
            }
            if (copy) {
                copy->add(line.text);
            }
        }
    });
    cursor.addStrays(end.strayBytes);
    if (end.overBudget) {
        throw EInOutError(
            marks.keepLast() ? "keep the last line of each key of"
                             : "count the lines of each key of",
            in.name(), ENOMEM,
            fill(marks.keepLast()
                     // TRANSLATORS: %1 the memory budget.
                     ? msg("its keys need more than the memory budget of %1, and the last lines "
                           "are chosen in memory only")
                     : msg("its keys need more than the memory budget of %1, and they are "
                           "counted in memory only"),
                 {memoryText(settings_.memoryBudget)}));
    }
    base.lines = place - placeBase;
    if (copy) {
        marks_->copy(b) = std::make_unique<LineReader>(copy->finish());
    }
}

std::uint64_t Build::placeOfKey(BaseCursor& cursor, std::string_view text, std::uint64_t line) {
    const Encoding encoding = cursor.reading().encoding();
    const std::string_view key =
        lineKey(line == 1 ? withoutByteOrderMark(text, encoding) : text, cursor.folds().separator);
    std::uint64_t strays = 0;  // counted the first time
    const std::string_view folded =
        cursor.folds().of(cursor.reading()).fold(key, placeScratch_, strays);
    const KeyIndex::Staged staged{folded, KeyIndex::hashOf(folded)};
    const std::uint64_t place = seen_->placeOf(staged);
    return place == KeyIndex::kAdded && secondSeen_ ? secondSeen_->placeOf(staged) : place;
}

void Build::writeBase(std::size_t b) {
    RunBase& base = bases_[b];
    BaseCursor& cursor = cursorOf(b);
    const std::uint64_t lines = std::exchange(base.lines, 0);
    const Encoding encoding = decided(cursor.encoding());
    LineSink& sink = sink_.emplace(base, b, targets_, tagStart_, before_, stats_);
    sink.begin();
    if (lines == 0) {
        emptyBase(sink);
        cursor.finish();
        return;
    }
    // Keeping the first, the run's first line is copied as it always is (and not counted).
    const bool runsFirst = !settings_.keepLast && !lineBefore_;
    lineBefore_ = true;
    if (sink.output() == nullptr) {
        base.lines = lines;
        endBase(cursor, sink);
        return;
    }
    LineReader& from = marks_->copy(b) ? cursor.readCopy(std::move(marks_->copy(b)), encoding)
                                       : cursor.readAgain(0, encoding);
    const bool utf8 = from.encoding() == Encoding::utf8;
    const bool places = options_.places != nullptr;
    const bool counting = options_.counts != nullptr;
    const std::uint64_t placeBase = std::uint64_t{b} << kPlaceLineBits;
    for (std::uint64_t n = 1; n <= lines; ++n) {
        const std::string_view text = lineAgain(cursor, from, n);
        const bool removed = marks_->removed(b, n);
        if (n == 1 && runsFirst) {
            sink.writeFirst(text, utf8, counting ? marks_->count(placeBase + 1) : 0);
            copiedFirst_ = true;
            base.lines = 1;
        } else if (!removed && counting) {
            sink.keptCounted(text, utf8, marks_->count(placeBase + n));
        } else {
            sink.line(text, utf8, !removed, removed && places ? placeOfKey(cursor, text, n) : 0);
        }
    }
    endOfReadingAgain(cursor, from);
    endBase(cursor, sink);
    bytesBefore_ += cursor.size();
}

void Build::endBase(BaseCursor& cursor, LineSink& sink) {
    RunBase& base = bases_[current_];
    if (sink.output() != nullptr) {
        base.lines += sink.kept() + sink.removed();
    }
    sink.publish();
    cursor.finish();
    if (sink.output() != nullptr) {
        sink.end(lastOfOutput(current_));
        tagStart_ += base.lines;
    }
    if (options_.places != nullptr) {
        options_.places->baseEnded(current_, {base.encoding, base.mixed, base.separator});
    }
    before_ = sink.counts();
}

}  // namespace

void buildNewBases(std::vector<RunBase>& bases, RemovedLines& removedLines,
                   const BuildSettings& settings, const RunOptions& options) {
    publishCounts({});
    baseReady = false;
    Build(bases, removedLines, settings, options).run();
}

RunInputs::RunInputs(const std::vector<std::string>& paths, Encoding encoding, bool park,
                     const StopRequest* stop)
    : encoding_(encoding) {
    for (const std::string& path : paths) {
        Base& base = bases_.emplace_back();
        base.path = path;
        base.reader = std::make_unique<LineReader>(path == "-" ? File::standardInput()
                                                               : File::openRead(path));
        readBaseAs(*base.reader, encoding);
        const File& file = base.reader->file();
        base.id = file.id();
        base.size = file.size().value_or(0);
        base.permissions = file.permissionsForCopies();
        base.device = file.isDevice();
        if (park && path != "-" && file.isRegular()) {
            if (const auto e = base.reader->encodingAhead(stop)) {
                base.ahead = {*e, true};
            }
            base.ahead.mixed = base.reader->mixed();
            base.reader.reset();
            base.parked = true;
        }
    }
}

LineReader& RunInputs::open(std::size_t i) {
    Base& base = bases_[i];
    if (!base.reader) {
        for (std::size_t before = 0; before < i; ++before) {
            if (bases_[before].parked && before != held_) {
                bases_[before].reader.reset();
            }
        }
        auto reader = std::make_unique<LineReader>(base.path);
        if (reader->file().id() != base.id) {
            throw EInOutError("open", base.path, EINVAL,
                              msg("it was replaced by another file during the run"));
        }
        readBaseAs(*reader, encoding_);
        base.reader = std::move(reader);
    }
    return *base.reader;
}

std::optional<std::pair<std::size_t, std::size_t>> RunInputs::sameFile() const {
    for (std::size_t i = 0; i < bases_.size(); ++i) {
        for (std::size_t before = 0; before < i; ++before) {
            if (bases_[i].id && bases_[before].id == bases_[i].id) {
                return std::pair{before, i};
            }
        }
    }
    return std::nullopt;
}

bool RunInputs::has(const std::optional<FileId>& id) const {
    return id && std::any_of(bases_.begin(), bases_.end(),
                             [&](const Base& base) { return base.id == id; });
}

std::unique_ptr<OutFile> RunInputs::openOutput(const std::string& path, std::size_t of) const {
    if (has(fileIdOf(path))) {
        throw EInOutError("create", path, EINVAL, msg("it is the input file"));
    }
    auto out = std::make_unique<OutFile>(path, bases_[of].id, bases_[of].permissions, false);
    if (has(out->file().id())) {
        out->discard();
        throw EInOutError("create", path, EINVAL, msg("it is the input file"));
    }
    return out;
}

RunInputs::Sample RunInputs::sample(char separator) const {
    constexpr std::size_t kSampleBytes = std::size_t{64} << 10;
    Sample sample;
    for (const Base& base : bases_) {
        sample.totalBytes += base.size;
        if (base.parked) {
            continue;  // a regular file, as only such are parked
        }
        if (!base.reader->file().isRegular()) {
            sample.allRegular = false;
            continue;
        }
        std::string_view text = base.reader->peek(kSampleBytes);
        text = text.substr(0, text.rfind('\n') + 1);  // whole lines (none: npos + 1 is 0)
        for (std::size_t at = 0; at < text.size();) {
            const std::size_t end = text.find('\n', at);
            sample.keyBytes += lineKey(text.substr(at, end - at), separator).size();
            ++sample.lines;
            at = end + 1;
        }
        sample.bytes += text.size();
    }
    return sample;
}

std::vector<RunInputs::EncodingAhead> RunInputs::encodingsAhead(const StopRequest* stop) const {
    std::vector<EncodingAhead> ahead(bases_.size());
    for (std::size_t i = 0; i < bases_.size(); ++i) {
        if (bases_[i].parked) {
            ahead[i] = bases_[i].ahead;
        } else if (const auto e = bases_[i].reader->encodingAhead(stop)) {
            ahead[i] = {*e, true, bases_[i].reader->mixed()};
        }
    }
    return ahead;
}

bool RunInputs::mixesEncodings(std::size_t from) const {
    for (std::size_t i = from; i < bases_.size(); ++i) {
        if (bases_[i].parked ? bases_[i].ahead.mixed : bases_[i].reader->mixed()) {
            return true;
        }
    }
    return false;
}

bool RunInputs::differInEncoding(const std::vector<EncodingAhead>& ahead, std::size_t from) {
    int maybeUtf8 = 0;
    int maybeCp1251 = 0;
    int unknown = 0;
    for (std::size_t i = from; i < ahead.size(); ++i) {
        const Encoding e = ahead[i].encoding;
        const bool known = ahead[i].known;
        unknown += known ? 0 : 1;
        maybeUtf8 += !known || e == Encoding::utf8 ? 1 : 0;
        maybeCp1251 += !known || e == Encoding::cp1251 ? 1 : 0;
    }
    // Two different bases, one of each: a base that may be either is not both at once.
    return maybeUtf8 > 0 && maybeCp1251 > 0 &&
           !(maybeUtf8 == 1 && maybeCp1251 == 1 && unknown == 1);
}

bool findKey(const std::string& path, std::string_view key, Encoding encoding) {
    LineReader in(path);
    in.readAs(encoding);
    std::string wanted;
    std::string buffer;
    const KeyFold* foldedWith = nullptr;  // the fold `wanted` was made with
    std::string_view folded;
    std::string_view line;
    bool found = false;
    for (bool first = true; !found && in.next(line); first = false) {
        // Lines before `auto` decides are ASCII and fold alike either way; the key is folded
        // again only when the fold changes.
        const KeyFold& fold = foldFor(in.encoding());
        if (foldedWith != &fold) {
            folded = fold.fold(key, wanted);
            foldedWith = &fold;
        }
        found = fold.fold(lineKey(first ? withoutByteOrderMark(line, in.encoding()) : line),
                          buffer) == folded;
    }
    in.close();
    return found;
}

std::string statusText() {
    const RunCounts counts = runCounts();
    // TRANSLATORS: %1 the lines looked up, %2 those of them removed.
    return fill(msg("%1 strings are processed, %2 string(s) is(are) deleted."),
                {std::to_string(counts.processed), std::to_string(counts.processed - counts.kept)});
}

std::string failureText(const std::exception_ptr& failure, const std::string& outputName) {
    try {
        std::rethrow_exception(failure);
    } catch (const EInOutError& e) {
        return e.what();
    } catch (const std::bad_alloc&) {
        return EInOutError::describe("build", outputName, std::strerror(ENOMEM));
    } catch (const std::exception& e) {
        return EInOutError::describe("build", outputName, e.what());
    } catch (...) {
        return EInOutError::describe("build", outputName, msg("an unknown failure"));
    }
}

std::string ctrlZText(std::uint64_t text, std::uint64_t size) {
    if (size == 0) {
        // TRANSLATORS: %1 where the text ends, in bytes.
        return fill(msg("The text ends at byte %1 (Ctrl-Z); the rest of the input was not read"),
                    {std::to_string(text)});
    }
    const std::uint64_t after = size > text + 1 ? size - text - 1 : 0;
    // TRANSLATORS: %1 where the text ends, in bytes; %2 the bytes after it.
    return fill(msgN("The text ends at byte %1 (Ctrl-Z); %2 byte after it were not read",
                     "The text ends at byte %1 (Ctrl-Z); %2 bytes after it were not read", after),
                {std::to_string(text), std::to_string(after)});
}

std::string invalidBytesText(std::uint64_t bytes) {
    if (bytes == 0) {
        return {};
    }
    return fill(msgN("%1 byte is not valid UTF-8; it is compared as it is",
                     "%1 bytes are not valid UTF-8; they are compared as they are", bytes),
                {std::to_string(bytes)});
}

std::string stoppedOutputText(const std::string& outputName, std::uint64_t lines) {
    if (lines == 0) {
        return fill(msg("'%1' is empty"), {outputName});
    }
    // TRANSLATORS: %1 an output, %2 the lines kept so far after its first.
    return fill(msg("'%1' holds whole lines only: the first line and the %2 kept so far"),
                {outputName, std::to_string(lines - 1)});
}

}  // namespace virudi
