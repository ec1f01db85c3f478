// One run of the bases, as both programs make it: the request checked (the same file twice,
// standard input once, outputs against the inputs and each other), the inputs opened, the
// outputs opened and locked, the build, and a report of how it went as data, with the words
// both programs show for it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "buildSettings.h"
#include "encoding.h"
#include "ioError.h"
#include "newBase.h"

namespace virudi {

// What to run. Paths in UTF-8; "-" is standard input, or standard output.
struct RunRequest {
    std::vector<std::string> bases;
    std::vector<std::string> known;  // whose keys count as present before the first base
    // The new base: empty for each base's BASE.out (standard output for standard input);
    // with several bases, one merged base.
    std::string output;
    std::string removed;  // the removed lines, one per line, or empty for none
    std::string why;      // the --why rows, or empty for none
    // Each kept line after the number of lines with its key and a TAB, or empty for none.
    std::string counts;
    // Each kept line whose key is a typo away from an earlier kept line's (similarKeys.h), a
    // row each, or empty for none; `distance` 0 for the bound by the key's length.
    std::string similar;
    unsigned distance = 0;
    // Threads the run and its search for similar keys take (threadsOf): 0 for the default,
    // which takes more than one only for bases of some size (BuildSettings); any other number
    // is taken for bases of any size.
    unsigned threads = 0;
    // Similar keys looked for (with or without a file for their rows): the report holds them.
    bool findSimilar = false;
    // Kept lines removed all the same as similar to another, found by an earlier run of these
    // bases (RunOptions::removeSimilar), in order of place.
    std::vector<SimilarPair> removeSimilar;
    Encoding encoding = Encoding::automatic;
    bool loose = false;                  // keys compared loosely (keys.h)
    char separator = kDefaultSeparator;  // the byte keys end with (isKeySeparator)
    bool keepLast = false;               // each key's last line kept, not its first
    bool dryRun = false;                 // checked and built as a run is, with nothing written
    // Only whether some line would be removed: no new base is written or opened (the
    // removed lines and the why rows are, when asked for), and the run ends at the first
    // such line unless they are.
    bool check = false;
    // Where else the removed lines and why each went are told (the window's list), and
    // whether each base's line starts are noted for it.
    RemovedLines* removedLines = nullptr;
    RemovalPlaces* places = nullptr;
    bool lineStarts = false;
    // The memory the key tables may take, in bytes, before their keys go to partition files
    // on disk (keySpill.h) and the outputs are written from them: nothing for what the
    // system has available less a quarter (availableMemory()), 0 for no bound. The files go
    // to `tempFolder`, or the temporary folder when it is empty.
    std::optional<std::uint64_t> memory;
    std::string tempFolder;
};

// How a run went, as far as it came.
struct RunReport {
    enum class End {
        done,
        refused,  // a usage error: nothing was opened for writing
        failed,   // an input or output failed (or was refused by what file it is)
        stopped,  // a request to stop (a signal, Cancel)
    };
    End end = End::done;
    int signal = 0;             // what stopped it
    std::string error;          // why it was refused or failed, naming the file
    std::uint64_t handled = 0;  // lines handled, each base's first one too (after a stop)

    struct Base {
        std::string name;  // as given; "-" for standard input
        bool known = false;
        bool reached = false;  // the run read it, or began to
        // Encoding::automatic only for a base the run did not reach.
        Encoding encoding = Encoding::automatic;
        std::uint64_t lines = 0;
        std::uint64_t strayBytes = 0;
        std::optional<std::uint64_t> ctrlZAt;
        std::uint64_t size = 0;           // of a regular file; 0 otherwise
        std::optional<FileId> id;         // what file it is
        std::uint64_t firstLineLost = 0;  // after a failed write; 0: none
        bool strayCrs = false;            // a line held a CR not at its end
        std::vector<std::uint64_t> lineStarts;
        // Read a line at a time, each in its own encoding; its lines of each (RunBase).
        bool mixed = false;
        MixedLines mixedLines;
    };
    std::vector<Base> bases;    // the known bases first
    bool asText = false;        // keys of Windows-1251 and UTF-8 bases compared as text
    bool encodingTold = false;  // the request named an encoding (no `auto`)
    bool loose = false;         // keys compared loosely

    struct Output {
        std::string name;  // as messages name it: the path, or "standard output"
        std::string what;  // "the new base", "the removed lines", ...
        bool standardOutput = false;
        bool reached = false;     // emptied and written by this run; otherwise as it was
        bool existed = false;     // there before the run
        std::uint64_t lines = 0;  // whole lines it holds
        // Written in UTF-8 though some of its bases are not: the bases whose lines were
        // converted from Windows-1251, and the bytes 0x98 (undefined there) made U+FFFD.
        std::vector<std::string> convertedFrom;
        std::uint64_t replaced = 0;
    };
    std::vector<Output> outputs;  // the new bases first, then -r, then -w, then -c
    std::size_t newBases = 0;
    // The base the run ended in, and the output its kept lines went to.
    std::size_t endedIn = 0;
    std::size_t endedOutput = 0;
    RunCounts counts;
    bool firstLineRead = false;  // some base's first line was read: the counts mean something
    // When the keys outgrew the budget: the budget, the partitions and bytes written, and
    // the folder they went to (and were removed from).
    struct Spill {
        std::uint64_t budget = 0;
        unsigned partitions = 0;
        std::uint64_t bytes = 0;
        std::string folder;
    };
    std::optional<Spill> spill;
    // The first line that was (or, with RunRequest::check, would be) removed, when one was
    // looked for.
    FirstRemoval firstRemoval;
    // With RunRequest::similar: the rows written; or why none were looked for (the keys went
    // past the memory budget), the run otherwise done.
    std::uint64_t similarRows = 0;
    std::string similarError;
    // With RunRequest::findSimilar: the pairs themselves.
    std::vector<SimilarPair> similarPairs;
};

// Runs `request` with `settings` (its encoding is the request's); every failure is in the
// report, never raised. What standard output gets is closed here, checked.
RunReport runBases(const RunRequest& request, BuildSettings settings);

// The output that the kept lines of base `i` of a request go to: "BASE.out", the merged
// output, or "-" for standard output.
std::string outputPathOf(const RunRequest& request, std::size_t i);

// The threads a run takes when `asked` (RunRequest::threads) are: 0 for VIRUDI_THREADS when it
// names a number threadsNamed() takes, otherwise the processors the process may run on, at
// most kDefaultThreadsAtMost.
inline constexpr unsigned kDefaultThreadsAtMost = 16;
inline constexpr unsigned kThreadsAtMost = 64;
unsigned threadsOf(unsigned asked) noexcept;
// A number of threads written in decimal, from 1 to kThreadsAtMost; nothing for anything else.
std::optional<unsigned> threadsNamed(std::string_view text) noexcept;

// The memory budget of a run asked for `asked` (RunRequest::memory): three quarters of what
// the system has available when nothing is asked, at most 12 GiB; 0 for no bound.
std::uint64_t memoryBudgetOf(std::optional<std::uint64_t> asked) noexcept;

// ---- the words ----
// A size as people write it: bytes, or with K, M, G or T (binary: 512M, 1.5G, or 1,5G with a
// decimal comma), "B" or "iB" after the letter allowed; nothing when it is none, or 0.
std::optional<std::uint64_t> parseMemorySize(std::string_view text);
// Why `text` is not such a size: "unknown size 'x' (bytes, or with K, M, G or T: 512M, 2G)".
std::string memorySizeError(std::string_view text);
// The byte keys end with, as given: one character that may end them (isKeySeparator), or
// "\\t" or "tab" for TAB; nothing otherwise.
std::optional<char> parseSeparator(std::string_view text);
// Why `text` is not such a separator.
std::string separatorError(std::string_view text);
// After a run whose keys went to disk: "The keys did not fit in 1.0 GiB: 6 partitions (3.2
// GiB) were written to the temporary folder '/tmp' and removed."; empty otherwise.
std::string spillText(const RunReport& report);
// "Keys compared as UTF-8 (detected)." or "Keys compared as text: 'a' Windows-1251, 'b'
// UTF-8 (as told)." when the request named the encoding; loosely, "Keys compared loosely as
// UTF-8 (detected): ё as е, punctuation and spaces ignored."
std::string keysText(const RunReport& report);
// The notes on the run: its keys gone to disk (spillText), then on each base bytes not valid
// UTF-8 and a Ctrl-Z ending the text; each a sentence.
std::vector<std::string> notesText(const RunReport& report);
// After a failure: why, where what was written ends, and the outputs left as they were.
std::string failedText(const RunReport& report);
// Whether a stop goes without a word: the reader of standard output went away, and standard
// output was the run's only output (as `| head` expects of any filter).
bool silentStop(const RunReport& report) noexcept;
// Whether the run emptied or wrote any output.
bool anythingWritten(const RunReport& report) noexcept;
// After a check that found a line to remove: "'new.txt' line 3 has the key of line 1: q1|a",
// or "... of 'old.txt' line 1: ..." for a kept line in another base.
std::string firstRemovalText(const RunReport& report);
// Why `text` is not a distance for similar keys ("1", "2" or "3"); empty when it is one.
std::string distanceError(std::string_view text);
// The row of a similar pair, FILE TAB LINE TAB NEAR_FILE TAB NEAR_LINE TAB DISTANCE, the files
// named by `names` (the run's, the known bases first).
std::string similarRow(const SimilarPair& pair, const std::vector<std::string>& names);
// After a run that looked for similar keys: "2 kept lines have a key near an earlier one."
std::string similarText(const RunReport& report);
// A count as a message gives it, its thousands apart: "6,145".
std::string countText(std::uint64_t count);
// A usage error as both programs tell it, on standard error: "PROGRAM: WHY", then "Run with
// --help for more information.", each line ended; and the words for an option neither has.
std::string usageErrorText(std::string_view program, std::string_view why);
std::string unknownOptionText(std::string_view option);
// After a stop: what the output of the base it stopped in holds, and the outputs left as
// they were ("'m.txt' holds whole lines only: ...").
std::string stoppedText(const RunReport& report);

}  // namespace virudi
