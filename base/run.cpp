#include "run.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <thread>
#include <utility>

#include "ioError.h"
#include "keyArena.h"
#include "language.h"
#include "osFile.h"
#include "outFile.h"

namespace virudi {

namespace {

constexpr const char* kStdio = "-";

std::string inQuotes(const std::string& name) {
    // TRANSLATORS: a file's name (or a text) quoted in a message.
    return fill(msg("'%1'"), {name});
}

// Removed lines written to a file of their own, to the caller's list, or dropped.
class RemovedTo final : public RemovedLines {
  public:
    RemovedTo(OutFile* file, RemovedLines* list) : file_(file), list_(list) {}
    void append(std::string_view line) override {
        if (list_ != nullptr) {
            list_->append(line);
        }
    }
    OutFile* file() noexcept override { return file_; }
    void dropLast(std::uint64_t lines) override {
        if (list_ != nullptr) {
            list_->dropLast(lines);
        }
    }

  private:
    OutFile* file_;
    RemovedLines* list_;
};

// The --why rows: "FILE<TAB>LINE<TAB>KEPT_FILE<TAB>KEPT_LINE" for each removed line, the
// files named as given, and told on to the caller's list too. Each row is put together in one
// reused buffer.
class WhyRows final : public RemovalPlaces {
  public:
    WhyRows(OutFile* file, const std::vector<std::string>& names, RemovalPlaces* list)
        : file_(file), list_(list) {
        std::size_t longest = 0;
        for (const std::string& name : names) {
            named_.push_back(name + '\t');
            longest = std::max(longest, name.size());
        }
        // name TAB line TAB name TAB line
        row_.resize(2 * (longest + 1 + kDigits) + 1);
    }
    void removed(std::size_t base, std::uint64_t line, std::size_t keptBase, std::uint64_t keptLine,
                 std::uint64_t tag) override {
        if (list_ != nullptr) {
            list_->removed(base, line, keptBase, keptLine, tag);
        }
        if (file_ != nullptr) {
            writeRow(base, line, keptBase, keptLine, tag);
        }
    }
    void writeRow(std::size_t base, std::uint64_t line, std::size_t keptBase,
                  std::uint64_t keptLine, std::uint64_t tag) {
        char* at = put(row_.data(), named_[base]);
        at = std::to_chars(at, at + kDigits, line).ptr;
        *at++ = '\t';
        at = put(at, named_[keptBase]);
        at = std::to_chars(at, at + kDigits, keptLine).ptr;
        file_->writeLine(std::string_view(row_.data(), static_cast<std::size_t>(at - row_.data())),
                         tag);
    }
    void removedAsSimilar(std::size_t base, std::uint64_t line, std::size_t nearBase,
                          std::uint64_t nearLine, std::uint64_t tag) override {
        if (list_ != nullptr) {
            list_->removedAsSimilar(base, line, nearBase, nearLine, tag);
        }
        if (file_ != nullptr) {
            writeRow(base, line, nearBase, nearLine, tag);
        }
    }
    void baseEnded(std::size_t base, const LinesRead& read) override {
        if (list_ != nullptr) {
            list_->baseEnded(base, read);
        }
    }
    OutFile* file() noexcept override { return file_; }

  private:
    static constexpr std::size_t kDigits = 20;  // of a 64-bit number
    static char* put(char* at, const std::string& text) {
        std::memcpy(at, text.data(), text.size());
        return at + text.size();
    }
    OutFile* file_;
    RemovalPlaces* list_;
    std::vector<std::string> named_;  // each name with its tab
    std::string row_;
};

// A run under way: the report it fills, and the files it holds.
class Runner {
  public:
    Runner(const RunRequest& request, RunReport& report) : q_(request), report_(report) {}
    void run(BuildSettings settings);

  private:
    void refuse(std::string why) {
        report_.end = RunReport::End::refused;
        report_.error = std::move(why);
    }
    void fail(std::string why) {
        report_.end = RunReport::End::failed;
        report_.error = std::move(why);
    }
    // The request's names in the report, checked by name alone; false when refused.
    bool checkRequest();
    bool checkNames();
    // The settings the request asks for.
    void configure(BuildSettings& settings) const;
    // Opens and reads every base; false when refused (two are one file).
    bool openInputs(BuildSettings& settings);
    // Opens and checks every output, by what file it is; false when refused.
    bool openOutputs();
    // Where the keys would go past the budget, checked before any output is emptied, when
    // it was asked for or the budget could be passed: the folder takes a file, and has the
    // room they may need (EInOutError otherwise).
    void checkSpillFolder(const BuildSettings& settings) const;
    // The build itself, into the outputs opened; each written out, or given up after its
    // last whole line.
    void build(const BuildSettings& settings);
    // What the build found of each base and wrote to each output, in the report; `counting`:
    // a dry run's stand-ins for the new bases, whose lines the report gives.
    void noteBases(std::vector<RunBase>& bases,
                   const std::vector<std::unique_ptr<OutFile>>* counting);
    // Outputs this run opened and never reached are given up: a file it made is removed, one
    // that was there keeps its bytes.
    void settleOutputs();
    // The rows of the similar keys the build found, to `file` (none in a dry run).
    void writeSimilar(const SimilarWanted& similar, OutFile* file, const BuildSettings& settings);

    const RunRequest& q_;
    RunReport& report_;
    std::vector<std::string> names_;  // the known bases first
    std::size_t firstBase_ = 0;
    std::vector<std::string> paths_;  // each output's path as given
    std::vector<std::size_t> outputOf_;
    std::optional<std::size_t> removedAt_;
    std::optional<std::size_t> whyAt_;
    std::optional<std::size_t> countsAt_;
    std::optional<std::size_t> similarAt_;
    bool toStdout_ = false;
    bool settled_ = false;
    std::optional<RunInputs> inputs_;
    // Files open besides the bases and the outputs (standard streams, the window's own), for
    // the choice to park: a run that would need more than the limit parks.
    static constexpr std::size_t kFilesBesides = 32;
    // The files the keys past the budget take at most (SpillRun), counted with the others.
    static constexpr std::size_t kSpillFilesWanted = 256 + 8;
    bool parked_ = false;
    std::vector<std::unique_ptr<OutFile>> files_;
    RunOptions::Spilled spilled_;
};

bool Runner::checkNames() {
    if (std::count(names_.begin(), names_.end(), kStdio) > 1) {
        refuse(msg("standard input is given more than once"));
        return false;
    }
    // The same file twice would write its output twice, or remove every line of it but the
    // first: never what was meant, so it is refused, by name here and by identity later.
    for (std::size_t a = 0; a < names_.size(); ++a) {
        if (std::find(names_.begin(), names_.begin() + static_cast<std::ptrdiff_t>(a), names_[a]) !=
            names_.begin() + static_cast<std::ptrdiff_t>(a)) {
            refuse(fill(msg("%1 is given more than once"), {inQuotes(names_[a])}));
            return false;
        }
    }
    if (!q_.why.empty() || !q_.similar.empty()) {
        // A row holds each name between tabs, and ends at a line break.
        for (const std::string& name : names_) {
            if (name.find_first_of("\t\r\n") != std::string::npos) {
                std::string shown;  // the name on one line: its tabs and breaks as \t \r \n
                for (const char c : name) {
                    shown += c == '\t'   ? "\\t"
                             : c == '\r' ? "\\r"
                             : c == '\n' ? "\\n"
                                         : std::string(1, c);
                }
                // TRANSLATORS: %1 the rows' file ("the --why rows", "the similar keys"), %2 a
                // base's name.
                refuse(fill(msg("%1 cannot name %2: a tab or a line break in a name would split "
                                "its row"),
                            {q_.why.empty() ? msg("the similar keys") : msg("the --why rows"),
                             inQuotes(shown)}));
                return false;
            }
        }
    }
    const bool several = names_.size() > 1;
    outputOf_.assign(names_.size(), 0);
    for (std::size_t i = firstBase_; i < names_.size() && !q_.check; ++i) {
        if (!q_.output.empty() && i > firstBase_) {
            continue;  // one merged base
        }
        const std::string what = several && q_.output.empty()
                                     ? fill(msg("the new base of %1"), {inQuotes(names_[i])})
                                     : std::string(msg("the new base"));
        outputOf_[i] = paths_.size();
        paths_.push_back(outputPathOf(q_, i - firstBase_));
        report_.outputs.emplace_back().what = what;
    }
    report_.newBases = paths_.size();
    if (!q_.removed.empty()) {
        removedAt_ = paths_.size();
        paths_.push_back(q_.removed);
        report_.outputs.emplace_back().what = msg("the removed lines");
    }
    if (!q_.why.empty()) {
        whyAt_ = paths_.size();
        paths_.push_back(q_.why);
        report_.outputs.emplace_back().what = msg("the --why rows");
    }
    if (!q_.counts.empty()) {
        countsAt_ = paths_.size();
        paths_.push_back(q_.counts);
        report_.outputs.emplace_back().what = msg("the counts");
    }
    if (!q_.similar.empty()) {
        similarAt_ = paths_.size();
        paths_.push_back(q_.similar);
        report_.outputs.emplace_back().what = msg("the similar keys");
    }
    for (std::size_t k = 0; k < paths_.size(); ++k) {
        report_.outputs[k].standardOutput = paths_[k] == kStdio;
        report_.outputs[k].name = paths_[k] == kStdio ? msg("standard output") : paths_[k];
        toStdout_ = toStdout_ || paths_[k] == kStdio;
    }
    for (std::size_t a = 0; a < paths_.size(); ++a) {
        for (std::size_t b = a + 1; b < paths_.size(); ++b) {
            if (paths_[a] == paths_[b] && !(paths_[a] != kStdio && isNullDevice(paths_[a]))) {
                // TRANSLATORS: %1 and %2 two outputs ("the new base", "the removed lines").
                refuse(fill(paths_[a] == kStdio ? msg("%1 and %2 cannot both go to standard output")
                                                : msg("%1 and %2 cannot go to the same file"),
                            {report_.outputs[a].what, report_.outputs[b].what}));
                return false;
            }
        }
    }
    return true;
}

bool Runner::openOutputs() {
    // A new base beside its base: a device has no folder of its own to hold one (as root,
    // `/dev/null.out` would be made among the devices).
    for (std::size_t i = firstBase_; i < names_.size() && q_.output.empty() && !q_.check; ++i) {
        if (names_[i] != kStdio && inputs_->device(i)) {
            fail(EInOutError::describe(
                "create", paths_[outputOf_[i]],
                fill(msg("%1 is a device: its new base has no place beside it"),
                     {inQuotes(names_[i])})));
            return false;
        }
    }
    const std::optional<FileId> stdoutId = toStdout_ ? File::standardOutput().id() : std::nullopt;
    // Standard output that is an input (standard input redirected from the same file) would
    // be read while it is written.
    if (inputs_->has(stdoutId)) {
        fail(EInOutError::describe("write", msg("standard output"), msg("it is the input file")));
        return false;
    }
    // Every output is opened and checked, against every input and against the others by what
    // file it is (not by how it is spelt). Two may be one file only when it is the null device.
    std::vector<std::optional<FileId>> ids;
    const auto sameAsBefore = [&](std::size_t k, const std::optional<FileId>& id) {
        for (std::size_t before = 0; before < k; ++before) {
            if (id && ids[before] == id &&
                !(paths_[k] != kStdio && paths_[before] != kStdio && isNullDevice(paths_[k]))) {
                refuse(fill(msg("%1 and %2 cannot go to the same file"),
                            {report_.outputs[before].what, report_.outputs[k].what}));
                return true;
            }
        }
        return false;
    };
    for (std::size_t k = 0; k < paths_.size(); ++k) {
        if (paths_[k] == kStdio) {
            files_.push_back(std::make_unique<OutFile>(File::standardOutput()));
            if (sameAsBefore(k, stdoutId)) {
                return false;
            }
            ids.push_back(stdoutId);
            report_.outputs[k].existed = true;
            continue;
        }
        const std::optional<FileId> existing = fileIdOf(paths_[k]);
        if (inputs_->has(existing)) {
            fail(EInOutError::describe("create", paths_[k], msg("it is the input file")));
            return false;
        }
        if (sameAsBefore(k, existing)) {
            return false;
        }
        // A new file gets the permission bits of its own base, or of the first.
        const std::size_t of =
            k < report_.newBases && q_.output.empty() ? firstBase_ + k : firstBase_;
        files_.push_back(inputs_->openOutput(paths_[k], of));
        report_.outputs[k].existed = !files_.back()->created();
        ids.push_back(files_.back()->file().id());
        if (!existing && sameAsBefore(k, ids.back())) {
            return false;
        }
        if (parked_ && k < report_.newBases && q_.output.empty()) {
            files_.back()->park();  // a base's own, opened again when its base begins
        }
    }
    return true;
}

void Runner::settleOutputs() {
    if (std::exchange(settled_, true)) {
        return;
    }
    for (std::size_t k = 0; k < files_.size(); ++k) {
        OutFile& file = *files_[k];
        RunReport::Output& out = report_.outputs[k];
        out.reached = file.reached() && !q_.dryRun;
        if (!q_.dryRun) {
            out.lines = file.wholeLines();
        }
        if (!file.reached() || q_.dryRun) {
            file.discard();
        }
    }
}

void Runner::run(BuildSettings settings) {
    if (!checkRequest()) {
        return;
    }
    configure(settings);
    try {
        // The inputs are opened and read first: if one cannot be, no output has been touched.
        if (!openInputs(settings)) {
            return;
        }
        if (!openOutputs()) {
            settleOutputs();
            return;
        }
        checkSpillFolder(settings);
        build(settings);
    } catch (const FirstRemovalFound&) {
        settleOutputs();  // a check that has its answer
    } catch (const Interrupted& stop) {
        settleOutputs();
        report_.end = RunReport::End::stopped;
        report_.signal = stop.signal();
        report_.handled = stop.linesHandled;
        report_.error = stop.what();
    } catch (const std::exception&) {
        settleOutputs();
        fail(failureText(
            std::current_exception(),
            report_.outputs.empty() ? std::string() : report_.outputs[report_.endedOutput].name));
    }
    if (spilled_.partitions > 0) {
        report_.spill = {settings.memoryBudget, spilled_.partitions, spilled_.bytes,
                         settings.spillFolder};
    }
}

bool Runner::checkRequest() {
    report_.encodingTold = q_.encoding != Encoding::automatic;
    report_.loose = q_.loose;
    names_ = q_.known;
    names_.insert(names_.end(), q_.bases.begin(), q_.bases.end());
    firstBase_ = q_.known.size();
    for (std::size_t i = 0; i < names_.size(); ++i) {
        RunReport::Base base;
        base.name = names_[i];
        base.known = i < firstBase_;
        report_.bases.push_back(std::move(base));
    }
    report_.endedIn = firstBase_;
    if (q_.check && !q_.output.empty()) {
        refuse(msg("a check writes no new base: it takes no output for one"));
        return false;
    }
    if (q_.distance > SimilarRule::kMostDistance) {
        refuse(distanceError(std::to_string(q_.distance)));
        return false;
    }
    if (!isKeySeparator(q_.separator)) {
        refuse(separatorError(std::string(1, q_.separator)));
        return false;
    }
    if (!checkNames()) {
        return false;
    }
    if (toStdout_ && standardOutputWasClosed()) {
        fail(EInOutError::describe("write", msg("standard output"), msg("it is closed")));
        return false;
    }
    return true;
}

void Runner::configure(BuildSettings& settings) const {
    settings.encoding = q_.encoding;
    settings.loose = q_.loose;
    settings.separator = q_.separator;
    settings.keepLast = q_.keepLast;
    settings.threads = threadsOf(q_.threads);
    if (q_.threads != 0) {  // asked for: taken whatever the bases' size
        settings.twoThreadsFrom = 0;
        settings.partitionedFrom = 0;
    }
    settings.memoryBudget = memoryBudgetOf(q_.memory);
    settings.spillFolder = q_.tempFolder;
    settings.spillFolder = spillFolderOf(settings);  // named in the report
}

bool Runner::openInputs(BuildSettings& settings) {
    // Standard output appending to a base (`>> BASE`) is told before any base is opened: on
    // Windows the base could not even be opened for reading then (its sharing rule), and the
    // words would be another program's. Standard input that is it is found once open.
    if (toStdout_) {
        if (const std::optional<FileId> out = File::standardOutput().id()) {
            for (const std::string& name : names_) {
                if (name != kStdio && fileIdOf(name) == out) {
                    fail(EInOutError::describe("write", msg("standard output"),
                                               msg("it is the input file")));
                    return false;
                }
            }
        }
    }
    // More files than the process may hold open at once: each base (and each base's own
    // output) is checked up front, closed, and opened again on its turn. Past the budget the
    // keys take files of their own (SpillRun), as many as the limit leaves them.
    const std::size_t spillFiles = settings.memoryBudget != 0 ? kSpillFilesWanted : 0;
    const std::size_t limit = openFileLimit();
    parked_ = names_.size() + paths_.size() + kFilesBesides + spillFiles > limit;
    // Parked, a run holds a base or two and their outputs open at a time.
    const std::size_t held = kFilesBesides + (parked_ ? 8 : names_.size() + paths_.size());
    settings.spillFiles = limit > held ? limit - held : 0;
    inputs_.emplace(names_, q_.encoding, parked_, settings.stop);
    for (std::size_t i = 0; i < names_.size(); ++i) {
        report_.bases[i].size = inputs_->fileSize(i);
        report_.bases[i].id = inputs_->id(i);
    }
    if (const auto same = inputs_->sameFile()) {
        refuse(fill(msg("%1 and %2 are the same file"),
                    {inQuotes(names_[same->first]), inQuotes(names_[same->second])}));
        return false;
    }
    return true;
}

void Runner::checkSpillFolder(const BuildSettings& settings) const {
    if (settings.memoryBudget == 0) {
        return;  // no budget to pass
    }
    const RunInputs::Sample sample = inputs_->sample(settings.separator);
    const std::uint64_t tables = MemoryShares::of(settings.memoryBudget).tables;
    // Whether the keys could pass their share at all: a key takes at most about 16 times its
    // line's bytes in a table (a slot at its emptiest, its length and place, for a line of
    // three bytes); a pipe may bring anything.
    const bool couldPass = !sample.allRegular || sample.totalBytes > tables / 16;
    if (q_.tempFolder.empty() && !couldPass) {
        return;  // the system's folder, which this run cannot need
    }
    // It is there, a folder, and takes a file (the error names it and says why).
    File::createTemporary(settings.spillFolder).close();
    // Where every base is a regular file: the room its keys may take there at most (every
    // line's record written, as when each key is new), from the bases' sizes and the lines
    // their first bytes hold, against what the folder's disk has free.
    if (!couldPass || !sample.allRegular || sample.lines == 0) {
        return;
    }
    const double lines = static_cast<double>(sample.totalBytes) *
                         static_cast<double>(sample.lines) / static_cast<double>(sample.bytes);
    const double key = static_cast<double>(sample.keyBytes) / static_cast<double>(sample.lines);
    const bool places = q_.places != nullptr || !q_.why.empty();
    // A key in a table: its bytes, its length and place in the arena, its slot.
    if (lines * (key + (places ? 32 : 24)) <= static_cast<double>(tables)) {
        return;  // every key fits, however many are new
    }
    const auto needed = static_cast<std::uint64_t>(lines * (key + (places ? 20 : 12)));
    const std::optional<std::uint64_t> room = freeDiskSpace(settings.spillFolder);
    if (room && *room < needed) {
        throw EInOutError("write a temporary file in", settings.spillFolder, ENOSPC,
                          // TRANSLATORS: %1 the room the keys may need, %2 the room there is.
                          fill(msg("the keys past the memory budget may need about %1 there, and "
                                   "%2 is free"),
                               {memoryText(needed), memoryText(*room)}));
    }
}

void Runner::build(const BuildSettings& settings) {
    std::vector<RunBase> bases(names_.size());
    // What a dry run counts in place of the new bases.
    std::vector<std::unique_ptr<OutFile>> counting;
    // Keys of bases that differ in encoding compare as text; and an output that takes
    // lines of both kinds (a merged base, the removed lines) is written in UTF-8.
    bool writtenAsUtf8 = false;
    if (q_.encoding == Encoding::automatic && names_.size() > 1) {
        const auto ahead = inputs_->encodingsAhead(settings.stop);
        report_.asText = RunInputs::differInEncoding(ahead);
        writtenAsUtf8 = report_.asText && RunInputs::differInEncoding(ahead, firstBase_);
    }
    // A base that mixes encodings is two bases of two encodings in one file.
    if (q_.encoding == Encoding::automatic && inputs_->mixesEncodings()) {
        report_.asText = true;
        writtenAsUtf8 = writtenAsUtf8 || inputs_->mixesEncodings(firstBase_);
    }
    const bool mergedBase = !q_.output.empty() && q_.bases.size() > 1;
    OutFile* removedFile = nullptr;
    OutFile* whyFile = nullptr;
    OutFile* countsFile = nullptr;
    OutFile* similarFile = nullptr;
    if (q_.check) {
        // No new base at all: each base's kept lines are counted and dropped.
        for (std::size_t i = firstBase_; i < names_.size(); ++i) {
            outputOf_[i] = counting.size();
            counting.push_back(std::make_unique<OutFile>(OutFile::Discarding{}));
        }
    }
    if (q_.dryRun) {
        // Checked as a run checks them, then given up untouched: the build runs with its
        // lines counted and dropped.
        for (std::size_t k = 0; k < report_.newBases; ++k) {
            counting.push_back(std::make_unique<OutFile>(OutFile::Discarding{}));
        }
    } else {
        removedFile = removedAt_ ? files_[*removedAt_].get() : nullptr;
        whyFile = whyAt_ ? files_[*whyAt_].get() : nullptr;
        countsFile = countsAt_ ? files_[*countsAt_].get() : nullptr;
        similarFile = similarAt_ ? files_[*similarAt_].get() : nullptr;
    }
    std::optional<SimilarWanted> similar;
    if (similarAt_ || q_.findSimilar) {
        similar.emplace();
        similar->rule.distance = q_.distance;
        similar->threads = threadsOf(q_.threads);
    }
    const auto& newBases = q_.dryRun || q_.check ? counting : files_;
    RemovedTo removed(removedFile, q_.removedLines);
    std::optional<WhyRows> why;
    // A check names the kept line its first removed line has the key of.
    if (q_.places != nullptr || whyFile != nullptr || q_.check) {
        why.emplace(whyFile, names_, q_.places);
    }
    report_.firstRemoval.stop = q_.check && removedFile == nullptr && whyFile == nullptr &&
                                countsFile == nullptr && !similar;
    for (std::size_t i = 0; i < names_.size(); ++i) {
        bases[i].input = inputs_->reader(i);
        bases[i].output = i >= firstBase_ ? newBases[outputOf_[i]].get() : nullptr;
        bases[i].outputAsUtf8 = i >= firstBase_ && mergedBase && writtenAsUtf8;
    }
    try {
        buildNewBases(bases, removed, settings,
                      {.cp1251AsText = report_.asText,
                       .places = why ? &*why : nullptr,
                       .lineStarts = q_.lineStarts,
                       .removedAsUtf8 = writtenAsUtf8,
                       .inputs = &*inputs_,
                       .spilled = &spilled_,
                       .firstRemoval = q_.check ? &report_.firstRemoval : nullptr,
                       .counts = countsFile,
                       .similar = similar ? &*similar : nullptr,
                       .removeSimilar = &q_.removeSimilar});
        if (similar) {
            writeSimilar(*similar, similarFile, settings);
        }
        for (OutFile* listed : {removedFile, whyFile, countsFile, similarFile}) {
            if (listed != nullptr) {
                listed->close();
            }
        }
        if (toStdout_ && !q_.dryRun) {
            // Everything is written; a late error of the device still shows at close.
            closeStandardOutput();
        }
    } catch (...) {
        for (OutFile* listed : {removedFile, whyFile, countsFile, similarFile}) {
            if (listed != nullptr) {
                listed->abandon();  // the lines listed so far, whole
            }
        }
        noteBases(bases, q_.dryRun ? &counting : nullptr);
        settleOutputs();
        throw;
    }
    noteBases(bases, q_.dryRun ? &counting : nullptr);
    settleOutputs();
}

void Runner::writeSimilar(const SimilarWanted& similar, OutFile* file,
                          const BuildSettings& settings) {
    if (similar.overBudget) {
        // Every other output is whole: the run is done, the search refused, its file left
        // as it was.
        report_.similarError = EInOutError::describe(
            "look for similar keys in", names_.back(),
            fill(msg("the keys need more than the memory budget of %1, and similar keys are "
                     "looked for in memory only; every other output is written whole"),
                 {memoryText(settings.memoryBudget)}));
        return;
    }
    report_.similarRows = similar.pairs.size();
    if (q_.findSimilar) {
        report_.similarPairs = similar.pairs;
    }
    if (file == nullptr) {
        return;  // a dry run, or no file asked for
    }
    file->empty();  // only now: a run that fails before leaves it as it was
    for (const SimilarPair& pair : similar.pairs) {
        file->writeLine(similarRow(pair, names_));
    }
}

void Runner::noteBases(std::vector<RunBase>& bases,
                       const std::vector<std::unique_ptr<OutFile>>* counting) {
    if (counting != nullptr) {
        for (std::size_t k = 0; k < counting->size(); ++k) {
            report_.outputs[k].lines = (*counting)[k]->wholeLines();
        }
    }
    for (std::size_t i = 0; i < bases.size(); ++i) {
        RunReport::Base& base = report_.bases[i];
        base.reached = bases[i].reached;
        base.encoding = bases[i].reached ? bases[i].encoding : Encoding::automatic;
        base.lines = bases[i].lines;
        base.strayBytes = bases[i].strayBytes;
        base.ctrlZAt = bases[i].ctrlZAt;
        base.firstLineLost = bases[i].firstLineLost;
        base.strayCrs = bases[i].strayCrs;
        base.mixed = bases[i].reached && bases[i].mixed;
        base.mixedLines = bases[i].mixedLines;
        base.lineStarts = std::move(bases[i].lineStarts);
        if (bases[i].reached && i >= firstBase_) {
            report_.endedIn = i;
        }
        for (const auto& [converted, to] :
             {std::pair{bases[i].keptConverted, std::optional<std::size_t>(outputOf_[i])},
              std::pair{bases[i].removedConverted, removedAt_}}) {
            if (converted.lines > 0 && to) {
                report_.outputs[*to].convertedFrom.push_back(names_[i]);
                report_.outputs[*to].replaced += converted.replaced;
            }
        }
    }
    report_.endedOutput =
        report_.endedIn >= firstBase_ && !q_.check ? outputOf_[report_.endedIn] : 0;
    report_.counts = runCounts();
    report_.firstLineRead =
        std::any_of(bases.begin(), bases.end(), [](const RunBase& base) { return base.lines > 0; });
}

}  // namespace

unsigned threadsOf(unsigned asked) noexcept {
    if (asked != 0) {
        return asked;
    }
    if (const char* given = std::getenv("VIRUDI_THREADS")) {
        if (const std::optional<unsigned> threads = threadsNamed(given)) {
            return *threads;
        }
    }
    return std::clamp(availableProcessors(), 1u, kDefaultThreadsAtMost);
}

std::optional<unsigned> threadsNamed(std::string_view text) noexcept {
    unsigned threads = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), threads);
    if (error != std::errc() || end != text.data() + text.size() || threads < 1 ||
        threads > kThreadsAtMost) {
        return std::nullopt;
    }
    return threads;
}

std::string outputPathOf(const RunRequest& request, std::size_t i) {
    if (!request.output.empty()) {
        return request.output;
    }
    const std::string& base = request.bases.at(i);
    return base == kStdio ? std::string(kStdio) : outputBasePath(base);
}

RunReport runBases(const RunRequest& request, BuildSettings settings) {
    RunReport report;
    Runner(request, report).run(settings);
    return report;
}

std::uint64_t memoryBudgetOf(std::optional<std::uint64_t> asked) noexcept {
    std::uint64_t budget = 0;
    if (asked) {
        budget = *asked;
    } else if (const auto available = availableMemory()) {
        budget = std::max<std::uint64_t>(*available / 4 * 3, 1);
    }
    // One table names at most KeyArena::kMostBytes of keys: past three quarters of that the
    // keys go to disk, however much memory there is, rather than fail there.
    return budget != 0 ? std::min(budget, KeyArena::kMostBytes / 4 * 3) : 0;
}

std::optional<char> parseSeparator(std::string_view text) {
    std::string lower(text);
    for (char& c : lower) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    if (lower == "\\t" || lower == "tab") {
        return '\t';
    }
    if (text.size() == 1 && isKeySeparator(text[0])) {
        return text[0];
    }
    return std::nullopt;
}

std::string separatorError(std::string_view text) {
    return fill(msg("unknown separator '%1' (one ASCII character that is not a letter or a digit, "
                    "such as ';', or tab for TAB)"),
                {text});
}

std::string memorySizeError(std::string_view text) {
    // A size of nothing at all ("0", "0M", "0.0G") reads as a size, but is no budget.
    const std::size_t unitAt = std::min(text.find_first_not_of("0123456789.,"), text.size());
    const std::string_view number = text.substr(0, unitAt);
    if (!number.empty() && number.find_first_not_of("0.,") == std::string_view::npos &&
        parseMemorySize("1" + std::string(text.substr(unitAt)))) {
        return fill(msg("a size of %1 is no budget: give the memory the keys may take (512M, 2G)"),
                    {text});
    }
    return fill(msg("unknown size '%1' (bytes, or with K, M, G or T: 512M, 2G)"), {text});
}

std::optional<std::uint64_t> parseMemorySize(std::string_view text) {
    // The fraction after a point, or a comma where the locale writes one (1,5G): a size has no
    // thousands to set apart.
    const auto isPoint = [](char c) { return c == '.' || c == ','; };
    std::size_t digits = 0;
    while (digits < text.size() &&
           (std::isdigit(static_cast<unsigned char>(text[digits])) || isPoint(text[digits]))) {
        ++digits;
    }
    if (digits == 0 || std::count_if(text.begin(), text.begin() + digits, isPoint) > 1 ||
        isPoint(text[0])) {
        return std::nullopt;
    }
    double number = 0;
    double scale = 1;
    bool fraction = false;
    for (const char c : text.substr(0, digits)) {
        if (isPoint(c)) {
            fraction = true;
        } else if (fraction) {
            scale /= 10;
            number += (c - '0') * scale;
        } else {
            number = number * 10 + (c - '0');
        }
    }
    std::string unit(text.substr(digits));
    for (char& c : unit) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    static constexpr std::pair<std::string_view, int> kUnits[] = {{"", 0},  {"B", 0}, {"K", 1},
                                                                  {"M", 2}, {"G", 3}, {"T", 4}};
    for (const auto& [name, power] : kUnits) {
        for (const std::string_view suffix : {"", "B", "IB"}) {
            if ((power == 0 && !suffix.empty()) ||
                unit != std::string(name) + std::string(suffix)) {
                continue;
            }
            const double bytes = number * std::pow(1024.0, power);
            if (bytes < 1 || bytes >= 18e18) {
                return std::nullopt;
            }
            return static_cast<std::uint64_t>(bytes);
        }
    }
    return std::nullopt;
}

std::string spillText(const RunReport& report) {
    if (!report.spill) {
        return {};
    }
    const RunReport::Spill& s = *report.spill;
    // TRANSLATORS: %1 the memory budget, %2 the number of partition files, %3 their size, %4
    // the folder.
    return fill(msgN("The keys did not fit in %1: %2 partition (%3) was written to the temporary "
                     "folder %4 and removed.",
                     "The keys did not fit in %1: %2 partitions (%3) were written to the "
                     "temporary folder %4 and removed.",
                     s.partitions),
                {memoryText(s.budget), std::to_string(s.partitions), memoryText(s.bytes),
                 inQuotes(s.folder)});
}

std::string keysText(const RunReport& report) {
    std::string as;
    if (report.asText) {
        std::vector<std::string> bases;
        for (const RunReport::Base& base : report.bases) {
            if (base.reached) {
                bases.push_back(fill(
                    msg("%1 %2"),
                    {inQuotes(base.name), base.mixed ? msg("Windows-1251 and UTF-8 line by line")
                                                     : encodingName(base.encoding)}));
            }
        }
        std::string list;
        for (const std::string& b : bases) {
            list += (list.empty() ? "" : msgIn("list", ", ")) + b;
        }
        // TRANSLATORS: %1 each base with its encoding, one after the other.
        as = fill(msg("text: %1"), {list});
    } else {
        Encoding e = Encoding::cp1251;
        for (const RunReport::Base& base : report.bases) {
            e = base.encoding == Encoding::utf8 ? base.encoding : e;
        }
        as = encodingName(e);
    }
    // TRANSLATORS: %1 how: "UTF-8", "Windows-1251", or "text: ..." for bases of both.
    std::string text =
        fill(report.loose ? msg("Keys compared loosely as %1") : msg("Keys compared as %1"), {as});
    text += report.encodingTold ? msg(" (as told)") : msg(" (detected)");
    text += report.loose ? msg(": ё as е, punctuation and spaces ignored.") : ".";
    return text;
}

std::vector<std::string> notesText(const RunReport& report) {
    std::vector<std::string> notes;
    if (report.spill) {
        notes.push_back(spillText(report));
    }
    const bool several = report.bases.size() > 1;
    for (const RunReport::Base& base : report.bases) {
        // Line ends of CR alone (as old Mac OS wrote them) end no line: said, as a Ctrl-Z is.
        const bool crsAlone = base.lines == 1 && base.strayCrs;
        for (const std::string& note :
             {invalidBytesText(base.strayBytes),
              base.ctrlZAt ? ctrlZText(*base.ctrlZAt, base.size) : std::string(),
              crsAlone ? std::string(msg("The text holds carriage returns but no line feed: it "
                                         "was read as one line, the carriage returns left out"))
                       : std::string()}) {
            if (!note.empty()) {
                // TRANSLATORS: %1 a base, %2 what was noticed in it.
                notes.push_back(several ? fill(msg("%1: %2."), {inQuotes(base.name), note})
                                        : fill(msg("%1."), {note}));
            }
        }
    }
    for (const RunReport::Base& base : report.bases) {
        if (base.mixed) {
            // A known base's lines are not counted: only its keys are taken.
            const MixedLines& n = base.mixedLines;
            notes.push_back(
                base.known
                    ? fill(msg("%1 mixes encodings: each line read in its own; keys compared as "
                               "text."),
                           {inQuotes(base.name)})
                    // TRANSLATORS: %1 a base, %2 and %3 numbers of lines; the form follows %2.
                    : fill(msgN("%1 mixes encodings: %2 line read as Windows-1251, %3 as UTF-8; "
                                "keys compared as text.",
                                "%1 mixes encodings: %2 lines read as Windows-1251, %3 as UTF-8; "
                                "keys compared as text.",
                                n.cp1251),
                           {inQuotes(base.name), countText(n.cp1251), countText(n.utf8)}));
        }
    }
    for (const RunReport::Output& out : report.outputs) {
        if (out.convertedFrom.empty() || isNullDevice(out.name)) {
            continue;
        }
        std::vector<std::string> from;
        for (const std::string& name : out.convertedFrom) {
            from.push_back(inQuotes(name));
        }
        // TRANSLATORS: %1 an output, %2 the bases (one, or a list).
        std::string note = fill(msg("%1 is written in UTF-8: the lines of %2 were converted from "
                                    "Windows-1251."),
                                {inQuotes(out.name), listText(from)});
        if (out.replaced > 0) {
            note += fill(msgN(" %1 byte 0x98, which Windows-1251 leaves undefined, became U+FFFD.",
                              " %1 bytes 0x98, which Windows-1251 leaves undefined, became "
                              "U+FFFD.",
                              out.replaced),
                         {std::to_string(out.replaced)});
        }
        notes.push_back(note);
    }
    return notes;
}

namespace {

// "; 'b.txt.out' is left as it was" for the outputs that were there and were not reached,
// in a run that wrote others (a run that wrote nothing left every one as it was).
std::string untouchedText(const RunReport& report) {
    if (!anythingWritten(report)) {
        return {};
    }
    std::vector<std::string> left;
    for (const RunReport::Output& out : report.outputs) {
        if (!out.reached && out.existed && !out.standardOutput) {
            left.push_back(inQuotes(out.name));
        }
    }
    if (left.empty()) {
        return {};
    }
    // TRANSLATORS: said after a failure: %1 the outputs (one, or a list) that were not touched.
    return fill(msgN("; %1 is left as it was", "; %1 are left as it was", left.size()),
                {listText(left)});
}

// What the output the run ended in holds, in a run that wrote something: the new base's lines,
// or for a check, which writes none, the removed lines' and the why rows'.
std::string endedOutputText(const RunReport& report) {
    if (report.newBases == 0) {
        std::vector<std::string> reached;
        for (const RunReport::Output& out : report.outputs) {
            if (out.reached) {
                reached.push_back(inQuotes(out.name));
            }
        }
        // TRANSLATORS: %1 the outputs written (one, or two joined by " and ").
        std::string both;
        for (const std::string& r : reached) {
            both += (both.empty() ? "" : msg(" and ")) + r;
        }
        return fill(msgN("%1 holds whole lines only", "%1 hold whole lines only", reached.size()),
                    {both});
    }
    const RunReport::Output& out = report.outputs[report.endedOutput];
    return stoppedOutputText(out.name, out.lines);
}

}  // namespace

std::string failedText(const RunReport& report) {
    std::string where;
    const bool several = report.bases.size() > 1;
    for (const RunReport::Base& base : report.bases) {
        if (base.firstLineLost == 0) {
            continue;
        }
        const std::string of = several ? inQuotes(base.name) : std::string(msg("the base"));
        // TRANSLATORS: %1 a base (a name, or "the base").
        where = base.firstLineLost == 1
                    ? fill(msg("nothing of %1 was written"), {of})
                    // TRANSLATORS: %1 a line number, %2 a base (a name, or "the base").
                    : fill(msg("what was written ends at line %1 of %2"),
                           {std::to_string(base.firstLineLost - 1), of});
    }
    if (where.empty() && anythingWritten(report)) {
        // No write failed (a base or the disk of the keys past the budget did): the output
        // it came to holds whole lines, as after a stop.
        where = endedOutputText(report);
    }
    return report.error + (where.empty() ? "" : msgIn("clauses", "; ")) + where +
           untouchedText(report);
}

bool silentStop(const RunReport& report) noexcept {
#ifdef SIGPIPE
    return report.end == RunReport::End::stopped && report.signal == SIGPIPE &&
           std::all_of(report.outputs.begin(), report.outputs.end(),
                       [](const RunReport::Output& out) { return out.standardOutput; });
#else
    (void)report;
    return false;
#endif
}

bool anythingWritten(const RunReport& report) noexcept {
    return std::any_of(report.outputs.begin(), report.outputs.end(),
                       [](const RunReport::Output& out) { return out.reached; });
}

std::string distanceError(std::string_view text) {
    if (text == "1" || text == "2" || text == "3") {
        return {};
    }
    return fill(msg("unknown distance '%1' (1, 2 or 3 edits: characters inserted, deleted or "
                    "replaced)"),
                {text});
}

std::string similarRow(const SimilarPair& pair, const std::vector<std::string>& names) {
    std::string row;
    for (const std::uint64_t place : {pair.place, pair.nearPlace}) {
        row += names.at(place >> kPlaceLineBits);
        row += '\t';
        row += std::to_string(place & kPlaceLineMask);
        row += '\t';
    }
    return row + std::to_string(pair.distance);
}

std::string similarText(const RunReport& report) {
    const std::uint64_t rows = report.similarRows;
    return fill(msgN("%1 kept line has a key near an earlier one.",
                     "%1 kept lines have a key near an earlier one.", rows),
                {countText(rows)});
}

std::string countText(std::uint64_t count) {
    return numberText(count);
}

std::string usageErrorText(std::string_view program, std::string_view why) {
    return std::string(program) + ": " + std::string(why) + "\n" +
           msg("Run with --help for more information.") + "\n";
}

std::string unknownOptionText(std::string_view option) {
    return fill(msg("unknown option %1"), {option});
}

std::string firstRemovalText(const RunReport& report) {
    const FirstRemoval& first = report.firstRemoval;
    const auto named = [&](std::size_t b) {
        return report.bases[b].name == kStdio ? std::string(msg("standard input"))
                                              : inQuotes(report.bases[b].name);
    };
    const std::string line = std::to_string(first.line);
    const std::string keptLine = std::to_string(first.keptLine);
    // TRANSLATORS: %1 a base, %2 its line, %3 the line whose key it has (of the same base, or
    // of the base %5), %4 the removed line's text.
    return first.keptBase != first.base
               ? fill(msg("%1 line %2 has the key of %5 line %3: %4"),
                      {named(first.base), line, keptLine, first.text, named(first.keptBase)})
               : fill(msg("%1 line %2 has the key of line %3: %4"),
                      {named(first.base), line, keptLine, first.text});
}

std::string stoppedText(const RunReport& report) {
    if (!anythingWritten(report)) {
        return msg("nothing was written");
    }
    return endedOutputText(report) + untouchedText(report);
}

}  // namespace virudi
