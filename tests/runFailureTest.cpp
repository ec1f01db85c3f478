// A run's outputs after a failed write or a stop: every output ends at the record the message
// names (the kept line, or the removed line with its --why row), a pipe never holds one past
// it, and the outputs of bases the run never reached keep what they held.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <random>

#include "testSupport.h"

using testing_support::exists;
using testing_support::kTool;
using testing_support::Limit;
using testing_support::lineCount;
using testing_support::ModelBase;
using testing_support::modelRun;
using testing_support::readFile;
using testing_support::run;
using testing_support::RunExtras;
using testing_support::TempDir;
using testing_support::waitUntilWaitingForInput;
using testing_support::writeFile;

namespace {

// The threads of each round, in turn: one, two, and the keys in partitions on threads of their
// own.
const char* const kThreads[] = {"1", "2", "5", "8"};

// Where a failed run's message says what was written ends: the base (by its name in the
// message) and the lines of it written; nothing when it names no place.
struct End {
    std::string base;  // "the base" for a run of one
    std::size_t lines;
};
std::optional<End> endOf(const std::string& err) {
    const std::string nothing = "; nothing of ";
    const std::string endsAt = "; what was written ends at line ";
    if (const std::size_t at = err.find(nothing); at != std::string::npos) {
        const std::size_t from = at + nothing.size();
        return End{err.substr(from, err.find(" was written", from) - from), 0};
    }
    if (const std::size_t at = err.find(endsAt); at != std::string::npos) {
        const std::size_t of = err.find(" of ", at + endsAt.size());
        const std::size_t from = of + 4;
        const std::size_t to = std::min(err.find(';', from), err.find('\n', from));
        return End{err.substr(from, to - from), std::stoul(err.substr(at + endsAt.size()))};
    }
    return std::nullopt;
}

// A random base: keys from a small set, so that many repeat, in Windows-1251 or UTF-8, now
// and then a line longer than an output's buffer.
std::string randomBase(std::mt19937& random, bool utf8) {
    const char* cp1251Keys[] = {"\xCA\xEE\xF2|", "\xEA\xEE\xF2|", "\xA8\xE6|", "x|", "X|", "q|"};
    const char* utf8Keys[] = {"Кот|", "кот|", "ЁЖ|", "x|", "X|", "ёж|"};
    std::string text;
    const int lines = std::uniform_int_distribution(1, 60)(random);
    for (int i = 0; i < lines; ++i) {
        const int pick = std::uniform_int_distribution(0, 9)(random);
        if (pick < 6) {
            text += utf8 ? utf8Keys[pick] : cp1251Keys[pick];
        } else {
            text += "k" + std::to_string(std::uniform_int_distribution(0, 30)(random)) + "|";
        }
        const int size = std::uniform_int_distribution(0, 40)(random) == 0
                             ? std::uniform_int_distribution(100000, 300000)(random)
                             : std::uniform_int_distribution(0, 200)(random);
        text += std::string(static_cast<std::size_t>(size), 'a') + "\n";
    }
    return text;
}

// What a run that ended in base `endedIn` (past the last: none) must have left: each base's
// output, the merged base, the removed lines and the why rows are the model's run over
// `upTo` (the bases as far as they were read); an output of a base never reached keeps its
// old bytes ("old\r\n" where `hadOutput`) or was never made.
struct Outputs {
    bool merged = false;
    std::string stdoutFor;  // "-o" or "-r" when that output is standard output
    std::string removed;    // the -r file, if any
    std::string why;        // the -w file
    std::string merge;      // the -o file, if merged
    bool keepLast = false;  // --keep last
    std::string counts;     // the -c file, if any
};
void expectOutputsCutAt(const std::vector<ModelBase>& bases, const std::vector<ModelBase>& upTo,
                        std::size_t endedIn, const std::vector<bool>& hadOutput, const Outputs& o,
                        const std::string& out) {
    const testing_support::ModelRun model = modelRun(upTo, o.merged, o.keepLast);
    std::string mergedModel;
    for (std::size_t i = 0; i < bases.size(); ++i) {
        if (bases[i].known) {
            continue;
        }
        if (i > endedIn) {  // never reached: as it was
            if (hadOutput[i]) {
                EXPECT_EQ(readFile(bases[i].name + ".out"), "old\r\n") << bases[i].name;
            } else {
                EXPECT_FALSE(exists(bases[i].name + ".out")) << bases[i].name;
            }
            continue;
        }
        // A base whose first line was not written has an empty output.
        const bool nothing = i == endedIn && upTo[i].linesRead == 0;
        const std::string expected = nothing ? "" : model.outputs[i];
        mergedModel += expected;
        if (!o.merged) {
            EXPECT_EQ(readFile(bases[i].name + ".out"), expected) << bases[i].name;
        }
    }
    if (o.merged) {
        EXPECT_EQ(o.stdoutFor == "-o" ? out : readFile(o.merge), mergedModel);
    }
    if (!o.removed.empty() && o.removed != "/dev/full") {
        EXPECT_EQ(o.stdoutFor == "-r" ? out : readFile(o.removed), model.removed);
    }
    EXPECT_EQ(readFile(o.why), model.why);
    if (!o.counts.empty()) {
        EXPECT_EQ(readFile(o.counts), model.counts);
    }
}

}  // namespace

// Random runs of several bases, with a known base, -o merged or not, --keep last or not, -r
// and -w (now and then on standard output, a pipe, or the full device), each under a random
// file-size limit: every output is the model's run cut at the line the message names, and an
// output of a base the run never reached keeps its old bytes.
TEST(RunFailures, EveryOutputEndsAtTheRecordTheMessageNames) {
    const testing_support::FullDeviceTurn turn;
    std::mt19937 random(20261214);
    for (int round = 0; round < 100; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        TempDir dir;
        const bool merged = random() % 3 == 0;
        const bool known = random() % 3 == 0;
        const bool keepLast = random() % 3 == 0;
        const bool counts = random() % 3 == 0;
        const int count = std::uniform_int_distribution(1, 3)(random);
        std::vector<ModelBase> bases;
        std::vector<std::string> args = {kTool, "-q", "-j", kThreads[round % std::size(kThreads)]};
        if (keepLast) {
            args.insert(args.end(), {"--keep", "last"});
        }
        if (known) {
            bases.push_back({dir.file("known"), randomBase(random, random() % 2 == 0), true});
            args.insert(args.end(), {"-k", bases.back().name});
        }
        std::string stdoutFor;  // which output goes to standard output, a pipe
        if (merged) {
            stdoutFor = random() % 4 == 0 ? "-o" : "";
            args.insert(args.end(), {"-o", stdoutFor == "-o" ? "-" : dir.file("merged")});
        }
        std::string removed = random() % 5 == 0   ? "/dev/full"
                              : random() % 4 == 0 ? "-"
                                                  : dir.file("removed");
        if (removed == "-" && stdoutFor.empty()) {
            stdoutFor = "-r";
        } else if (removed == "-") {
            removed.clear();  // standard output is taken: no -r
        }
        if (!removed.empty()) {
            args.insert(args.end(), {"-r", removed});
        }
        args.insert(args.end(), {"-w", dir.file("why")});
        if (counts) {
            args.insert(args.end(), {"-c", dir.file("counts")});
        }
        std::vector<bool> hadOutput(bases.size(), false);
        for (int i = 0; i < count; ++i) {
            bases.push_back({dir.file("b" + std::to_string(i)), randomBase(random, random() % 2)});
            args.push_back(bases.back().name);
            hadOutput.push_back(!merged && random() % 2 == 0);
            if (hadOutput.back()) {
                writeFile(bases.back().name + ".out", "old\r\n");
            }
        }
        for (const ModelBase& base : bases) {
            writeFile(base.name, base.bytes);
        }
        const unsigned long long limit = std::uniform_int_distribution(1, 400000)(random);
        const auto r = run(args, "", {Limit{RLIMIT_FSIZE, limit}});
        SCOPED_TRACE(r.err);

        // The model's run up to where the message says the written lines end.
        std::vector<ModelBase> upTo = bases;
        std::size_t endedIn = bases.size();  // past the last: none failed
        if (r.status != 0) {
            ASSERT_EQ(r.status, 1);
            const std::optional<End> end = endOf(r.err);
            ASSERT_TRUE(end);
            for (std::size_t i = 0; i < bases.size(); ++i) {
                if (end->base == "the base" ? !bases[i].known
                                            : end->base == "'" + bases[i].name + "'") {
                    endedIn = i;
                }
            }
            ASSERT_LT(endedIn, bases.size());
            // Every base still counts for the encodings, which are told before the run.
            upTo[endedIn].linesRead = end->lines;
            for (std::size_t later = endedIn + 1; later < upTo.size(); ++later) {
                upTo[later].linesRead = 0;
            }
        }
        expectOutputsCutAt(bases, upTo, endedIn, hadOutput,
                           {merged, stdoutFor, removed, dir.file("why"), dir.file("merged"),
                            keepLast, counts ? dir.file("counts") : ""},
                           r.out);
    }
}

// Random runs of several bases stopped at a random line: one base is a FIFO, fed up to a
// random whole line and then left waiting, and the run is stopped there. Every output is the
// model's run cut at that line, and the outputs of later bases keep what they held. (One
// encoding, told, for all: a pipe's own cannot be known ahead, and the model decides from
// every byte.)
TEST(RunFailures, AStopAtARandomLineCutsEveryOutputThere) {
    std::mt19937 random(20261215);
    for (int round = 0; round < 60; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        TempDir dir;
        const bool utf8 = random() % 2 == 0;
        const bool merged = random() % 3 == 0;
        const bool known = random() % 3 == 0;
        const int count = std::uniform_int_distribution(1, 3)(random);
        std::vector<ModelBase> bases;
        std::vector<std::string> args = {kTool, "-q",
                                         "-e",  utf8 ? "utf-8" : "cp1251",
                                         "-j",  kThreads[round % std::size(kThreads)]};
        if (known) {
            bases.push_back({dir.file("known"), randomBase(random, utf8), true});
            args.insert(args.end(), {"-k", bases.back().name});
        }
        if (merged) {
            args.insert(args.end(), {"-o", dir.file("merged")});
        }
        const std::string removed = random() % 2 == 0 ? dir.file("removed") : "";
        if (!removed.empty()) {
            args.insert(args.end(), {"-r", removed});
        }
        args.insert(args.end(), {"-w", dir.file("why")});
        const std::size_t fifo =
            bases.size() + std::uniform_int_distribution<std::size_t>(0, count - 1)(random);
        std::vector<bool> hadOutput(bases.size(), false);
        for (int i = 0; i < count; ++i) {
            bases.push_back({dir.file("b" + std::to_string(i)), randomBase(random, utf8)});
            args.push_back(bases.back().name);
            hadOutput.push_back(!merged && random() % 2 == 0);
            if (hadOutput.back()) {
                writeFile(bases.back().name + ".out", "old\r\n");
            }
        }
        // The FIFO's base begins with more than the run reads of a base before it begins (to
        // tell UTF-16 text), so that the stop comes while the base is being built.
        std::string filler;
        std::size_t fillerLines = 0;
        for (; filler.size() <= 4096; ++fillerLines) {
            filler += "f" + std::to_string(fillerLines % 50) + "|" + std::string(60, 'f') + "\n";
        }
        bases[fifo].bytes = filler + bases[fifo].bytes;
        for (std::size_t i = 0; i < bases.size(); ++i) {
            if (i == fifo) {
                ASSERT_EQ(::mkfifo(bases[i].name.c_str(), 0600), 0);
            } else {
                writeFile(bases[i].name, bases[i].bytes);
            }
        }
        // Whole lines of the FIFO's base, up to a random one.
        const std::string& text = bases[fifo].bytes;
        const std::size_t lines = lineCount(text);
        const std::size_t sent =
            std::uniform_int_distribution<std::size_t>(fillerLines, lines)(random);
        std::size_t bytes = 0;
        for (std::size_t i = 0; i < sent; ++i) {
            bytes = text.find('\n', bytes) + 1;
        }
        RunExtras extras;
        int fd = -1;  // held open until the run has ended: the stop, not the end, ends it
        extras.whileRunning = [&](int pid) {
            fd = ::open(bases[fifo].name.c_str(), O_WRONLY);  // once the run opens it
            ASSERT_GE(fd, 0);
            for (std::size_t at = 0; at < bytes;) {
                const ssize_t n = ::write(fd, text.data() + at, bytes - at);
                ASSERT_GT(n, 0);
                at += static_cast<std::size_t>(n);
            }
            waitUntilWaitingForInput(fd, pid);
            ::kill(pid, SIGINT);
        };
        const auto r = run(args, "", {}, extras);
        ::close(fd);
        SCOPED_TRACE(r.err);
        ASSERT_EQ(r.status, 128 + SIGINT);
        std::vector<ModelBase> upTo = bases;
        upTo[fifo].linesRead = sent;
        for (std::size_t later = fifo + 1; later < upTo.size(); ++later) {
            upTo[later].linesRead = 0;
        }
        expectOutputsCutAt(bases, upTo, fifo, hadOutput,
                           {merged, "", removed, dir.file("why"), dir.file("merged"), false, ""},
                           r.out);
    }
}

// A run stopped in its second base: the first base's output is whole, the second's holds
// whole lines and as many as the message says, and the third base's output, never reached,
// keeps its old bytes (or is not made), and the message says so.
TEST(RunFailures, AStopLeavesTheBasesNotReachedAsTheyWere) {
    for (const bool merged : {false, true}) {
        SCOPED_TRACE(merged ? "merged" : "each beside its base");
        TempDir dir;
        const std::string first = dir.file("first.txt");
        const std::string fifo = dir.file("fifo");
        const std::string later = dir.file("later.txt");
        const std::string unmade = dir.file("unmade.txt");
        writeFile(first, "q1|a\nq2|a\nQ1|a\n");
        writeFile(later, "z|1\n");
        writeFile(unmade, "u|1\n");
        writeFile(later + ".out", "a previous result\r\n");
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
        std::vector<std::string> args = {kTool};
        if (merged) {
            args.insert(args.end(), {"-o", dir.file("m")});
        }
        args.insert(args.end(), {first, fifo, later, unmade});
        RunExtras extras;
        int fd = -1;  // held open until the run has ended: the stop, not the end, ends it
        extras.whileRunning = [&](int pid) {
            fd = ::open(fifo.c_str(), O_WRONLY);  // once the run opens it
            ASSERT_GE(fd, 0);
            // Past the bytes read before the run begins (to tell UTF-16 text).
            std::string lines = "f1|x\nF1|y\nf2|x\nf3|x\n";
            for (int i = 0; i < 400; ++i) {
                lines += "g" + std::to_string(i % 300) + "|" + std::string(20, 'x') + "\n";
            }
            ASSERT_EQ(::write(fd, lines.data(), lines.size()), static_cast<ssize_t>(lines.size()));
            waitUntilWaitingForInput(fd, pid);
            ::kill(pid, SIGINT);
        };
        const auto r = run(args, "", {}, extras);
        ::close(fd);
        EXPECT_EQ(r.status, 128 + SIGINT) << r.err;
        EXPECT_EQ(readFile(later + ".out"), "a previous result\r\n");
        EXPECT_FALSE(exists(unmade + ".out"));
        if (!merged) {
            EXPECT_NE(r.err.find("'" + later + ".out' is left as it was"), std::string::npos)
                << r.err;
        }
        // The count said is the file's own.
        const std::string out = merged ? dir.file("m") : fifo + ".out";
        const std::string written = readFile(out);
        const std::string said = "'" + out + "' holds whole lines only: the first line and the " +
                                 std::to_string(lineCount(written) - 1) + " kept so far";
        EXPECT_NE(r.err.find(said), std::string::npos) << r.err << "\n" << written;
        if (merged) {
            EXPECT_TRUE(written.starts_with("q1|a\r\nq2|a\r\n")) << written;
        } else {
            EXPECT_EQ(readFile(first + ".out"), "q1|a\r\nq2|a\r\n");
        }
    }
}

// The reader of standard output going away (`| head`) stops the run as SIGPIPE would: without
// a word when standard output is the only output, and otherwise with the report, every other
// output holding whole lines, as many as it says.
TEST(RunFailures, AReaderOfStandardOutputGoingAwayStopsTheRun) {
    TempDir dir;
    const std::string base = dir.file("base");
    std::string text;
    std::mt19937 random(7);
    for (int i = 0; i < 200000; ++i) {
        text += "q" + std::to_string(random() % 60000) + "|" + std::to_string(i) + "\n";
    }
    writeFile(base, text);
    const std::string fifo = dir.file("reader");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Too long for the model, which rescans: the run's own whole result, checked elsewhere.
    ASSERT_EQ(run({kTool, "-q", "-o", dir.file("complete"), base}).status, 0);
    const std::string complete = readFile(dir.file("complete"));
    for (const bool alone : {true, false}) {
        SCOPED_TRACE(alone ? "standard output alone" : "with the new base in a file");
        std::filesystem::remove(base + ".out");
        RunExtras extras;
        extras.stdoutPath = fifo;
        extras.whileRunning = [&](int) {
            const int fd = ::open(fifo.c_str(), O_RDONLY);
            ASSERT_GE(fd, 0);
            char some[100];
            ASSERT_GT(::read(fd, some, sizeof some), 0);
            ::close(fd);
        };
        const auto r = run(alone ? std::vector<std::string>{kTool, "-o", "-", base}
                                 : std::vector<std::string>{kTool, "-w", "-", base},
                           "", {}, extras);
        EXPECT_EQ(r.status, 128 + SIGPIPE) << r.err;
        if (alone) {
            EXPECT_EQ(r.err, "");
            continue;
        }
        const std::string written = readFile(base + ".out");
        EXPECT_TRUE(complete.starts_with(written));
        EXPECT_LT(written.size(), complete.size());
        EXPECT_NE(r.err.find("'" + base + ".out' holds whole lines only: the first line and the " +
                             std::to_string(lineCount(written) - 1) + " kept so far"),
                  std::string::npos)
            << r.err;
    }
}

// Outputs are told apart by what file they are: the null device may take any number of
// them, standard output named two ways only one.
TEST(RunFailures, OutputsThatAreOneFile) {
    TempDir dir;
    const std::string base = dir.file("base");
    writeFile(base, testing_support::kBase);
    const auto nulls = run({kTool, "-q", "-r", "/dev/null", "-w", "/dev/null", base});
    EXPECT_EQ(nulls.status, 0) << nulls.err;
    EXPECT_EQ(readFile(base + ".out"), testing_support::kKept);
    const auto stdoutTwice = run({kTool, "-o", "/dev/stdout", "-w", "-", base});
    EXPECT_EQ(stdoutTwice.status, 2);
    EXPECT_NE(stdoutTwice.err.find("the new base and the --why rows cannot go to the same file"),
              std::string::npos)
        << stdoutTwice.err;
    EXPECT_EQ(stdoutTwice.out, "");
}

// More bases than the process may have files open, under a soft limit (raised to the hard
// one) and under a hard one (the bases and their outputs then opened on their turn): merged,
// and each beside its base with the removed lines and the why rows; an output that held a
// previous result gets the new one.
TEST(RunFailures, MoreBasesThanTheProcessMayHoldOpen) {
    // In memory, and past a budget passed at once, whose partitions' files are counted with
    // the bases'.
    for (const char* limit : {"-Sn", "-n"}) {
        for (const bool merged : {true, false}) {
            for (const bool budget : {false, true}) {
                SCOPED_TRACE(std::string(limit) + (merged ? " merged" : " each beside its base") +
                             (budget ? ", past a budget" : ""));
                TempDir dir;
                std::vector<std::string> args = {
                    "/bin/sh",
                    "-c",
                    "ulimit " + std::string(limit) + " 64 && exec \"$0\" \"$@\"",
                    kTool,
                    "-q",
                    "-r",
                    dir.file("removed"),
                    "-w",
                    dir.file("why")};
                if (merged) {
                    args.insert(args.end(), {"-o", dir.file("merged")});
                }
                if (budget) {
                    args.insert(args.end(), {"-m", "1"});
                }
                std::string expected;
                std::string why;
                for (int i = 0; i < 80; ++i) {
                    const std::string name = "b" + std::to_string(i);
                    const std::string base = dir.file(name);
                    writeFile(base, name + "|\ndup|\n");
                    if (!merged && i % 2 == 1) {
                        writeFile(base + ".out", "a previous result\r\n");
                    }
                    args.push_back(base);
                    const std::string kept = name + "|\r\n" + (i == 0 ? "dup|\r\n" : "");
                    expected += kept;
                    if (i > 0) {
                        why += base + "\t2\t" + dir.file("b0") + "\t2\r\n";
                    }
                }
                const auto r = run(args);
                ASSERT_EQ(r.status, 0) << r.err;
                if (merged) {
                    EXPECT_EQ(readFile(dir.file("merged")), expected);
                } else {
                    for (int i = 0; i < 80; ++i) {
                        const std::string name = "b" + std::to_string(i);
                        EXPECT_EQ(readFile(dir.file(name) + ".out"),
                                  name + "|\r\n" + (i == 0 ? "dup|\r\n" : ""))
                            << name;
                    }
                }
                EXPECT_EQ(lineCount(readFile(dir.file("removed"))), 79u);
                EXPECT_EQ(readFile(dir.file("why")), why);
            }
        }
    }
}
