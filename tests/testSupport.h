// Helpers shared by the tests: scratch directories, whole-file I/O, an independent case
// fold built from iconv, and a plain model of the build that rescans its output per line.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "encoding.h"
#include "newBase.h"

namespace testing_support {

namespace fs = std::filesystem;

class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const fs::path& path() const { return path_; }
    std::string file(std::string_view name) const { return (path_ / name).string(); }

  private:
    fs::path path_;
};

void writeFile(const std::string& path, std::string_view bytes);
std::string readFile(const std::string& path);

// A removed-line list that keeps what it is given.
struct CollectedLines final : virudi::RemovedLines {
    std::vector<std::string> lines;
    void append(std::string_view line) override { lines.emplace_back(line); }
};

// Lower-case mapping of Windows-1251 derived from iconv's code page and the C library's
// Unicode case mapping, independent of the product's table.
const std::array<unsigned char, 256>& iconvLowerTable();

// UTF-8 key folding through ICU's full default case folding, one code point at a time;
// bytes outside valid sequences come out as themselves, each behind a 0xFF (which valid
// UTF-8 never holds), so they can equal nothing but the same byte.
std::string icuFold(std::string_view key);
// The rule of `auto`, read straight from its description, over the whole text at once.
virudi::Encoding modelEncoding(std::string_view bytes);

// The build as first designed: each later line is looked up by rereading everything
// written so far, byte by byte, with keys compared in `encoding` (decided by modelEncoding
// under Encoding::automatic).
struct ModelResult {
    std::string output;
    std::vector<std::string> removed;
    std::uint32_t processed = 0;
    std::uint32_t kept = 0;
};
std::vector<std::string> modelLines(std::string_view bytes);
ModelResult modelBuild(std::string_view input,
                       virudi::Encoding encoding = virudi::Encoding::automatic);

// True once another process holds a lock on `path` that keeps readers out (waits up to
// five seconds for it).
bool waitUntilHeldByAnother(const std::string& path);

// Runs `argv` with standard input from `stdinPath` (or /dev/null) and collects its
// standard output and error, its exit status and its peak memory.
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
};
RunResult run(const std::vector<std::string>& argv, const std::string& stdinPath = "",
              const std::vector<Limit>& limits = {}, const RunExtras& extras = {});

// The uid of "nobody", which the tests use to run without root.
constexpr unsigned kNobody = 65534;

}  // namespace testing_support
