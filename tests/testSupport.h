// Helpers shared by the tests: scratch directories, whole-file I/O, pipes, independent case
// folds (iconv or the Windows API for Windows-1251, ICU for UTF-8), running a program, and a
// plain model of the build that rescans its output per line. Portable parts live in
// testSupport.cpp, ICU's in testSupportIcu.cpp, the system's in testSupportPosix.cpp or
// testSupportWindows.cpp.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "cpu.h"
#include "encoding.h"
#include "newBase.h"
#include "osFile.h"

// Whether ICU is there to fold UTF-8 for the model (not in the Windows build).
#ifndef VIRUDI_TEST_ICU
#define VIRUDI_TEST_ICU 0
#endif

namespace testing_support {

namespace fs = std::filesystem;

// The command-line fixtures: the program under test (in the suites that run it) and the
// worked example, a base with the new base and the removed lines it gives.
#ifdef VIRUDI_DEDUP
inline const std::string kTool = VIRUDI_DEDUP;
#endif
inline const std::string kBase = "q1|a\r\nq2|b\r\nQ1|c\r\nq2|d\n";
inline const std::string kKept = "q1|a\r\nq2|b\r\n";
inline const std::string kRemoved = "Q1|c\r\nq2|d\r\n";

class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const fs::path& path() const { return path_; }
    // The path of `name` in this directory, both in UTF-8.
    std::string file(std::string_view name) const;

  private:
    fs::path path_;
};

// A UTF-8 path as a path of the system.
fs::path utf8Path(std::string_view utf8);

// Files and directories named in UTF-8.
inline bool exists(const std::string& path) {
    return fs::exists(utf8Path(path));
}
inline void makeDirectory(const std::string& path) {
    fs::create_directory(utf8Path(path));
}
void writeFile(const std::string& path, std::string_view bytes);
std::string readFile(const std::string& path);
// The LFs in `text`: its lines, when each ends with one.
inline std::size_t lineCount(std::string_view text) {
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

// A removed-line list that keeps what it is given.
struct CollectedLines final : virudi::RemovedLines {
    std::vector<std::string> lines;
    void append(std::string_view line) override { lines.emplace_back(line); }
    void dropLast(std::uint64_t n) override { lines.resize(lines.size() - n); }
};

// A pipe whose reading end the code under test reads as a File, while the test writes the
// other end (from another thread, when it writes more than the pipe holds).
class TestPipe {
  public:
    TestPipe();
    ~TestPipe();
    TestPipe(const TestPipe&) = delete;
    TestPipe& operator=(const TestPipe&) = delete;
    virudi::File reader() const;         // borrowed: the pipe closes it
    bool write(std::string_view bytes);  // all of it; false once the reader has gone
    void closeWriting();

  private:
    virudi::NativeFile read_{};
    virudi::NativeFile write_{};
    bool writeOpen_ = true;
};

// A code point in UTF-8.
std::string utf8Of(char32_t cp);

// Lower-case mapping of Windows-1251 derived from the system's code page and Unicode case
// mapping (iconv and the C library, or the Windows API), independent of the product's table.
const std::array<unsigned char, 256>& referenceCp1251Lower();
// The Unicode code point of a Windows-1251 byte through the system (iconv, or the Windows
// API); 0 when the system maps it to nothing.
std::uint32_t referenceCp1251Character(unsigned char byte);

// How the system says a file (or, with `folder`, the folder it would be in) is not there:
// strerror(ENOENT) on POSIX, its own words on Windows (ERROR_FILE_NOT_FOUND,
// ERROR_PATH_NOT_FOUND), as the messages of files give them.
std::string missingWords(bool folder = false);

#if VIRUDI_TEST_ICU
// UTF-8 keys through ICU: each run of valid UTF-8 as NFD(toCasefold(NFD(run))) (a canonical
// caseless match, with full default case folding); bytes outside valid sequences come out as
// themselves, each behind a 0xFF (which valid UTF-8 never holds), so they can equal nothing
// but the same byte, and nothing combines across them.
std::string icuFold(std::string_view key);
// A key as --loose compares it, through ICU and the system's code page: its canonical
// caseless form in NFC (UTF-8) or its lower-case letters (Windows-1251), ё as е, each run of
// characters outside the general categories L*, M* and N* one space, none at the start or
// before the '|'; stray bytes stand for themselves.
std::string icuLooseFold(std::string_view key, virudi::Encoding encoding);
// Valid UTF-8 `text` in NFD, and in NFC, through ICU.
std::string icuNfd(std::string_view text);
std::string icuNfc(std::string_view text);
// The rule of `auto`, read straight from its description, over the whole text at once.
virudi::Encoding modelEncoding(std::string_view bytes);
// A base that mixes encodings, from its description, judged by every line of the text:
// each line's encoding (the key's where it has a byte >= 0x80, the line's otherwise: UTF-8
// when its valid multi-byte sequences are at least one and four times its invalid bytes,
// Windows-1251 when it has another high byte, automatic when it has none), and whether at
// least two lines are plainly of each (three high bytes at least, all in valid sequences or
// none), the fewer kind at least one in a thousand of the other.
virudi::Encoding modelLineEncoding(std::string_view line);
bool modelMixes(std::string_view bytes);
// The key of a line of such a base folded as text: a Windows-1251 one through the system's
// code page, then as UTF-8 (loosely with `loose`).
std::string modelMixedFold(std::string_view key, bool loose = false);
#endif

// The build as first designed: each later line is looked up by rereading everything
// written so far, byte by byte, with keys compared in `encoding` (decided by modelEncoding
// under Encoding::automatic). Without ICU it knows Windows-1251 only.
struct ModelResult {
    std::string output;
    std::vector<std::string> removed;
    std::uint32_t processed = 0;
    std::uint32_t kept = 0;
};
std::vector<std::string> modelLines(std::string_view bytes);
// With `loose`, keys compare as icuLooseFold() makes them (only where ICU is).
ModelResult modelBuild(std::string_view input,
                       virudi::Encoding encoding = virudi::Encoding::automatic, bool loose = false);

#if VIRUDI_TEST_ICU
// Several bases in one run: keys are shared across the bases in order, the run's first line is
// copied, and every other line (a later base's first too) is kept only when no earlier line
// of any base has its key; a known base's keys count, and nothing of it is kept or removed.
// Each base's encoding is modelEncoding's; when the bases with a byte >= 0x80 differ in it,
// every key is folded as Unicode text (Windows-1251 through the system's code page). A base
// without a line holds no key: its own new base is the one empty line an empty base gives,
// and it adds nothing to a merged one (`merged`). When the bases written (not the known ones)
// differ in encoding, the merged base and the removed lines are UTF-8, their Windows-1251
// lines converted.
struct ModelBase {
    std::string name;  // as the --why rows name it
    std::string bytes;
    bool known = false;
    // Lines of it read (a run that ended in it); its encoding is still told from every byte.
    std::size_t linesRead = SIZE_MAX;
};
struct ModelRun {
    std::vector<std::string> outputs;  // each base's new base ("" for a known one)
    std::string removed;               // every removed line, CR LF
    std::string why;                   // a row for each: FILE TAB LINE TAB KEPT_FILE TAB KEPT_LINE
    std::string counts;                // a row for each kept line: COUNT TAB LINE
    std::uint32_t processed = 0;
    std::uint32_t kept = 0;
};
// With `keepLast`, the line kept for each key is its last one among the bases written (none
// when a known base has it), decided by all their lines whatever `linesRead` says, and every
// line is looked up.
ModelRun modelRun(const std::vector<ModelBase>& bases, bool merged = false, bool keepLast = false);
#endif

#ifndef _WIN32
// Runs `work` with this process's file-size limit at `bytes` (a write past it fails with
// EFBIG, as on a full disk, instead of raising SIGXFSZ), then puts the limit back, whatever
// `work` raises.
void withFileSizeLimit(std::uint64_t bytes, const std::function<void()>& work);
// True once another process holds a lock on `path` that keeps readers out (waits up to
// five seconds for it).
bool waitUntilHeldByAnother(const std::string& path);
// Waits (up to 20 s) until the program `pid` has its signal handlers in place and has read
// everything written to `feed`, its pipe, and sleeps waiting for more: a signal sent then
// meets a program blocked in a read with every line sent before it in hand.
void waitUntilWaitingForInput(int feed, int pid);
#endif

// Runs `argv` with standard input from `stdinPath` (or the null device) and collects its
// standard output and error, its exit status and its peak memory (its own, not what this
// process held when it forked, unless whileRunning is given (POSIX)). On Windows the limits are
// not supported, the arguments go through the wide command line and the line ends of
// standard error read as "\n".
struct RunResult {
    int status = -1;  // exit code, or -1 if it did not exit normally
    std::string out;
    std::string err;
    long peakKb = 0;
};
struct Limit {
    int resource;  // RLIMIT_FSIZE, RLIMIT_AS, ...
    unsigned long long value;
};
struct RunExtras {
    // Called in this process once the program has started, before waiting for it.
    std::function<void(int pid)> whileRunning;
    // Run as the unprivileged user "nobody" when this process is root, so that permissions
    // hold (for a file of mode 000, say).
    bool withoutRoot = false;
    // Standard output goes to this file instead (then RunResult::out stays empty), emptied
    // first or, with `appendToStdout`, appended to (on Windows opened as cmd opens it).
    std::string stdoutPath;
    bool appendToStdout = false;
    // Standard error goes to this file instead (a terminal, say), emptied first; then
    // RunResult::err stays empty (POSIX).
    std::string stderrPath;
    // The file mode creation mask of the program (POSIX).
    unsigned umask = 022;
    // Started with its standard output closed (POSIX).
    bool closedStdout = false;
    // "NAME=VALUE" set in its environment, over this process's (POSIX).
    std::vector<std::string> environment;
};
RunResult run(const std::vector<std::string>& argv, const std::string& stdinPath = "",
              const std::vector<Limit>& limits = {}, const RunExtras& extras = {});

// The uid of "nobody", which the tests use to run without root.
constexpr unsigned kNobody = 65534;

// Runs `body` on the baseline vector code, then again on the AVX-512 code where this CPU has
// it, and leaves the process as it started. Failures say which way they came from.
inline void onEveryCpuPath(const std::function<void()>& body) {
    const bool atStart = virudi::cpu::avx512;
    for (const bool wide : {false, true}) {
        if (wide && !virudi::cpu::hasAvx512()) {
            break;
        }
        virudi::cpu::useAvx512(wide);
        SCOPED_TRACE(wide ? "AVX-512 code" : "baseline code");
        body();
    }
    virudi::cpu::useAvx512(atStart);
}

// Held by a test while its runs write to /dev/full (POSIX): a run locks what it writes, so
// two such tests at once, in two processes, would find it in use.
class FullDeviceTurn {
  public:
    FullDeviceTurn();
    ~FullDeviceTurn();
    FullDeviceTurn(const FullDeviceTurn&) = delete;
    FullDeviceTurn& operator=(const FullDeviceTurn&) = delete;

  private:
    int handle_;
};

}  // namespace testing_support
