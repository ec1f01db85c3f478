// The new-base build: keeps the first line and each later line whose key is new, in input
// order, and hands every other line to the caller's removed-line list.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "buildSettings.h"
#include "encoding.h"
#include "ioError.h"
#include "keys.h"
#include "linePlace.h"
#include "lineReader.h"
#include "osFile.h"
#include "outFile.h"
#include "runStats.h"
#include "similarKeys.h"

namespace virudi {

// Where removed lines go; the build only ever appends.
class RemovedLines {
  public:
    virtual ~RemovedLines() = default;
    // `line` is valid only during the call.
    virtual void append(std::string_view line) = 0;
    // After a failed write of the new base: the last `lines` lines appended by this build come
    // after the place where the new base stops, and are given up.
    virtual void dropLast(std::uint64_t lines) = 0;
    // The file they are written to, if they are: the build then writes them there itself,
    // paired with the new base so that after a failure of either both end at the same line.
    virtual OutFile* file() noexcept { return nullptr; }
};

// The output of a build: a path to create, or the process's standard output.
struct BaseEnd {
    std::string name;
    bool toStandardOutput = false;  // false: create `name`

    static BaseEnd path(std::string p) { return {std::move(p), false}; }
    static BaseEnd standardOutput() { return {"standard output", true}; }
};

// The output base of an input: the path with ".out" appended.
std::string outputBasePath(std::string_view inputPath);

// Builds path + ".out" from the base at `path`. The base is opened first: a base that cannot
// be opened leaves an earlier output as it was. Raises EInOutError (or whatever stopped it)
// after closing every file it opened; the counters then hold the values reached and the
// output base every kept line handled so far, as whole lines. A request to stop
// (BuildSettings::stop) ends it at a line boundary the same way, with Interrupted.
void buildNewBase(const std::string& path, RemovedLines& removedLines,
                  const BuildSettings& settings = {});
// Readies a base for a build in `encoding` and reads its first bytes, so that a base that
// cannot be read fails before anything is created; with Encoding::automatic, UTF-16 and
// UTF-32 text (wideTextMark) is refused (EInOutError) there too, and a regular file that
// mixes encodings is read a line at a time (LineReader::readMixed).
void readBaseAs(LineReader& input, Encoding encoding);
// The same build from an open base into any output; an output file is refused when it is
// the input, and emptied only after that check; one it creates gets the base's permission
// bits. The reader's encoding is the one in force (readBaseAs), whatever `settings` says.
void buildNewBase(LineReader& input, const BaseEnd& output, RemovedLines& removedLines,
                  const BuildSettings& settings = {});
// The same into an output already open, checked and emptied.
void buildNewBase(LineReader& input, OutFile& output, RemovedLines& removedLines,
                  const BuildSettings& settings = {});

// ---- several bases in one run ----
// One base of a run. Keys are shared across the bases in the order given: a line is kept when
// no earlier line of its base or of an earlier one has its key, a later base's first line as
// any other; only the run's first line is copied unlooked-up, as a single base's is.
struct RunBase {
    // Open and readied (readBaseAs); or null, to be opened on its turn from
    // RunOptions::inputs (its size is then RunOptions::inputs' fileSize).
    LineReader* input = nullptr;
    // Where its kept lines go (several bases may share one); nullptr for a known base, whose
    // keys count as present for the bases after it, and of whose lines none is kept, removed
    // or counted.
    OutFile* output = nullptr;

    // Set by the run, as far as it came: the encoding its keys were compared in, its lines,
    // the bytes of its keys that are not valid UTF-8, where a Ctrl-Z ended its text, and
    // after a failed write the line number of its first line an output lost (0: none).
    Encoding encoding = Encoding::automatic;
    std::uint64_t lines = 0;
    std::uint64_t strayBytes = 0;
    std::optional<std::uint64_t> ctrlZAt;
    std::uint64_t firstLineLost = 0;
    bool strayCrs = false;  // a line held a CR not at its end, left out (LineReader::strayCrs)
    // Read a line at a time, each line in its own encoding (LineReader::mixed), its keys
    // ending at `separator`; its lines of each encoding that went to an output or a list.
    bool mixed = false;
    char separator = kDefaultSeparator;
    MixedLines mixedLines;
    // With RunOptions::lineStarts: where line 1 + k * kLineStartsEvery begins, for each k, as
    // far as the base was read (for lineOfBase).
    std::vector<std::uint64_t> lineStarts;
    bool reached = false;  // the run came to it
    // Its output is written in UTF-8 (a merged base of bases that differ in encoding): its
    // lines are converted when it is not UTF-8. Set by the caller.
    bool outputAsUtf8 = false;
    // Lines of it converted from Windows-1251 for the new base and for the removed lines, and
    // the bytes 0x98 among them, which became U+FFFD.
    struct Converted {
        std::uint64_t lines = 0;
        std::uint64_t replaced = 0;
    };
    Converted keptConverted;
    Converted removedConverted;
};
constexpr std::uint64_t kLineStartsEvery = 1024;

// A place of a line in a run: kPlaceLineBits, kPlaceLineMask (linePlace.h).

// Told of each removed line, in order: line `line` of base `base` (indexes of the run's
// bases; lines from 1, as the line reader splits them) was removed for the kept line
// `keptLine` of base `keptBase`, which has its key. `tag` is the line's tag in the outputs
// (OutFile::writeLine).
class RemovalPlaces {
  public:
    virtual ~RemovalPlaces() = default;
    virtual void removed(std::size_t base, std::uint64_t line, std::size_t keptBase,
                         std::uint64_t keptLine, std::uint64_t tag) = 0;
    // The same for a line whose key is new but was asked to go as similar to the kept line
    // `nearLine` of base `nearBase` (RunOptions::removeSimilar).
    virtual void removedAsSimilar(std::size_t base, std::uint64_t line, std::size_t nearBase,
                                  std::uint64_t nearLine, std::uint64_t tag) {
        removed(base, line, nearBase, nearLine, tag);
    }
    // Base `base` has been read to its end, its lines as `read` says (a list showing its lines
    // while later bases are read needs it).
    virtual void baseEnded(std::size_t /*base*/, const LinesRead& /*read*/) {}
    // A file that gets one line, with `tag`, for each removed line: it is paired with the
    // outputs, so that after a failed write it ends where they do.
    virtual OutFile* file() noexcept { return nullptr; }
};

// How a run compares keys besides the build's settings.
class RunInputs;

// The run's first removed line, where one is asked for: which line it is (indexes of the run's
// bases, lines from 1), the kept line whose key it has (with RunOptions::places), and its text
// in UTF-8. With `stop`, the run ends there, raising FirstRemovalFound once the outputs are
// settled as after any failure.
struct FirstRemoval {
    bool stop = false;
    bool found = false;
    std::size_t base = 0;
    std::uint64_t line = 0;
    std::size_t keptBase = 0;
    std::uint64_t keptLine = 0;
    std::string text;
};
class FirstRemovalFound : public std::exception {
  public:
    const char* what() const noexcept override { return "a line would be removed"; }
};

// Keys a typo apart, looked for once the run has decided its keys (similarKeys.h): what is
// asked, and what the run found.
struct SimilarWanted {
    SimilarRule rule;
    unsigned threads = 1;
    // Set by the run: each kept line whose key is near an earlier kept line's (places as
    // RemovalPlaces gives them); or, when its keys went past the memory budget to disk,
    // `overBudget`, and none looked for.
    std::vector<SimilarPair> pairs;
    bool overBudget = false;
};

struct RunOptions {
    // The bases differ in encoding: Windows-1251 keys compare as text with UTF-8 ones
    // (cp1251TextFold).
    bool cp1251AsText = false;
    // Where the removed lines' kept twins are told, if anywhere.
    RemovalPlaces* places = nullptr;
    // Whether each base's RunBase::lineStarts are noted.
    bool lineStarts = false;
    // The removed lines' file is written in UTF-8 (its bases differ in encoding): lines of
    // the others are converted.
    bool removedAsUtf8 = false;
    // Where a base without an input (RunBase::input null) is opened on its turn.
    RunInputs* inputs = nullptr;
    // Told, where given, how many partitions and bytes the keys took on disk, when they
    // passed BuildSettings::memoryBudget.
    struct Spilled {
        unsigned partitions = 0;
        std::uint64_t bytes = 0;
    };
    Spilled* spilled = nullptr;
    FirstRemoval* firstRemoval = nullptr;
    // Where each kept line is written again after the number of lines of the run that have
    // its key (known bases not counted) and a TAB, paired with the outputs; the run then reads
    // every base twice, its keys in memory (as BuildSettings::keepLast does).
    OutFile* counts = nullptr;
    // Where similar keys are looked for once every base has been built; the key tables then
    // keep each key's place.
    SimilarWanted* similar = nullptr;
    // Kept lines to remove all the same, as similar to another (found by an earlier run of the
    // same bases): each pair's later line, at `place`, goes as removed for its near line, in
    // order of place. Their keys still count as present. Not with `counts`.
    const std::vector<SimilarPair>* removeSimilar = nullptr;
};

// The bases of a run, opened in order and readied (readBaseAs), so that one that cannot be
// opened or read raises EInOutError before any output is touched. Paths in UTF-8; "-" is
// standard input. A run of more files than the process may hold open at once parks its bases:
// each regular file is opened, checked and read ahead as the others, then closed until its
// turn (open()), when it must still be the file it was.
class RunInputs {
  public:
    RunInputs(const std::vector<std::string>& paths, Encoding encoding, bool park = false,
              const StopRequest* stop = nullptr);
    std::size_t size() const noexcept { return bases_.size(); }
    // Base `i`'s reader, opened again if it was parked; raises EInOutError when its path
    // names another file by now. A parked base before it, read by then, lets its reader go.
    LineReader& open(std::size_t i);
    // Keeps base `i`'s reader open while later ones are opened (a run past its memory
    // budget reads it again after them).
    void hold(std::size_t i) noexcept { held_ = i; }
    // Its reader, while it is open (nullptr while it is parked).
    LineReader* reader(std::size_t i) const noexcept { return bases_[i].reader.get(); }
    // Its size (0 when it is not a regular file) and identity, and whether it is a device.
    std::uint64_t fileSize(std::size_t i) const noexcept { return bases_[i].size; }
    bool device(std::size_t i) const noexcept { return bases_[i].device; }
    const std::optional<FileId>& id(std::size_t i) const noexcept { return bases_[i].id; }
    // The first two of them that are one file (by what file they are, however spelt).
    std::optional<std::pair<std::size_t, std::size_t>> sameFile() const;
    // Whether `id` is the file of one of them.
    bool has(const std::optional<FileId>& id) const;
    // Opens `path` as an output of base `of` (whose permission bits a new file gets), checked
    // but not yet emptied; refused ("it is the input file") when it is one of them, before
    // and after it is opened.
    std::unique_ptr<OutFile> openOutput(const std::string& path, std::size_t of) const;
    // What the first bytes of the bases hold, for a guess of what the whole run holds: the
    // whole lines among them, those lines' bytes and their keys' bytes (ending at `separator`) (of
    // the bases open, up to 64 KiB each, nothing read past); the bytes of every base, and whether
    // each is a regular file.
    struct Sample {
        std::uint64_t lines = 0;
        std::uint64_t bytes = 0;
        std::uint64_t keyBytes = 0;
        std::uint64_t totalBytes = 0;
        bool allRegular = true;
    };
    Sample sample(char separator = kDefaultSeparator) const;
    // What `auto` decides for each of them, read ahead on its open file from where its
    // reader has got to (LineReader::encodingAhead; a request to `stop` reaches it; a parked
    // base's was read before it was parked): UTF-8 or Windows-1251, or Encoding::automatic for
    // a text without a byte >= 0x80, which goes with either, and for a pipe not decided by
    // what came so far (`known` false), which may turn out either way.
    struct EncodingAhead {
        Encoding encoding = Encoding::automatic;
        bool known = false;
        bool mixed = false;  // LineReader::mixed
    };
    std::vector<EncodingAhead> encodingsAhead(const StopRequest* stop = nullptr) const;
    // Whether the bases from `from` on differ in encoding, by what was read ahead, so that
    // their keys must compare as text (RunOptions::cp1251AsText) and an output that takes
    // lines of both is written in UTF-8; known before the first key is kept.
    static bool differInEncoding(const std::vector<EncodingAhead>& ahead, std::size_t from = 0);
    // Whether some base from `from` on mixes encodings (LineReader::mixed), as opening it
    // found: its keys compare as text, and an output that takes its lines is written in UTF-8.
    bool mixesEncodings(std::size_t from = 0) const;

  private:
    struct Base {
        std::string path;
        std::unique_ptr<LineReader> reader;  // nullptr while parked
        std::optional<FileId> id;
        std::uint64_t size = 0;
        unsigned permissions = 0666;  // for copies (File::permissionsForCopies)
        bool device = false;
        bool parked = false;
        EncodingAhead ahead;  // of a parked base, read before it was
    };
    std::vector<Base> bases_;
    Encoding encoding_;
    std::size_t held_ = SIZE_MAX;  // hold()
};

// Builds the bases in order into their outputs, which are open, checked and emptied; closes
// each output once the last base writing to it has ended. The counters and the progress
// cover the whole run. On a failure or a request to stop, as buildNewBase, for the base it
// came in: earlier outputs are whole, the failing base's output and the removed lines hold
// whole lines up to the same line of it.
void buildNewBases(std::vector<RunBase>& bases, RemovedLines& removedLines,
                   const BuildSettings& settings = {}, const RunOptions& options = {});

// Whether some line of the base at `path` has a key equal to `key`, in `encoding`.
bool findKey(const std::string& path, std::string_view key,
             Encoding encoding = Encoding::automatic);

// "N strings are processed, M string(s) is(are) deleted." for the current counters.
std::string statusText();

// The words both programs use for how a build ended, naming `outputName` where the output is
// meant. Why a build failed, from what it raised: "cannot ACTION 'PATH': REASON".
std::string failureText(const std::exception_ptr& failure, const std::string& outputName);
// "The text ends at byte N (Ctrl-Z); M bytes after it were not read" for a text of `text`
// bytes before its Ctrl-Z, in a file of `size` bytes (0: not known).
std::string ctrlZText(std::uint64_t text, std::uint64_t size);
// "3 bytes are not valid UTF-8; they are compared as they are", or nothing for none.
std::string invalidBytesText(std::uint64_t bytes);
// What a build stopped on request left in its output of `lines` whole lines.
std::string stoppedOutputText(const std::string& outputName, std::uint64_t lines);

}  // namespace virudi
