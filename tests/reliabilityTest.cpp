// Faults a user can meet, injected for real: output that leads back to the input, a full
// disk, the file-size limit, too little memory, another program holding the files, hostile
// input and awkward paths.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <thread>

#include "newBase.h"
#include "run.h"
#include "testSupport.h"

using namespace virudi;
using testing_support::kTool;
using testing_support::Limit;
using testing_support::lineCount;
using testing_support::readFile;
using testing_support::run;
using testing_support::RunExtras;
using testing_support::TempDir;
using testing_support::waitUntilWaitingForInput;
using testing_support::writeFile;

namespace {

// The words a stop by `signal` begins its message with.
std::string stoppedBy(int signal) {
    switch (signal) {
        case SIGINT:
            return "interrupted (Ctrl-C)";
        case SIGTERM:
            return "stopped by a request to end (SIGTERM)";
        case SIGHUP:
            return "stopped: its terminal was closed (SIGHUP)";
        default:
            return "?";
    }
}

// What virudi-dedup says of the keys of an ASCII base before its counts.
const std::string kAsciiNote = "Keys compared as Windows-1251 (detected).\n";

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// `count` lines with distinct keys, every third one repeated in capitals.
std::string distinctBase(int count) {
    std::string base;
    for (int i = 0; i < count; ++i) {
        base += "question number " + std::to_string(i) + "|answer\r\n";
        if (i % 3 == 0) {
            base += "QUESTION NUMBER " + std::to_string(i) + "|other\r\n";
        }
    }
    return base;
}

int openDescriptors() {
    int n = 0;
    if (DIR* d = ::opendir("/proc/self/fd")) {
        while (::readdir(d) != nullptr) {
            ++n;
        }
        ::closedir(d);
    }
    return n;
}

// The output holds only whole lines, and they are the first lines of what a full run writes.
void expectWholeLinePrefix(const std::string& written, const std::string& complete) {
    ASSERT_LE(written.size(), complete.size());
    EXPECT_EQ(written, complete.substr(0, written.size()));
    if (!written.empty()) {
        EXPECT_EQ(written.substr(written.size() - 2), "\r\n");
    }
}

// The line of the base where what a failed run wrote ends, as its message says; 0 for none.
std::size_t endLineOf(const std::string& err) {
    if (err.find("; nothing of the base was written") != std::string::npos) {
        return 0;
    }
    const std::size_t at = err.find("; what was written ends at line ");
    EXPECT_NE(at, std::string::npos) << err;
    return at == std::string::npos ? 0 : std::stoul(err.substr(at + 32));
}

// The first `count` lines of `text`, each with its LF.
std::string firstLines(const std::string& text, std::size_t count) {
    std::size_t at = 0;
    for (std::size_t i = 0; i < count && at < text.size(); ++i) {
        at = text.find('\n', at) + 1;
    }
    return text.substr(0, at);
}

std::string joinedLines(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) {
        text += line + "\r\n";
    }
    return text;
}

// Holds an exclusive lock on `path` in another process until destroyed.
class LockHolder {
  public:
    explicit LockHolder(const std::string& path) {
        pid_ = ::fork();
        if (pid_ == 0) {
            const int fd = ::open(path.c_str(), O_RDWR | O_CREAT, 0644);
            if (fd < 0 || ::flock(fd, LOCK_EX) != 0) {
                ::_exit(1);
            }
            ::pause();
            ::_exit(0);
        }
        if (!testing_support::waitUntilHeldByAnother(path)) {
            ADD_FAILURE() << "the other process did not lock " << path;
        }
    }
    ~LockHolder() {
        ::kill(pid_, SIGTERM);
        int status;
        ::waitpid(pid_, &status, 0);
    }

  private:
    pid_t pid_ = -1;
};

}  // namespace

TEST(InputIsNeverChanged, OutputsThatLeadBackToTheInput) {
    TempDir dir;
    const std::string base = dir.file("base");
    const std::string content = "a|1\r\nA|2\r\n";
    struct Case {
        const char* what;
        std::function<void()> prepare;
        std::vector<std::string> args;
    };
    const Case cases[] = {
        {"symbolic link base.out -> base",
         [&] { ASSERT_EQ(::symlink(base.c_str(), (base + ".out").c_str()), 0); },
         {kTool, base}},
        {"hard link base.out",
         [&] { ASSERT_EQ(::link(base.c_str(), (base + ".out").c_str()), 0); },
         {kTool, base}},
        {"-o naming the input", [] {}, {kTool, "-o", base, base}},
        {"-r through a link",
         [&] { ASSERT_EQ(::symlink(base.c_str(), dir.file("r").c_str()), 0); },
         {kTool, "-r", dir.file("r"), base}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ::unlink((base + ".out").c_str());
        ::unlink(dir.file("r").c_str());
        writeFile(base, content);
        c.prepare();
        const auto r = run(c.args);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("it is the input file"), std::string::npos) << r.err;
        EXPECT_EQ(readFile(base), content);
    }
}

TEST(InputIsNeverChanged, StandardInputThatIsTheOutput) {
    TempDir dir;
    const std::string base = dir.file("s.txt");
    const std::string content = "a|1\r\nA|2\r\n";
    ASSERT_EQ(::symlink(base.c_str(), dir.file("link").c_str()), 0);
    const std::vector<std::string> cases[] = {
        {kTool, "-o", base, "-"},
        {kTool, "-r", base, "-"},
        {kTool, "-o", dir.file("link"), "-"},
        {kTool, "-o", dir.file("other"), "-r", base, "-"},
    };
    for (const auto& args : cases) {
        SCOPED_TRACE(testing::PrintToString(args));
        writeFile(base, content);
        const auto r = run(args, base);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("it is the input file"), std::string::npos) << r.err;
        EXPECT_EQ(readFile(base), content);
    }
    // A pipe is no file: standard input from one still goes anywhere.
    writeFile(dir.file("copy"), content);
    EXPECT_EQ(run({kTool, "-q", "-o", base, "-"}, dir.file("copy")).status, 0);
    EXPECT_EQ(readFile(base), "a|1\r\n");
}

TEST(EarlierOutputKept, WhenTheBaseCannotBeRead) {
    TempDir dir;
    std::filesystem::permissions(dir.path(), std::filesystem::perms::all);
    const std::string base = dir.file("base");
    const std::string earlier = "last good output\r\n";
    writeFile(base, "a|1\n");
    ::chmod(base.c_str(), 0);
    for (const std::string& out : {base + ".out", dir.file("removed")}) {
        writeFile(out, earlier);
        ::chmod(out.c_str(), 0666);  // writable by whoever runs the program
    }
    RunExtras unprivileged;
    unprivileged.withoutRoot = true;
    if (run({kTool, "--version"}, "", {}, unprivileged).status != 0) {
        GTEST_SKIP() << "the unprivileged user cannot run " << kTool << " here";
    }
    const auto r = run({kTool, "-r", dir.file("removed"), base}, "", {}, unprivileged);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "virudi-dedup: cannot open '" + base + "': Permission denied\n");
    EXPECT_EQ(readFile(base + ".out"), earlier);
    EXPECT_EQ(readFile(dir.file("removed")), earlier);
}

TEST(OnlyWholeLines, InterruptedRuns) {
    // A slow writer feeds a pipe; the signal comes while the program waits for more. The
    // outputs then hold whole lines only, the first lines of what a full run of everything
    // sent would write, and the exit status tells the signal.
    ::signal(SIGPIPE, SIG_IGN);  // the writer outlives the reader
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(signal);
        TempDir dir;
        const std::string fifo = dir.file("fifo");
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
        std::string sent;
        const std::string out = dir.file("out");
        RunExtras extras;
        extras.whileRunning = [&](int pid) {
            const int feed = ::open(fifo.c_str(), O_WRONLY);
            ASSERT_GE(feed, 0);
            for (int i = 0; i < 60; ++i) {
                const std::string line = (i % 4 == 3 ? "KEY " : "key ") + std::to_string(i / 2) +
                                         "|" + std::string(static_cast<std::size_t>(i), 'x') +
                                         "\r\n";
                if (::write(feed, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
                    break;
                }
                sent += line;
                if (i == 40) {
                    ASSERT_EQ(::write(feed, "partial", 7), 7);  // a line cut short
                    // A slow start, under a sanitizer say, must not meet the signal first.
                    waitUntilWaitingForInput(feed, pid);
                    ::kill(pid, signal);
                    // The pipe stays open until the program has gone, so the signal, not
                    // the end of the input, is what stops it.
                    siginfo_t info{};
                    ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);
                    break;
                }
                ::usleep(2000);
            }
            ::close(feed);
        };
        const auto r =
            run({kTool, "-o", dir.file("out"), "-r", dir.file("removed"), "-"}, fifo, {}, extras);
        EXPECT_EQ(r.status, 128 + signal) << r.err;
        const auto complete = testing_support::modelBuild(sent);
        const std::string written = readFile(out);
        expectWholeLinePrefix(written, complete.output);
        EXPECT_EQ(written, complete.output) << "every line sent before the signal is handled";
        std::string removed;
        for (const std::string& line : complete.removed) {
            removed += line + "\r\n";
        }
        EXPECT_EQ(readFile(dir.file("removed")), removed);
        EXPECT_EQ(lineCount(r.err), 1u) << r.err;
        EXPECT_NE(r.err.find("virudi-dedup: " + stoppedBy(signal) + " after "), std::string::npos)
            << r.err;
        // Every line handled is counted, the first one too.
        EXPECT_NE(r.err.find(" after " + virudi::countText(complete.processed + 1) + " lines: "),
                  std::string::npos)
            << r.err;
        EXPECT_NE(r.err.find("'" + dir.file("out") +
                             "' holds whole lines only: the first line "
                             "and the " +
                             std::to_string(complete.kept) + " kept so far"),
                  std::string::npos)
            << r.err;
    }
}

TEST(OnlyWholeLines, FileSizeLimitInProcess) {
    TempDir dir;
    const std::string base = dir.file("base");
    writeFile(base, distinctBase(20000));
    testing_support::CollectedLines full;
    buildNewBase(base, full);
    const std::string complete = readFile(base + ".out");

    for (const std::uint64_t limit : {0, 1, 30001, 400003}) {
        SCOPED_TRACE(limit);
        const int before = openDescriptors();
        testing_support::CollectedLines removed;
        testing_support::withFileSizeLimit(
            limit, [&] { EXPECT_THROW(buildNewBase(base, removed), EInOutError); });
        const std::string written = readFile(base + ".out");
        expectWholeLinePrefix(written, complete);
        EXPECT_FALSE(baseReady);
        const std::size_t lines = lineCount(written);
        EXPECT_EQ(keptCount, lines > 0 ? lines - 1 : 0);
        EXPECT_EQ(processedCount - keptCount, removed.lines.size());
        EXPECT_EQ(openDescriptors(), before);
    }
}

TEST(OnlyWholeLines, DiskFull) {
    const testing_support::FullDeviceTurn turn;
    TempDir dir;
    const std::string base = dir.file("base");
    writeFile(base, distinctBase(1000));
    ASSERT_EQ(::symlink("/dev/full", (base + ".out").c_str()), 0);
    const int before = openDescriptors();
    testing_support::CollectedLines removed;
    try {
        buildNewBase(base, removed);
        FAIL() << "no error";
    } catch (const EInOutError& e) {
        EXPECT_EQ(e.code(), ENOSPC);
        EXPECT_EQ(e.path(), base + ".out");
    }
    EXPECT_EQ(keptCount, 0u);
    EXPECT_EQ(processedCount, removed.lines.size());
    EXPECT_EQ(openDescriptors(), before);

    const auto r = run({kTool, base});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "virudi-dedup: cannot write '" + base +
                         ".out': No space left on device; nothing of the base was written\n");
}

TEST(OnlyWholeLines, FileSizeLimitOnTheCommandLine) {
    TempDir dir;
    const std::string base = dir.file("base");
    writeFile(base, distinctBase(5000));
    ASSERT_EQ(run({kTool, "-q", "-o", dir.file("complete"), base}).status, 0);
    const std::string complete = readFile(dir.file("complete"));
    const auto r = run({kTool, base}, "", {Limit{RLIMIT_FSIZE, 10007}});
    EXPECT_EQ(r.status, 1);  // not killed by SIGXFSZ
    EXPECT_TRUE(r.err.starts_with("virudi-dedup: cannot write '" + base +
                                  ".out': File too large; what was written ends at line "))
        << r.err;
    const std::string written = readFile(base + ".out");
    EXPECT_GT(written.size(), 0u);
    expectWholeLinePrefix(written, complete);
    EXPECT_EQ(written,
              testing_support::modelBuild(firstLines(readFile(base), endLineOf(r.err))).output);
}

TEST(OnlyWholeLines, BothOutputsEndAtTheSameLine) {
    const testing_support::FullDeviceTurn turn;
    // Whichever output fails first, and whether its partner has written more or less by then,
    // the new base and the removed lines hold exactly what a run on the base's lines up to the
    // line the message names would write, and nothing of the lines after it.
    struct Case {
        const char* what;
        std::size_t keptLength;
        std::size_t removedLength;
        const char* output;   // nullptr: a file of the test's
        const char* removed;  // nullptr: a file of the test's
        unsigned long long limit;
    };
    const Case cases[] = {
        {"the new base fills up first", 200, 10, nullptr, nullptr, 100003},
        {"the removed lines fill up first", 10, 200, nullptr, nullptr, 100003},
        {"the removed lines to a full disk, the new base flushed first", 200, 10, nullptr,
         "/dev/full", 0},
        {"the removed lines to a full disk, flushed first", 10, 200, nullptr, "/dev/full", 0},
        {"the new base to a full disk", 10, 200, "/dev/full", nullptr, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        std::string text;
        for (int i = 0; i < 20000; ++i) {
            text += "q" + std::to_string(i) + "|" + std::string(c.keptLength, 'k') + "\n";
            if (i % 2 == 1) {
                text += "Q" + std::to_string(i) + "|" + std::string(c.removedLength, 'r') + "\n";
            }
        }
        const std::string base = dir.file("b");
        writeFile(base, text);
        const std::string output = c.output ? c.output : dir.file("o");
        const std::string removed = c.removed ? c.removed : dir.file("r");
        std::vector<Limit> limits;
        if (c.limit != 0) {
            limits.push_back({RLIMIT_FSIZE, c.limit});
        }
        const auto r = run({kTool, "-o", output, "-r", removed, base}, "", limits);
        EXPECT_EQ(r.status, 1) << r.err;
        const auto model = testing_support::modelBuild(firstLines(text, endLineOf(r.err)));
        if (!c.output) {
            EXPECT_EQ(readFile(output), model.output);
        }
        if (!c.removed) {
            EXPECT_EQ(readFile(removed), joinedLines(model.removed));
        }
        EXPECT_LT(endLineOf(r.err), lineCount(text));
    }
}

#if VIRUDI_TEST_ICU
TEST(OnlyWholeLines, SeveralBasesEndAtTheLineTheMessageNames) {
    // A file of the second base's run fills up: the first base's new base is whole, and the
    // second's, the removed lines and the --why rows hold what a run on the bases up to the
    // line the message names would write, whichever of them filled up.
    struct Case {
        const char* what;
        std::size_t keptLength;  // of the second base's kept lines
        bool removedFile;
    };
    for (const Case& c : {
             // Long kept lines: the new base fills up while the rows of the lines after its
             // end would still fit under the limit.
             Case{"the new base fills up", 200, true},
             Case{"the new base fills up, no -r", 200, false},
             // Short ones: the --why rows, each naming two files in full, fill up first.
             Case{"the --why rows fill up", 10, true},
             Case{"the --why rows fill up, no -r", 10, false},
         }) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        std::string first;
        std::string second;
        for (int i = 0; i < 3000; ++i) {
            first += "q" + std::to_string(i) + "|a\n";
            second += "Q" + std::to_string(i * 2) + "|b\n";
            second += "n" + std::to_string(i) + "|" + std::string(c.keptLength, 'b') + "\n";
        }
        // Long names, so that the rows outgrow the limit however short the folder's name.
        const std::string a = dir.file("the first of the two bases");
        const std::string b = dir.file("the second of the two bases");
        writeFile(a, first);
        writeFile(b, second);
        std::vector<std::string> args{kTool, "-w", dir.file("w"), a, b};
        if (c.removedFile) {
            args.insert(args.begin() + 1, {"-r", dir.file("r")});
        }
        const auto r = run(args, "", {Limit{RLIMIT_FSIZE, 100003}});
        EXPECT_EQ(r.status, 1) << r.err;
        const std::string said = "; what was written ends at line ";
        const std::size_t at = r.err.find(said);
        ASSERT_NE(at, std::string::npos) << r.err;
        EXPECT_NE(r.err.find(" of '" + b + "'", at), std::string::npos) << r.err;
        const std::size_t end = std::stoul(r.err.substr(at + said.size()));
        EXPECT_GT(end, 0u);
        EXPECT_LT(end, lineCount(second));
        const auto model = testing_support::modelRun({{a, first}, {b, firstLines(second, end)}});
        EXPECT_EQ(readFile(a + ".out"), model.outputs[0]);
        EXPECT_EQ(readFile(b + ".out"), model.outputs[1]);
        if (c.removedFile) {
            EXPECT_EQ(readFile(dir.file("r")), model.removed);
        }
        EXPECT_EQ(readFile(dir.file("w")), model.why);
    }
}
#endif

TEST(ClearFailure, OutOfMemoryOnTheCommandLine) {
    if (kSanitized) {
        GTEST_SKIP() << "the sanitizers reserve more address space than the limit";
    }
    TempDir dir;
    const std::string base = dir.file("base");
    std::string text;
    for (int i = 0; i < 3000000; ++i) {
        text += "a rather long question that differs only at its end, number " + std::to_string(i) +
                "|x\n";
    }
    writeFile(base, text);
    const auto r = run({kTool, base}, "", {Limit{RLIMIT_AS, 160ull << 20}});
    EXPECT_EQ(r.status, 1);
    // The message says what the new base holds, as after a stop.
    const std::string out = readFile(base + ".out");
    const auto lines = std::count(out.begin(), out.end(), '\n');
    ASSERT_GT(lines, 0);
    EXPECT_EQ(r.err, "virudi-dedup: cannot build '" + base + ".out': Cannot allocate memory; '" +
                         base + ".out' holds whole lines only: the first line and the " +
                         std::to_string(lines - 1) + " kept so far\n");
    // Every line is new, so a full run would write them all, each with CR LF.
    std::string complete;
    complete.reserve(text.size() + 3000000);
    for (char c : text) {
        if (c == '\n') {
            complete += '\r';
        }
        complete += c;
    }
    expectWholeLinePrefix(readFile(base + ".out"), complete);
}

TEST(ClearFailure, NoDescriptorLeftOpen) {
    TempDir dir;
    writeFile(dir.file("base"), "a|1\n");
    ::mkdir(dir.file("base.out").c_str(), 0755);
    ::mkdir(dir.file("d").c_str(), 0755);
    const int before = openDescriptors();
    testing_support::CollectedLines removed;
    for (const std::string& input : {dir.file("base"), dir.file("missing"), dir.file("d")}) {
        EXPECT_THROW(buildNewBase(input, removed), EInOutError) << input;
        EXPECT_THROW(findKey(input + "/x", "k|"), EInOutError);
    }
    EXPECT_EQ(openDescriptors(), before);
}

TEST(TwoRuns, AnotherProgramHoldingTheOutputOrInput) {
    TempDir dir;
    const std::string base = dir.file("base");
    writeFile(base, "a|1\nA|2\n");
    {
        writeFile(base + ".out", "theirs\r\n");
        LockHolder other(base + ".out");
        const auto r = run({kTool, base});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "virudi-dedup: cannot create '" + base +
                             ".out': it is in use by another program\n");
        EXPECT_EQ(readFile(base + ".out"), "theirs\r\n");  // not truncated
    }
    {
        // A base held by another program costs no earlier output.
        writeFile(base + ".out", "last good output\r\n");
        LockHolder writer(base);
        const auto r = run({kTool, base});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "virudi-dedup: cannot open '" + base +
                             "': it is being written by another program\n");
        EXPECT_EQ(readFile(base + ".out"), "last good output\r\n");
    }
    EXPECT_EQ(run({kTool, "-q", base}).status, 0);  // free again
    EXPECT_EQ(readFile(base + ".out"), "a|1\r\n");
}

TEST(TwoRuns, OneOfOursWritingBlocksTheSecond) {
    // The first run reads its base from a pipe that stays open, so it is still writing the
    // output when the second starts on a base with the same output.
    TempDir dir;
    const std::string fifo = dir.file("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string out = dir.file("b.out");
    testing_support::RunResult first;
    std::thread firstRun([&] { first = run({kTool, "-o", out, "-"}, fifo); });
    const int feed = ::open(fifo.c_str(), O_WRONLY);
    ASSERT_GE(feed, 0);
    // More than the 4 KiB a run reads before it opens its outputs.
    const std::string firstLine = "k|" + std::string(4100, '1');
    ASSERT_EQ(::write(feed, (firstLine + "\n").data(), firstLine.size() + 1),
              static_cast<ssize_t>(firstLine.size() + 1));
    EXPECT_TRUE(testing_support::waitUntilHeldByAnother(out));  // the first run is writing
    writeFile(dir.file("b"), "other|1\n");
    const auto second = run({kTool, dir.file("b")});
    EXPECT_EQ(second.status, 1);
    EXPECT_NE(second.err.find("in use by another program"), std::string::npos) << second.err;
    ASSERT_EQ(::write(feed, "K|2\nz|3\n", 8), 8);
    ::close(feed);
    firstRun.join();
    EXPECT_EQ(first.status, 0) << first.err;
    EXPECT_EQ(readFile(out), firstLine + "\r\nz|3\r\n");
}

TEST(BadInputIsData, OddBases) {
    using namespace std::string_literals;
    std::string allBytes;
    std::mt19937 rng(5);
    for (int round = 0; round < 64; ++round) {
        for (int b = 0; b < 256; ++b) {
            allBytes.push_back(static_cast<char>(b));
        }
    }
    std::shuffle(allBytes.begin(), allBytes.end(), rng);
    const std::string hugeLine(100u << 20, 'x');
    struct Case {
        const char* what;
        std::string input;
    };
    const Case cases[] = {
        {"only a bar", "|"},
        {"only bars", "|\n|\n|"},
        {"only Ctrl-Z", "\x1A"},
        {"bytes 0 to 255 in any order", allBytes},
        {"a 100 MB line twice", "h\n" + hugeLine + "|a\n" + hugeLine + "|b\n"},
    };
    TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string base = dir.file("base");
        writeFile(base, c.input);
        testing_support::CollectedLines removed;
        buildNewBase(base, removed);
        if (c.input.size() < (1u << 20)) {
            const auto expected = testing_support::modelBuild(c.input);
            EXPECT_EQ(readFile(base + ".out"), expected.output);
            EXPECT_EQ(removed.lines, expected.removed);
        } else {
            EXPECT_EQ(readFile(base + ".out"), "h\r\n" + hugeLine + "|a\r\n");
            ASSERT_EQ(removed.lines.size(), 1u);
            EXPECT_EQ(removed.lines[0], hugeLine + "|b");
        }
    }
}

TEST(BadInputIsData, MemoryFollowsTheDistinctKeys) {
    TempDir dir;
    const std::string same = dir.file("same");
    const std::string distinct = dir.file("distinct");
    {
        std::string text;
        text.reserve(60u << 20);
        for (int i = 0; i < 10000000; ++i) {
            text += (i % 2) ? "Key|\n" : "kEY|\n";
        }
        writeFile(same, text);
        text.clear();
        for (int i = 0; i < 5000000; ++i) {
            text += std::to_string(i * 7919LL) + "|\n";
        }
        writeFile(distinct, text);
    }
    const auto r1 = run({kTool, same});
    EXPECT_EQ(r1.status, 0) << r1.err;
    EXPECT_EQ(r1.err,
              kAsciiNote + "9999999 strings are processed, 9999999 string(s) is(are) deleted.\n");
    EXPECT_EQ(readFile(same + ".out"), "kEY|\r\n");
    const auto r2 = run({kTool, distinct});
    EXPECT_EQ(r2.status, 0) << r2.err;
    EXPECT_EQ(r2.err, kAsciiNote + "4999999 strings are processed, 0 string(s) is(are) deleted.\n");
    if (!kSanitized) {
        // 10 million lines of one key need no more than a few buffers; 5 million distinct
        // keys of 10 bytes need their index, not a copy of the base.
        EXPECT_LT(r1.peakKb, 32 * 1024);
        EXPECT_LT(r2.peakKb, 200 * 1024);
    }
}

TEST(BadInputIsData, PastTheBudgetMemoryStaysNearIt) {
    // Past a budget the run keeps near it whatever the keys: 300,000 keys and then 5 million
    // copies of one (a table per partition made for its records would take a slot for each
    // copy), and 8 million distinct keys through a pipe, whose size is not known when the
    // keys go to disk (too few partitions, unless one too large is split again). The
    // outputs are those of the run in memory.
    if (kSanitized) {
        GTEST_SKIP() << "the sanitizers' own memory is not the run's";
    }
    TempDir dir;
    const std::string popular = dir.file("popular");
    const std::string distinct = dir.file("distinct");
    {
        std::string text;
        for (int i = 0; i < 300000; ++i) {
            text += "q" + std::to_string(i) + "|a\n";
        }
        for (int i = 0; i < 5000000; ++i) {
            text += "popular|x\n";
        }
        writeFile(popular, text);
        text.clear();
        for (int i = 0; i < 8000000; ++i) {
            text += std::to_string(i * 7919LL) + "|\n";
        }
        writeFile(distinct, text);
    }
    const std::string fifo = dir.file("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    struct Case {
        const char* what;
        std::string base;
        bool piped;
        const char* budget;
        long budgetKb;
    };
    const Case cases[] = {
        {"a popular key", popular, false, "8M", 8 << 10},
        {"distinct keys through a pipe", distinct, true, "4M", 4 << 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(run({kTool, "-q", "-o", dir.file("memory.out"), c.base}).status, 0);
        std::thread writer;
        if (c.piped) {
            writer = std::thread([&] { writeFile(fifo, readFile(c.base)); });
        }
        const auto r =
            run({kTool, "-q", "-m", c.budget, "-o", dir.file("budget.out"), c.piped ? "-" : c.base},
                c.piped ? fifo : "");
        if (writer.joinable()) {
            writer.join();
        }
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(readFile(dir.file("budget.out")) == readFile(dir.file("memory.out")));
        // The budget, and what any run takes besides (its buffers, the program itself).
        EXPECT_LT(r.peakKb, c.budgetKb + 12 * 1024);
    }
}

TEST(BadInputIsData, PastTheBudgetFewDescriptorsAndAFullDiskAreMetAtOnce) {
    // With few descriptors to be had, the keys take fewer partitions: the outputs are those
    // of the run in memory. A new base that cannot be written fails as the keys go to disk,
    // before the rest of the base is read (from a pipe that holds back its rest until the
    // run has ended: a run that went on reading would wait for it).
    TempDir dir;
    const std::string base = dir.file("base");
    std::string text;
    for (int i = 0; i < 200000; ++i) {
        text += "question " + std::to_string(i * 7919 % 150000) + "|" + std::to_string(i) + "\n";
    }
    writeFile(base, text);
    ASSERT_EQ(run({kTool, "-q", "-o", dir.file("memory.out"), base}).status, 0);
    const auto few = run({kTool, "-q", "-m", "64K", "-o", dir.file("budget.out"), base}, "",
                         {Limit{RLIMIT_NOFILE, 60}});
    EXPECT_EQ(few.status, 0) << few.err;
    EXPECT_TRUE(readFile(dir.file("budget.out")) == readFile(dir.file("memory.out")));

    const testing_support::FullDeviceTurn turn;
    const std::string fifo = dir.file("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::size_t half = text.find('\n', text.size() / 2) + 1;
    bool endedBeforeTheRest = false;
    testing_support::RunExtras extras;
    extras.whileRunning = [&](int) {
        const int into = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(into, 0);
        // The run may end before it has read all of it: its end is no signal here.
        struct sigaction ignore {};
        struct sigaction before {};
        ignore.sa_handler = SIG_IGN;
        ::sigaction(SIGPIPE, &ignore, &before);
        (void)!::write(into, text.data(), half);
        // Until the run has ended, which closes the pipe's reading end (the write end then
        // reports an error), or long past any run's end.
        pollfd end{into, 0, 0};
        endedBeforeTheRest = ::poll(&end, 1, 60000) == 1 && (end.revents & POLLERR) != 0;
        (void)!::write(into, text.data() + half, text.size() - half);
        ::close(into);
        ::sigaction(SIGPIPE, &before, nullptr);
    };
    const auto full = run({kTool, "-q", "-m", "64K", "-o", "/dev/full", "-"}, fifo, {}, extras);
    EXPECT_EQ(full.status, 1);
    EXPECT_TRUE(
        full.err.starts_with("virudi-dedup: cannot write '/dev/full': No space left on "
                             "device"))
        << full.err;
    EXPECT_TRUE(endedBeforeTheRest) << "the run read on past the failed write";
}

TEST(Paths, UsedAsGiven) {
    TempDir dir;
    for (const std::string name : {"with space", "quo\"te's", "-dash", "\xD0\x9F\xD1\x80\xD0\xB8",
                                   "new\nline", "$(echo x);`id`"}) {
        SCOPED_TRACE(name);
        const std::string base = dir.file(name);
        writeFile(base, "q|1\nQ|2\n");
        const auto r = run({kTool, "-q", "-r", base + ".removed", "--", base});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(readFile(base + ".out"), "q|1\r\n");
        EXPECT_EQ(readFile(base + ".removed"), "Q|2\r\n");
    }
    const auto leadingDash = run({kTool, "-q", "--", "-dash"});  // relative, still a file name
    EXPECT_EQ(leadingDash.status, 1);
    EXPECT_NE(leadingDash.err.find("'-dash'"), std::string::npos);
}

TEST(BadInputIsData, LongLinesAreNotHeldManyAtATime) {
    TempDir dir;
    const std::string base = dir.file("long");
    {
        std::string text;
        const std::string data(4u << 20, 'd');
        for (int i = 0; i < 40; ++i) {
            text += "k" + std::to_string(i % 30) + "|" + data + "\n";
        }
        writeFile(base, text);
    }
    const auto r = run({kTool, base});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, kAsciiNote + "39 strings are processed, 10 string(s) is(are) deleted.\n");
    if (!kSanitized) {
        EXPECT_LT(r.peakKb, 64 * 1024);  // a few of the 4 MB lines at a time, not all
    }
}

TEST(OnlyWholeLines, AReadErrorAfterSomeLines) {
    // A socket with a receive timeout: its first lines arrive, then a read fails (EAGAIN)
    // while the lines read ahead are still waiting to be handled.
    int ends[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
    const struct timeval wait = {0, 200000};
    ASSERT_EQ(::setsockopt(ends[1], SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait), 0);
    const std::string sent = "h\nk|1\nK|2\nz|3\nunfinished";
    ASSERT_EQ(::write(ends[0], sent.data(), sent.size()), static_cast<ssize_t>(sent.size()));
    TempDir dir;
    testing_support::CollectedLines removed;
    try {
        LineReader in(File::borrow(ends[1], "socket"));
        buildNewBase(in, BaseEnd::path(dir.file("out")), removed);
        ADD_FAILURE() << "no error";
    } catch (const EInOutError& e) {
        EXPECT_EQ(e.path(), "socket");
        EXPECT_EQ(e.code(), EAGAIN);
    }
    ::close(ends[0]);
    ::close(ends[1]);
    EXPECT_EQ(readFile(dir.file("out")), "h\r\nk|1\r\nz|3\r\n");
    EXPECT_EQ(removed.lines, std::vector<std::string>{"K|2"});
    EXPECT_EQ(processedCount, 3u);
    EXPECT_EQ(keptCount, 2u);
    EXPECT_FALSE(baseReady);
}

TEST(OutputsCheckedFirst, ARefusedOutputEmptiesNothing) {
    // Every output is opened and checked, against the input and against the other output by
    // what file it is (not how it is spelt), before either is emptied: a refusal leaves each
    // earlier output as it was.
    TempDir dir;
    const std::string base = dir.file("base.txt");
    const std::string out = base + ".out";
    const std::string removed = dir.file("r.txt");
    const std::string other = dir.file("o.txt");
    writeFile(base, testing_support::kBase);
    testing_support::makeDirectory(dir.file("folder"));
    writeFile(out, "old\n");
    ASSERT_EQ(::symlink(out.c_str(), dir.file("link").c_str()), 0);
    ASSERT_EQ(::link(out.c_str(), dir.file("hard").c_str()), 0);
    const std::string sameFile =
        "virudi-dedup: the new base and the removed lines cannot go to the same file\n";
    struct Case {
        const char* what;
        std::vector<std::string> args;
        int status;
        std::string err;  // what standard error starts with
    };
    const Case cases[] = {
        {"-o is the input",
         {kTool, "-o", base, "-r", removed, base},
         1,
         "virudi-dedup: cannot create '" + base + "': it is the input file\n"},
        {"-o is a folder",
         {kTool, "-o", dir.file("folder"), "-r", removed, base},
         1,
         "virudi-dedup: cannot create '" + dir.file("folder") + "': Is a directory\n"},
        {"-o in a missing folder",
         {kTool, "-o", dir.file("none/o"), "-r", removed, base},
         1,
         "virudi-dedup: cannot create '" + dir.file("none/o") + "': No such file or directory\n"},
        {"-r as ./BASE.out", {kTool, "-r", dir.file("./base.txt.out"), base}, 2, sameFile},
        {"-r through a link to BASE.out", {kTool, "-r", dir.file("link"), base}, 2, sameFile},
        {"-r a hard link of BASE.out", {kTool, "-r", dir.file("hard"), base}, 2, sameFile},
        {"-o and -r named two ways",
         {kTool, "-o", other, "-r", dir.file("./o.txt"), base},
         2,
         sameFile},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        writeFile(removed, "keep\n");
        writeFile(other, "other\n");
        const auto r = run(c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_TRUE(r.err.starts_with(c.err)) << r.err;
        EXPECT_EQ(readFile(removed), "keep\n");
        EXPECT_EQ(readFile(out), "old\n");
        EXPECT_EQ(readFile(other), "other\n");
        EXPECT_EQ(readFile(base), testing_support::kBase);
    }
    // The other output as standard output, which is the same file.
    for (const auto& args : std::vector<std::vector<std::string>>{
             {kTool, "-o", other, "-r", "-", base}, {kTool, "-o", "-", "-r", other, base}}) {
        SCOPED_TRACE(testing::PrintToString(args));
        writeFile(other, "other\n");
        RunExtras extras;
        extras.stdoutPath = other;
        extras.appendToStdout = true;
        const auto r = run(args, "", {}, extras);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err.substr(0, sameFile.size()), sameFile);
        EXPECT_EQ(readFile(other), "other\n");
    }
    // A -r file the refused run would have made is not left behind.
    const auto r = run({kTool, "-o", base, "-r", dir.file("new.txt"), base});
    EXPECT_EQ(r.status, 1);
    EXPECT_FALSE(std::filesystem::exists(dir.file("new.txt")));
}

TEST(OutputsCheckedFirst, StandardOutputThatIsTheInput) {
    // `virudi-dedup -o - BASE >> BASE` would read what it writes: refused before reading, and
    // the base is left as it was.
    TempDir dir;
    const std::string base = dir.file("b");
    for (const auto& args : std::vector<std::vector<std::string>>{
             {kTool, "-o", "-", base},
             {kTool, "-r", "-", "-o", dir.file("o"), base},
         }) {
        SCOPED_TRACE(testing::PrintToString(args));
        writeFile(base, testing_support::kBase);
        RunExtras extras;
        extras.stdoutPath = base;
        extras.appendToStdout = true;
        const auto r = run(args, "", {}, extras);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "virudi-dedup: cannot write 'standard output': it is the input file\n");
        EXPECT_EQ(readFile(base), testing_support::kBase);
    }
}

TEST(OutputsCheckedFirst, NewOutputsTakeTheBasesPermissions) {
    // As cp makes a copy: a new output gets the base's permission bits less the umask; an
    // output that was there keeps its own.
    struct Case {
        unsigned baseMode;
        unsigned umask;
        unsigned expected;
    };
    const Case cases[] = {{0600, 022, 0600}, {0640, 027, 0640}, {0666, 022, 0644}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::oct << c.baseMode << " " << c.umask);
        TempDir dir;
        const std::string base = dir.file("b");
        writeFile(base, testing_support::kBase);
        ASSERT_EQ(::chmod(base.c_str(), c.baseMode), 0);
        RunExtras extras;
        extras.umask = c.umask;
        ASSERT_EQ(run({kTool, "-q", "-r", dir.file("r"), base}, "", {}, extras).status, 0);
        const auto mode = [](const std::string& path) {
            struct stat st {};
            ::stat(path.c_str(), &st);
            return static_cast<unsigned>(st.st_mode & 0777);
        };
        EXPECT_EQ(mode(base + ".out"), c.expected);
        EXPECT_EQ(mode(dir.file("r")), c.expected);
        ASSERT_EQ(::chmod((base + ".out").c_str(), 0604), 0);
        ASSERT_EQ(run({kTool, "-q", base}, "", {}, extras).status, 0);
        EXPECT_EQ(mode(base + ".out"), 0604u);
    }
}

TEST(OnlyWholeLines, StandardOutputInARegularFile) {
    // -o - into a file that fills up: cut back to whole lines from where it stood when the
    // run began, as an output file of its own is.
    TempDir dir;
    const std::string base = dir.file("base");
    writeFile(base, distinctBase(5000));
    ASSERT_EQ(run({kTool, "-q", "-o", dir.file("complete"), base}).status, 0);
    const std::string complete = readFile(dir.file("complete"));
    const std::string sink = dir.file("sink");
    writeFile(sink, "before\n");
    RunExtras extras;
    extras.stdoutPath = sink;
    extras.appendToStdout = true;
    const auto r = run({kTool, "-o", "-", base}, "", {Limit{RLIMIT_FSIZE, 10007}}, extras);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(
        r.err.starts_with("virudi-dedup: cannot write 'standard output': File too large; "
                          "what was written ends at line "))
        << r.err;
    const std::string written = readFile(sink);
    ASSERT_TRUE(written.starts_with("before\n"));
    EXPECT_GT(written.size(), 7u);
    expectWholeLinePrefix(written.substr(7), complete);
}

// Whether the process `pid` ends within `ms` milliseconds; killed (and false) if it does not.
bool endsWithin(int pid, int ms) {
    for (int waited = 0; waited < ms; waited += 10) {
        siginfo_t info{};
        if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT | WNOHANG) == 0 &&
            info.si_pid == pid) {
            return true;
        }
        ::usleep(10000);
    }
    ::kill(pid, SIGKILL);
    return false;
}

// Waits (up to 20 s) until the process `pid` sleeps, its signal handlers in place.
void waitUntilAsleep(int pid) {
    for (int wait = 0; wait < 2000; ++wait) {
        const std::string status = readFile("/proc/" + std::to_string(pid) + "/status");
        const std::size_t caught = status.find("SigCgt:");
        const bool handlers =
            caught != std::string::npos &&
            (std::stoull(status.substr(caught + 7), nullptr, 16) & (1ull << (SIGINT - 1))) != 0;
        if (handlers && status.find("State:\tS") != std::string::npos) {
            return;
        }
        ::usleep(10000);
    }
}

TEST(ClearFailure, ADanglingLinkAsTheOutputIsSaidToBeOne) {
    // Refused rather than followed: a new file would appear where the link points.
    TempDir dir;
    writeFile(dir.file("b"), testing_support::kBase);
    ASSERT_EQ(::symlink("newfile", dir.file("b.out").c_str()), 0);
    const auto r = run({kTool, dir.file("b")});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "virudi-dedup: cannot create '" + dir.file("b.out") +
                         "': it is a symbolic link to a file that does not exist\n");
    EXPECT_FALSE(std::filesystem::exists(dir.file("newfile")));
}

TEST(ClearFailure, StandardOutputClosed) {
    // The base would take the closed descriptor: the run says what is wrong instead of
    // calling standard output the input; without -o - a closed standard output harms nothing.
    TempDir dir;
    writeFile(dir.file("b"), testing_support::kBase);
    RunExtras closed;
    closed.closedStdout = true;
    for (const auto& args : std::vector<std::vector<std::string>>{
             {kTool, dir.file("b"), "-o", "-"}, {kTool, "-r", "-", dir.file("b")}}) {
        const auto r = run(args, "", {}, closed);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "virudi-dedup: cannot write 'standard output': it is closed\n");
        EXPECT_EQ(readFile(dir.file("b")), testing_support::kBase);
    }
    const auto r = run({kTool, "-q", dir.file("b")}, "", {}, closed);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(readFile(dir.file("b.out")), testing_support::kKept);
}

TEST(NothingWaitsForEver, AnOutputThatIsNoRegularFileIsRefusedAtOnce) {
    // A FIFO (with or without a reader), a socket or a terminal as the output: refused before
    // anything is written, without blocking; the null device is still a place to write to.
    TempDir dir;
    writeFile(dir.file("b"), testing_support::kBase);
    ASSERT_EQ(::mkfifo(dir.file("b.out").c_str(), 0600), 0);
    const auto noReader = run({kTool, dir.file("b")});
    EXPECT_EQ(noReader.status, 1);
    EXPECT_EQ(noReader.err,
              "virudi-dedup: cannot create '" + dir.file("b.out") + "': not a regular file\n");
    const int reader = ::open(dir.file("b.out").c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    const auto withReader = run({kTool, "-r", dir.file("removed"), dir.file("b")});
    ::close(reader);
    EXPECT_EQ(withReader.status, 1);
    EXPECT_NE(withReader.err.find("not a regular file"), std::string::npos) << withReader.err;
    EXPECT_FALSE(std::filesystem::exists(dir.file("removed"))) << "nothing is left behind";
    const auto terminal = run({kTool, "-o", "/dev/tty", dir.file("b")});
    EXPECT_EQ(terminal.status, 1) << terminal.err;
    const auto nothing = run({kTool, "-o", "/dev/null", "-r", "-", dir.file("b")});
    EXPECT_EQ(nothing.status, 0) << nothing.err;
    EXPECT_EQ(nothing.out, testing_support::kRemoved);
}

TEST(NothingWaitsForEver, ASignalEndsARunBlockedOnAPipe) {
    // A FIFO base that no program writes (blocked in open), and a new base going to a pipe
    // that nobody reads (blocked in write): SIGINT, SIGTERM and SIGHUP end the run at once.
    ::signal(SIGPIPE, SIG_IGN);
    TempDir dir;
    std::string big;
    for (int i = 0; i < 200000; ++i) {
        big += "question " + std::to_string(i) + "|answer\n";
    }
    writeFile(dir.file("big"), big);
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(signal);
        const std::string fifo = dir.file("fifo" + std::to_string(signal));
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
        bool ended = false;
        RunExtras blockedOpen;
        blockedOpen.whileRunning = [&](int pid) {
            waitUntilAsleep(pid);
            ::kill(pid, signal);
            ended = endsWithin(pid, 10000);
        };
        const auto open = run({kTool, fifo}, "", {}, blockedOpen);
        EXPECT_TRUE(ended) << "blocked in open";
        EXPECT_EQ(open.status, 128 + signal) << open.err;
        EXPECT_NE(open.err.find("before anything was written"), std::string::npos) << open.err;
        EXPECT_FALSE(std::filesystem::exists(fifo + ".out"));

        const std::string stalled = dir.file("stalled" + std::to_string(signal));
        ASSERT_EQ(::mkfifo(stalled.c_str(), 0600), 0);
        RunExtras blockedWrite;
        blockedWrite.stdoutPath = stalled;
        int reader = -1;
        blockedWrite.whileRunning = [&](int pid) {
            // The program's standard output opens once this reader is there; it never reads.
            reader = ::open(stalled.c_str(), O_RDONLY | O_NONBLOCK);
            waitUntilAsleep(pid);
            ::kill(pid, signal);
            ended = endsWithin(pid, 10000);
        };
        ended = false;
        const auto write = run({kTool, "-o", "-", dir.file("big")}, "", {}, blockedWrite);
        ::close(reader);
        EXPECT_TRUE(ended) << "blocked in write";
        EXPECT_EQ(write.status, 128 + signal) << write.err;
        EXPECT_NE(write.err.find("virudi-dedup: " + stoppedBy(signal)), std::string::npos)
            << write.err;
    }
}

TEST(OnlyWholeLines, AStopWhileAutoDecidesHandlesTheLinesReceived) {
    // Ctrl-C on a pipe whose lines wait for `auto` to decide (a non-ASCII byte has come and
    // the window is not full): they are decided on as at the end of the text and handled.
    ::signal(SIGPIPE, SIG_IGN);
    TempDir dir;
    const std::string fifo = dir.file("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string out = dir.file("p.out");
    RunExtras extras;
    extras.whileRunning = [&](int pid) {
        const int feed = ::open(fifo.c_str(), O_WRONLY);
        ASSERT_GE(feed, 0);
        const std::string sent = "abc|1\nABC|2\nxyz|3\n\xD1\x91\xD0\xB6|4\n";
        ASSERT_EQ(::write(feed, sent.data(), sent.size()), static_cast<ssize_t>(sent.size()));
        waitUntilWaitingForInput(feed, pid);
        ::kill(pid, SIGINT);
        siginfo_t info{};
        ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);
        ::close(feed);
    };
    const auto r = run({kTool, "-o", out, "-"}, fifo, {}, extras);
    EXPECT_EQ(r.status, 130) << r.err;
    EXPECT_EQ(readFile(out), "abc|1\r\nxyz|3\r\n\xD1\x91\xD0\xB6|4\r\n");
    EXPECT_NE(r.err.find(" after 4 lines: '" + out +
                         "' holds whole lines only: the first line and the 2 kept so far"),
              std::string::npos)
        << r.err;
}

// What a terminal shows once `drawn` has gone to it: a carriage return goes back to the
// start of the line, a line feed to the next, and spaces at the ends of lines do not show.
std::string screenOf(const std::string& drawn) {
    std::vector<std::string> rows(1);
    std::size_t column = 0;
    for (const char c : drawn) {
        if (c == '\r') {
            column = 0;
        } else if (c == '\n') {
            rows.emplace_back();
            column = 0;
        } else {
            std::string& row = rows.back();
            row.resize(std::max(row.size(), column + 1), ' ');
            row[column++] = c;
        }
    }
    std::string screen;
    for (std::string& row : rows) {
        row.erase(row.find_last_not_of(' ') + 1);
        screen += row + '\n';
    }
    return screen.substr(0, screen.size() - 1);
}

TEST(ProgressOnATerminal, DrawnOnlyWhereItShouldBeAndErased) {
    // virudi-dedup reads a pipe that is fed three lines, then nothing for longer than the
    // progress line waits, then the last line; standard error is a pseudo-terminal or a file.
    ::signal(SIGPIPE, SIG_IGN);
    struct Case {
        std::vector<std::string> options;
        bool errOnTerminal;
        bool outOnTerminal;  // -o - to the same terminal
        bool drawn;
        unsigned short columns = 0;  // the terminal's width, when set
    };
    const Case cases[] = {
        {{}, true, false, true},      {{"--no-progress"}, true, false, false},
        {{"-q"}, true, false, false}, {{"-q", "--progress"}, true, false, true},
        {{}, true, true, false},  // the new base goes to the terminal: it is left alone
        {{}, false, false, false},    {{"--progress"}, false, false, true},
        {{}, true, false, true, 30},  // narrow: the line fits, and is redrawn without wrapping
    };
    // More than the 4 KiB read before the build begins, so that it begins with the first write.
    const std::string first = "q0|" + std::string(4100, 'x') + "\r\nq1|a\r\nq2|b\r\nQ1|c\r\n";
    const std::string last = "q2|d\r\n";
    TempDir dir;
    writeFile(dir.file("whole"), first + last);
    const std::string summary = run({kTool, "-o", dir.file("plain"), "-"}, dir.file("whole")).err;
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.options) + (c.errOnTerminal ? " terminal" : " file"));
        const std::string out = c.outOnTerminal ? "-" : dir.file("out");
        std::filesystem::remove(dir.file("out"));
        const std::string fifo = dir.file("fifo");
        std::filesystem::remove(fifo);
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
        // The program opens the terminal by its name; this side only reads what it shows, to
        // the end once the program has gone.
        int terminal = -1;
        int terminalSide = -1;
        struct winsize size {};
        size.ws_row = 24;
        size.ws_col = c.columns;
        ASSERT_EQ(
            ::openpty(&terminal, &terminalSide, nullptr, nullptr, c.columns != 0 ? &size : nullptr),
            0);
        const std::string terminalName = ::ttyname(terminalSide);
        ::close(terminalSide);
        // What the terminal or the file has shown so far; the terminal's side is read as it
        // comes, since reading it is the only way to see it.
        std::string drawn;
        const auto shown = [&]() -> const std::string& {
            if (!c.errOnTerminal) {
                drawn = readFile(dir.file("err"));
                return drawn;
            }
            char chunk[4096];
            for (pollfd ready{terminal, POLLIN, 0}; ::poll(&ready, 1, 0) == 1;) {
                const ssize_t n = ::read(terminal, chunk, sizeof chunk);
                if (n <= 0) {
                    break;
                }
                drawn.append(chunk, static_cast<std::size_t>(n));
            }
            return drawn;
        };
        const auto hasLine = [](const std::string& text) {
            return text.find(" lines") != std::string::npos;
        };
        RunExtras extras;
        extras.stderrPath = c.errOnTerminal ? terminalName : dir.file("err");
        if (c.outOnTerminal) {
            extras.stdoutPath = terminalName;
        }
        extras.whileRunning = [&](int) {
            const int feed = ::open(fifo.c_str(), O_WRONLY);
            ASSERT_GE(feed, 0);
            ASSERT_EQ(::write(feed, first.data(), first.size()),
                      static_cast<ssize_t>(first.size()));
            // Once the output is there, the build (and the progress line's clock) has begun.
            for (int wait = 0; wait < 1000 && !c.outOnTerminal && !std::filesystem::exists(out);
                 ++wait) {
                ::usleep(10000);
            }
            if (c.drawn) {  // until the line is there, whatever the machine's load
                for (int wait = 0; wait < 2000 && !hasLine(shown()); ++wait) {
                    ::usleep(10000);
                }
            } else {  // a line that must not come has no event to wait on: past its delay
                std::this_thread::sleep_for(std::chrono::milliseconds(kSanitized ? 2500 : 1500));
            }
            ASSERT_EQ(::write(feed, last.data(), last.size()), static_cast<ssize_t>(last.size()));
            ::close(feed);
        };
        std::vector<std::string> args{kTool};
        args.insert(args.end(), c.options.begin(), c.options.end());
        args.insert(args.end(), {"-o", out, "-"});
        EXPECT_EQ(run(args, fifo, {}, extras).status, 0);
        char chunk[4096];
        for (ssize_t n; (n = ::read(terminal, chunk, sizeof chunk)) > 0;) {
            drawn.append(chunk, static_cast<std::size_t>(n));
        }
        ::close(terminal);
        if (!c.errOnTerminal) {
            drawn = readFile(dir.file("err"));
        }
        // The line, when drawn, starts over at the start of the line each time (the figures
        // are those of whole batches of lines, so here they may still be naught).
        // (In a narrow terminal the program's name is the first thing left out.)
        const bool sawLine =
            (drawn.find("\rvirudi-dedup: ") != std::string::npos || c.columns != 0) &&
            drawn.find(" lines") != std::string::npos;
        EXPECT_EQ(sawLine, c.drawn) << drawn;
        if (c.columns != 0) {  // every drawing narrower than the terminal
            std::size_t from = 0;
            for (std::size_t cr; (cr = drawn.find_first_of("\r\n", from)) != std::string::npos;
                 from = cr + 1) {
                const std::string piece = drawn.substr(from, cr - from);
                if (piece.find(" lines") != std::string::npos) {  // a drawing of the line
                    EXPECT_LT(piece.size(), std::size_t{c.columns}) << piece;
                }
            }
        }
        // What stays on the screen is the program's messages alone, as without the line.
        const bool quiet = c.options.size() > 0 && c.options[0] == "-q";
        if (c.outOnTerminal) {
            EXPECT_TRUE(screenOf(drawn).ends_with("q1|a\nq2|b\n" + summary)) << drawn;
        } else {
            EXPECT_EQ(screenOf(drawn), quiet ? "" : summary) << drawn;
        }
    }
}

TEST(OnlyWholeLines, PastTheBudgetADiskWithoutRoomForTheKeysFailsNamingTheFolder) {
    // The keys go to disk at once under a budget of 64 KiB, into a folder that cannot hold
    // them: refused up front from the bases' sizes, before the new base is touched, or
    // failing on a file grown past the file-size limit, the new base then holding whole
    // lines, those the run in memory begins with, and the message saying so. The message
    // names the folder; nothing is left in the folder.
    TempDir dir;
    const std::string base = dir.file("base");
    std::string text;
    for (int i = 0; i < 30000; ++i) {  // 4 long keys: a partition takes a quarter at least
        text += std::string(200, static_cast<char>('a' + i % 4)) + "|" + std::to_string(i) + "\n";
    }
    writeFile(base, text);
    ASSERT_EQ(run({kTool, "-q", "-o", dir.file("complete"), base}).status, 0);
    const std::string complete = readFile(dir.file("complete"));
    const std::string temp = dir.file("temp");
    testing_support::makeDirectory(temp);
    const std::string out = dir.file("out");
    const std::vector<std::string> spilled = {kTool, "-m", "64K", "--temp", temp, "-o", out, base};
    const auto expectFailed = [&](const testing_support::RunResult& r, const std::string& reason) {
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(r.err.starts_with("virudi-dedup: cannot write a temporary file in '" + temp +
                                      "': " + reason))
            << r.err;
        EXPECT_TRUE(std::filesystem::is_empty(temp));
    };
    {
        SCOPED_TRACE("file-size limit");
        const auto r = run(spilled, "", {Limit{RLIMIT_FSIZE, 1 << 20}});
        expectFailed(r, "File too large");
        const std::string held = readFile(out);
        expectWholeLinePrefix(held, complete);
        const auto lines = std::count(held.begin(), held.end(), '\n');
        EXPECT_TRUE(r.err.ends_with("; '" + out +
                                    "' holds whole lines only: the first line and the " +
                                    std::to_string(lines - 1) + " kept so far\n"))
            << r.err;
    }
    // A disk of 256 KiB of its own, where the system lets this process mount one.
    if (run({"/usr/bin/unshare", "-rm", "true"}).status != 0) {
        GTEST_SKIP() << "no mount namespace to be had";
    }
    std::string command = "mount -t tmpfs -o size=256k none '" + temp + "' && exec";
    for (const std::string& a : spilled) {
        command += " '" + a + "'";
    }
    SCOPED_TRACE("small disk");
    writeFile(out, "prev|kept\r\n");
    expectFailed(run({"/usr/bin/unshare", "-rm", "sh", "-c", command}),
                 "the keys past the memory budget may need about ");
    EXPECT_EQ(readFile(out), "prev|kept\r\n") << "emptied before the run could go on";
}
