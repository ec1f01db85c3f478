#include "newBase.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <optional>

#include "keyIndex.h"
#include "lineReader.h"
#include "outFile.h"
#include "readAhead.h"

namespace virudi {

std::atomic<std::uint32_t> processedCount = 0;
std::atomic<std::uint32_t> keptCount = 0;

namespace {
// processedCount << 32 | keptCount, stored after each of them.
std::atomic<std::uint64_t> countPair = 0;
}  // namespace

void publishCounts(std::uint32_t processed, std::uint32_t kept) noexcept {
    keptCount = kept;
    processedCount = processed;
    countPair = std::uint64_t{processed} << 32 | kept;
}

RunCounts runCounts() noexcept {
    const std::uint64_t pair = countPair;
    return {static_cast<std::uint32_t>(pair >> 32), static_cast<std::uint32_t>(pair)};
}

std::atomic<bool> baseReady = false;
std::atomic<Encoding> baseEncoding = Encoding::cp1251;
std::atomic<std::uint64_t> invalidUtf8Bytes = 0;
std::atomic<std::uint64_t> ctrlZEnd = 0;
std::atomic<bool> firstLineRead = false;
std::atomic<std::uint64_t> baseSize = 0;
std::atomic<std::uint64_t> firstLineLost = 0;

namespace {

// A reader that has not decided by the end has seen only ASCII, which reads alike either way.
Encoding decided(Encoding e) {
    return e == Encoding::automatic ? Encoding::cp1251 : e;
}

std::string_view withoutByteOrderMark(std::string_view firstLine, Encoding encoding) {
    if (encoding == Encoding::utf8 && firstLine.starts_with("\xEF\xBB\xBF")) {
        firstLine.remove_prefix(3);
    }
    return firstLine;
}

void resetRunState() {
    publishCounts(0, 0);
    baseReady = false;
    invalidUtf8Bytes = 0;
    ctrlZEnd = 0;
    firstLineRead = false;
    baseSize = 0;
    firstLineLost = 0;
}

}  // namespace

std::string outputBasePath(std::string_view inputPath) {
    std::string out(inputPath);
    out += ".out";
    return out;
}

void buildNewBase(const std::string& path, RemovedLines& removedLines,
                  const BuildSettings& settings) {
    resetRunState();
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
                          std::string("it is ") + (wide == WideText::utf16 ? "UTF-16" : "UTF-32") +
                              " text; save it as UTF-8 or Windows-1251");
    }
}

void buildNewBase(LineReader& in, const BaseEnd& output, RemovedLines& removedLines,
                  const BuildSettings& settings) {
    resetRunState();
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

// A place stored with a key (kPlaceLineBits).
constexpr std::uint64_t kPlaceLineMask = (std::uint64_t{1} << kPlaceLineBits) - 1;

}  // namespace

void buildNewBases(std::vector<RunBase>& bases, RemovedLines& removedLines,
                   const BuildSettings& settings, const RunOptions& options) {
    resetRunState();
    std::uint64_t totalSize = 0;
    bool sizesKnown = true;
    for (std::size_t i = 0; i < bases.size(); ++i) {
        const std::optional<std::uint64_t> size = bases[i].input != nullptr
                                                      ? bases[i].input->file().size()
                                                      : std::optional{options.inputs->fileSize(i)};
        sizesKnown = sizesKnown && size.has_value();
        totalSize += size.value_or(0);
    }
    BuildProgress* const progress = settings.progress;
    if (progress != nullptr) {
        progress->begin(BuildProgress::Phase::reading, sizesKnown ? totalSize : 0);
    }
    // Counted here and published every kPublishEvery lines and when the build ends or fails:
    // the line loop stores to no global, which the thread reading ahead could be reading beside.
    // `kept` and `removedCount` are the current base's, the ones before are its bases'.
    // Counted in 64 bits: they make the lines' tags and the --why line numbers; the published
    // pair is the status line's display only.
    constexpr std::uint64_t kPublishEvery = 4096;
    std::uint64_t keptBefore = 0;
    std::uint64_t processedBefore = 0;
    std::uint64_t kept = 0;
    std::uint64_t removedCount = 0;
    const auto publishRunCounts = [&] {
        publishCounts(static_cast<std::uint32_t>(processedBefore + kept + removedCount),
                      static_cast<std::uint32_t>(keptBefore + kept));
    };
    // Each line's tag is its place in the run, the first base's first line 0 (a known base's
    // lines have none): after a failed write, the outputs (both of a pair) end before the
    // first line lost, and the counts follow them.
    OutFile* const removedFile = removedLines.file();
    RemovalPlaces* const places = options.places;
    OutFile* const placesFile = places != nullptr ? places->file() : nullptr;
    const bool several = bases.size() > 1;
    std::uint64_t tagStart = 0;
    std::uint64_t bytesBefore = 0;
    std::size_t b = 0;                 // the base being built
    OutFile* out = nullptr;            // its output
    std::uint64_t outLinesBefore = 0;  // lines its output held before it
    std::optional<KeyIndex> seen;
    // Past the memory budget: the spill, the line of it handled last, each later base's
    // encoding and strays as the spill's reading found them, and the next removal.
    std::unique_ptr<KeySpill> spill;
    std::uint64_t bytesAgain = 0;  // of the lines read again after the spill, for the progress
    bool spilling = false;
    std::uint64_t spillIndex = 0;
    std::vector<Encoding> spillEncoding(bases.size(), Encoding::automatic);
    std::vector<std::uint64_t> spillStrays(bases.size(), 0);
    // Later bases that cannot be read twice: their lines copied, read from the copy on their
    // turn, and where a Ctrl-Z ended them.
    std::vector<std::unique_ptr<LineReader>> spillCopies(bases.size());
    std::vector<std::optional<std::uint64_t>> spillCtrlZ(bases.size());
    std::optional<KeySpill::Removals> removals;
    bool removalAhead = false;
    std::uint64_t removalLine = 0;
    std::uint64_t removalKept = 0;
    // The spill's answer for its next line: whether it is the first with its key, and the
    // place of the line that was, if not.
    const auto spilledAnswer = [&](bool& first, std::uint64_t& keptAt) {
        ++spillIndex;
        first = !spill->removed(spillIndex);
        keptAt = 0;
        while (removalAhead && removalLine < spillIndex) {
            removalAhead = removals->next(removalLine, removalKept);
        }
        if (removalAhead && removalLine == spillIndex) {
            keptAt = removalKept;
            removalAhead = removals->next(removalLine, removalKept);
        }
    };
    std::string folded;
    std::string converted;  // a line made UTF-8, for an output written in UTF-8
    const auto settleAfterFailure = [&] {
        publishRunCounts();
        RunBase& base = bases[b];
        base.encoding = decided(base.input != nullptr ? base.input->encoding() : settings.encoding);
        baseEncoding = base.encoding;
        if (out == nullptr) {
            return;
        }
        out->abandon();
        std::uint64_t lost = out->firstLostTag();
        for (const OutFile* other : {removedFile, placesFile}) {
            if (other != nullptr) {
                lost = std::min(lost, other->firstLostTag());
            }
        }
        if (lost != OutFile::kNoTag) {
            // Each base's outputs are written out when it ends: what is lost is this base's.
            const std::uint64_t inBase = lost - tagStart;
            const std::uint64_t lines = out->wholeLines() - outLinesBefore;
            const std::uint64_t held = inBase > 0 ? inBase - 1 : 0;  // lines after the first
            const std::uint64_t keptHeld = lines > 0 ? lines - 1 : 0;
            publishCounts(static_cast<std::uint32_t>(processedBefore + held),
                          static_cast<std::uint32_t>(keptBefore + keptHeld));
            if (removedFile == nullptr && removedCount > held - keptHeld) {
                removedLines.dropLast(removedCount - (held - keptHeld));
            }
            firstLineLost = inBase + 1;  // the first line is line 1 of the base
            base.firstLineLost = inBase + 1;
        }
    };
    // Bytes of the bases after base `i`, as far as they are known.
    const auto bytesAfterBase = [&](std::size_t i) {
        std::uint64_t after = 0;
        for (std::size_t later = i + 1; later < bases.size(); ++later) {
            after += bases[later].input != nullptr ? bases[later].input->file().size().value_or(0)
                                                   : options.inputs->fileSize(later);
        }
        return after;
    };
    // Past the budget in base `switched`: every line of the bases after it goes to the spill,
    // read here to its end (and read again on its turn for its lines); `bytesRead` the bytes
    // of the bases up to its end.
    const auto spillLaterBases = [&](std::size_t switched, std::uint64_t bytesRead) {
        std::string_view text;
        for (std::size_t i = switched + 1; i < bases.size(); ++i) {
            LineReader& later =
                bases[i].input != nullptr ? *bases[i].input : options.inputs->open(i);
            if (settings.progress != nullptr) {
                settings.progress->base.store(i, std::memory_order_relaxed);
            }
            const std::uint64_t straysBefore = utf8StrayBytesFolded();
            const std::uint64_t placeOf = std::uint64_t{i} << kPlaceLineBits;
            std::optional<LineCopy> copy;
            if (!later.file().isRegular()) {
                copy.emplace(spillFolderOf(settings));
            }
            std::uint64_t line = 0;
            if (!later.atEnd()) {
                const std::string_view first = later.readLine();
                const std::string_view key =
                    foldFor(later.encoding(), options.cp1251AsText, settings.loose)
                        .fold(lineKey(withoutByteOrderMark(first, later.encoding())), folded);
                spill->add(key, KeyIndex::hashOf(key), placeOf + ++line);
                if (copy) {
                    copy->add(first);
                }
            }
            while (later.next(text)) {
                if (line % kPublishEvery == 0) {
                    if (const int signal = settings.stop->requested()) {
                        throw Interrupted(signal);
                    }
                }
                const std::string_view key =
                    foldFor(later.encoding(), options.cp1251AsText, settings.loose)
                        .fold(later.key(), folded);
                spill->add(key, KeyIndex::hashOf(key), placeOf + ++line);
                if (copy) {
                    copy->add(text);
                }
                bytesRead += text.size() + 1;
                if (progress != nullptr && line % kPublishEvery == 0) {
                    progress->bytesRead.store(bytesRead, std::memory_order_relaxed);
                }
            }
            spillEncoding[i] = later.encoding();
            spillStrays[i] = utf8StrayBytesFolded() - straysBefore;
            if (copy) {
                spillCopies[i] = std::make_unique<LineReader>(copy->finish());
                spillCtrlZ[i] = later.ctrlZAt();
            }
        }
    };
    const auto linesHandled = [&] {
        std::uint64_t firsts = 0;
        for (std::size_t i = 0; i < bases.size() && i <= b; ++i) {
            firsts += bases[i].output != nullptr && bases[i].lines > 0 ? 1 : 0;
        }
        return std::uint64_t{processedCount} + firsts;
    };
    try {
        for (b = 0; b < bases.size(); ++b) {
            RunBase& base = bases[b];
            out = nullptr;  // none of its own until its input is open
            base.reached = true;
            if (base.input == nullptr) {
                base.input = &options.inputs->open(b);
            }
            LineReader& in = spillCopies[b] ? *spillCopies[b] : *base.input;
            out = base.output;
            if (settings.progress != nullptr) {
                settings.progress->base.store(b, std::memory_order_relaxed);
            }
            if (spilling) {  // read to its end into the spill: read again for its lines
                in.restartAt(0, spillEncoding[b]);
            }
            const std::uint64_t size = in.file().size().value_or(0);
            baseSize = size;
            // A base without a byte of text has no line: it holds no key, and adds no line to
            // an output it shares; an output of its own gets the one empty line an empty base
            // always gave.
            const bool noLines = in.atEnd();
            if (out != nullptr) {
                // Emptied only now: an output of a base the run never reaches keeps its bytes.
                out->empty();
                for (OutFile* listed : {removedFile, placesFile}) {
                    if (listed != nullptr) {
                        listed->empty();
                    }
                }
                outLinesBefore = out->wholeLines();
                out->tagLines();
                if (removedFile != nullptr) {
                    OutFile::pair(*out, *removedFile, placesFile);
                } else if (placesFile != nullptr) {
                    OutFile::pair(*out, *placesFile);
                }
            }
            // Written out when its last base ends, and otherwise at least flushed with the
            // removed lines: a later failure never reaches back into this base.
            const auto endOutput = [&] {
                const bool lastOfIt =
                    std::none_of(bases.begin() + static_cast<std::ptrdiff_t>(b) + 1, bases.end(),
                                 [&](const RunBase& later) { return later.output == out; });
                if (lastOfIt) {
                    out->close();
                } else {
                    out->flush();
                }
            };
            if (noLines) {
                if (out != nullptr) {
                    const bool ownOutput =
                        std::count_if(bases.begin(), bases.end(), [&](const RunBase& other) {
                            return other.output == out;
                        }) == 1;
                    if (ownOutput) {
                        out->writeLine({}, tagStart);
                    }
                    endOutput();
                }
                in.close();
                base.encoding = decided(in.encoding());
                base.ctrlZAt = spillCopies[b] ? spillCtrlZ[b] : in.ctrlZAt();
                bytesBefore += size;
                continue;
            }
            // The first line is copied whatever it holds and takes part in every lookup; in
            // UTF-8 a byte-order mark before it is not part of its key.
            const std::string_view first = in.readLine();
            base.lines = 1;
            base.lineStarts.clear();
            if (options.lineStarts) {
                base.lineStarts.push_back(0);
            }
            firstLineRead = true;
            const KeyFold& fold = foldFor(in.encoding(), options.cp1251AsText, settings.loose);
            if (!seen && !spilling) {  // (once the keys are on disk, no table is needed)
                seen.emplace(fold, *settings.blocks);
                seen->limitMemory(static_cast<std::size_t>(tablesShareOf(settings.memoryBudget)));
            }
            const std::uint64_t straysBefore = utf8StrayBytesFolded();
            const std::string_view firstFolded =
                fold.fold(lineKey(withoutByteOrderMark(first, in.encoding())), folded);
            const KeyIndex::Staged firstKey{firstFolded, KeyIndex::hashOf(firstFolded)};
            const std::uint64_t placeBase = std::uint64_t{b} << kPlaceLineBits;
            if (spilling) {  // copied whatever the spill says of it, as always
                bool isFirst = false;
                std::uint64_t keptAt = 0;
                spilledAnswer(isFirst, keptAt);
            } else if (places != nullptr) {
                seen->insert(firstKey, placeBase + 1);
            } else {
                seen->insert(firstKey);
            }
            const std::uint64_t firstStrays = utf8StrayBytesFolded() - straysBefore;
            // Lines for an output written in UTF-8, from a base that is not.
            const auto asUtf8 = [&](std::string_view text, RunBase::Converted& count) {
                const std::string_view made = cp1251AsUtf8(text, converted, count.replaced);
                count.lines += made.data() != text.data() ? 1 : 0;
                return made;
            };
            const bool keptAsUtf8 = base.outputAsUtf8;
            const bool removedAsUtf8 = options.removedAsUtf8 && removedFile != nullptr;
            if (out != nullptr) {
                out->writeLine(keptAsUtf8 && in.encoding() != Encoding::utf8
                                   ? asUtf8(first, base.keptConverted)
                                   : first,
                               tagStart);
            }

            // A line after the first, to its output.
            const auto handOut = [&](const ReadAhead::Line& line) {
                const std::uint64_t tag = tagStart + kept + removedCount + 1;
                if (line.first) {
                    out->writeLine(keptAsUtf8 && !line.utf8 ? asUtf8(line.text, base.keptConverted)
                                                            : line.text,
                                   tag);
                    ++kept;
                } else {
                    const std::string_view text = removedAsUtf8 && !line.utf8
                                                      ? asUtf8(line.text, base.removedConverted)
                                                      : line.text;
                    if (placesFile != nullptr && removedFile != nullptr) {
                        // A removed line and its row go out in one flush, or neither does.
                        removedFile->makeRoom(text.size() + 2);
                    }
                    if (places != nullptr) {
                        places->removed(b, tag - tagStart + 1, line.keptAt >> kPlaceLineBits,
                                        line.keptAt & kPlaceLineMask, tag);
                    }
                    if (removedFile != nullptr) {
                        removedFile->writeLine(text, tag);
                    } else {
                        removedLines.append(line.text);
                    }
                    ++removedCount;
                }
                if ((kept + removedCount) % kPublishEvery == 0) {
                    publishRunCounts();
                }
            };
            // Lines `count` of them (all that are left when `count` is nullopt) from the
            // reader, each answered by the spill; `lineNumber` the line before them.
            const auto replay = [&](LineReader& from, std::optional<std::uint64_t> count,
                                    std::uint64_t lineNumber) {
                ReadAhead::Line line{};
                line.utf8 = from.encoding() == Encoding::utf8;
                for (std::uint64_t n = 0; !count || n < *count; ++n) {
                    if (const int signal = settings.stop->requested()) {
                        throw Interrupted(signal);
                    }
                    if (!from.next(line.text)) {
                        if (count) {
                            throw EInOutError("read", base.input->name(), EIO,
                                              "it changed while the run read it");
                        }
                        break;
                    }
                    ++lineNumber;
                    bytesAgain += line.text.size() + 1;
                    if (progress != nullptr && lineNumber % kPublishEvery == 0) {
                        progress->bytesRead.store(bytesAgain, std::memory_order_relaxed);
                    }
                    // (A copy's places are not the pipe's, which cannot be read back anyway.)
                    if (!count && options.lineStarts && !spillCopies[b] &&
                        (lineNumber - 1) % kLineStartsEvery == 0) {
                        base.lineStarts.push_back(from.lineStart());
                    }
                    spilledAnswer(line.first, line.keptAt);
                    if (out != nullptr) {
                        handOut(line);
                    } else {
                        ++base.lines;
                    }
                }
            };
            std::uint64_t aheadStrays = 0;
            if (spilling) {
                replay(in, std::nullopt, 1);
                aheadStrays = spillStrays[b];
            } else {
                ReadAhead ahead(in, *seen, firstKey.hash, settings,
                                {.oneIndex = several,
                                 .cp1251AsText = options.cp1251AsText,
                                 .places = places != nullptr,
                                 .placeBase = placeBase,
                                 .bytesBefore = bytesBefore,
                                 .lineStarts = options.lineStarts ? &base.lineStarts : nullptr,
                                 .lineStartsEvery = kLineStartsEvery,
                                 .spill = settings.memoryBudget != 0 ? &spill : nullptr,
                                 .bytesAfter = bytesAfterBase(b)});
                ReadAhead::Line line;
                if (out == nullptr) {
                    while (ahead.next(line)) {
                        ++base.lines;
                    }
                } else {
                    while (ahead.next(line)) {
                        handOut(line);
                    }
                }
                aheadStrays = ahead.strayBytes();
                if (ahead.switched()) {
                    // Past the budget: every key after to the spill, the tables with them,
                    // each partition looked up, then this base's lines after those handed out.
                    spilling = true;
                    const Encoding decidedHere = in.encoding();
                    if (options.inputs != nullptr) {
                        options.inputs->hold(b);
                    }
                    spillLaterBases(b, bytesBefore + size);
                    for (const KeyIndex* table :
                         {static_cast<const KeyIndex*>(&*seen), ahead.secondIndex()}) {
                        if (table != nullptr) {
                            table->forEachKey(places != nullptr,
                                              [&](std::string_view key, std::uint64_t place) {
                                                  spill->addSeen(key, KeyIndex::hashOf(key), place);
                                              });
                        }
                    }
                    seen.reset();
                    ahead.releaseSecondIndex();
                    spill->finishWriting();
                    // Each partition's table is made and freed in turn: what the freed
                    // tables leave in the allocator's heap goes back each time, or the peak
                    // grows far past the budget (docs/performance.md).
                    giveBackFreeMemory();
                    if (progress != nullptr) {
                        progress->partitions.store(spill->partitions(), std::memory_order_relaxed);
                        progress->partition.store(1, std::memory_order_relaxed);
                        progress->begin(BuildProgress::Phase::partitions, spill->keyBytes());
                    }
                    for (unsigned p = 0; p < spill->partitions(); ++p) {
                        if (progress != nullptr) {
                            progress->partition.store(p + 1, std::memory_order_relaxed);
                        }
                        spill->resolve(p, *settings.blocks, settings.stop,
                                       progress != nullptr ? &progress->bytesRead : nullptr);
                        giveBackFreeMemory();
                    }
                    if (progress != nullptr) {  // what is read again, where it is known
                        const std::uint64_t rest = out != nullptr && ahead.spilledLines() > 0
                                                       ? size - ahead.switchOffset()
                                                       : 0;
                        progress->begin(BuildProgress::Phase::writing,
                                        sizesKnown ? rest + bytesAfterBase(b) : 0);
                    }
                    if (options.spilled != nullptr) {
                        *options.spilled = {spill->partitions(), spill->bytesWritten()};
                    }
                    if (places != nullptr) {
                        removals.emplace(spill->removals());
                        removalAhead = removals->next(removalLine, removalKept);
                    }
                    if (out == nullptr) {  // a known base: its lines are only counted
                        spillIndex += ahead.spilledLines();
                        base.lines += ahead.spilledLines();
                    } else if (ahead.spilledLines() > 0) {
                        const std::unique_ptr<LineCopy> copy = ahead.takeCopy();
                        if (copy) {  // read from the copy of what came after those handed out
                            LineReader again(copy->finish());
                            again.restartAt(0, decidedHere);
                            replay(again, ahead.spilledLines(), 1 + kept + removedCount);
                        } else {
                            in.restartAt(ahead.switchOffset(), decidedHere);
                            replay(in, ahead.spilledLines(), 1 + kept + removedCount);
                        }
                    }
                }
            }
            if (out != nullptr) {
                base.lines += kept + removedCount;
            }
            publishRunCounts();
            in.close();
            if (out != nullptr) {
                endOutput();
                tagStart += base.lines;
            }
            base.encoding = decided(in.encoding());
            if (places != nullptr) {
                places->baseEnded(b, base.encoding);
            }
            base.strayBytes = firstStrays + aheadStrays;
            base.ctrlZAt = spillCopies[b] ? spillCtrlZ[b] : in.ctrlZAt();
            baseEncoding = base.encoding;
            invalidUtf8Bytes += base.strayBytes;
            ctrlZEnd = base.ctrlZAt ? *base.ctrlZAt + 1 : 0;
            processedBefore += kept + removedCount;
            keptBefore += kept;
            kept = 0;
            removedCount = 0;
            bytesBefore += size;
        }
    } catch (Interrupted& stop) {
        settleAfterFailure();
        // The whole file's lines, an earlier base's in a merged base too.
        stop.outputLines = out != nullptr ? out->wholeLines() : 0;
        stop.linesHandled = linesHandled();
        throw;
    } catch (...) {
        settleAfterFailure();
        throw;
    }
    baseReady = true;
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
        if (park && path != "-" && file.isRegular()) {
            if (const auto e = base.reader->encodingAhead(stop)) {
                base.ahead = {*e, true};
            }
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
                              "it was replaced by another file during the run");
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
        throw EInOutError("create", path, EINVAL, "it is the input file");
    }
    auto out = std::make_unique<OutFile>(path, bases_[of].id, bases_[of].permissions, false);
    if (has(out->file().id())) {
        out->discard();
        throw EInOutError("create", path, EINVAL, "it is the input file");
    }
    return out;
}

std::vector<RunInputs::EncodingAhead> RunInputs::encodingsAhead(const StopRequest* stop) const {
    std::vector<EncodingAhead> ahead(bases_.size());
    for (std::size_t i = 0; i < bases_.size(); ++i) {
        if (bases_[i].parked) {
            ahead[i] = bases_[i].ahead;
        } else if (const auto e = bases_[i].reader->encodingAhead(stop)) {
            ahead[i] = {*e, true};
        }
    }
    return ahead;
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
    std::string text = std::to_string(counts.processed);
    text += " strings are processed, ";
    text += std::to_string(counts.processed - counts.kept);
    text += " string(s) is(are) deleted.";
    return text;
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
        return EInOutError::describe("build", outputName, "an unknown failure");
    }
}

std::string ctrlZText() {
    const std::uint64_t end = ctrlZEnd;
    if (end == 0) {
        return {};
    }
    return ctrlZText(end - 1, baseSize);
}

std::string ctrlZText(std::uint64_t text, std::uint64_t size) {
    const std::string said = "The text ends at byte " + std::to_string(text) + " (Ctrl-Z); ";
    if (size == 0) {
        return said + "the rest of the input was not read";
    }
    const std::uint64_t after = size > text + 1 ? size - text - 1 : 0;
    return said + std::to_string(after) + (after == 1 ? " byte" : " bytes") +
           " after it were not read";
}

std::string invalidBytesText(std::uint64_t bytes) {
    if (bytes == 0) {
        return {};
    }
    if (bytes == 1) {
        return "1 byte is not valid UTF-8; it is compared as it is";
    }
    return std::to_string(bytes) + " bytes are not valid UTF-8; they are compared as they are";
}

std::string outputsEndText() {
    const std::uint64_t lost = firstLineLost;
    if (lost == 0) {
        return {};
    }
    if (lost == 1) {
        return "nothing of the base was written";
    }
    return "what was written ends at line " + std::to_string(lost - 1) + " of the base";
}

std::string stoppedOutputText(const std::string& outputName, std::uint64_t lines) {
    if (lines == 0) {
        return "'" + outputName + "' is empty";
    }
    return "'" + outputName + "' holds whole lines only: the first line and the " +
           std::to_string(lines - 1) + " kept so far";
}

}  // namespace virudi
