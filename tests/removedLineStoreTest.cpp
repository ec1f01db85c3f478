// The removed lines' store and inbox on their own: every line read back exactly, in any order,
// across the edges of the chunks (small enough to cross often), of the store's index and of its
// reads; nothing lost or run together when memory runs out at any allocation, or when its files
// cannot be written.
#include "removedLineStore.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <new>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "testSupport.h"

// operator new and delete are replaced below by malloc and free, which GCC takes for a
// mismatch where it inlines them.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

using virudi::LargeBlocks;
using virudi::ui::RemovedLineInbox;
using virudi::ui::RemovedLineStore;

namespace {

class FailingBlocks;
// The blocks whose count ordinary allocations (operator new: the lists growing) join too,
// while a test watches them; only the test's own thread allocates then.
FailingBlocks* watching = nullptr;

// While it lives, no allocation is counted.
struct Unwatched {
    Unwatched() : was(std::exchange(watching, nullptr)) {}
    ~Unwatched() { watching = was; }
    Unwatched(const Unwatched&) = delete;
    Unwatched& operator=(const Unwatched&) = delete;
    FailingBlocks* was;
};

// The system's blocks, failing the allocation numbered `failAt` (from 1) and every one after
// it; counts what it holds, so that a leak shows.
class FailingBlocks final : public LargeBlocks {
  public:
    // Counts one allocation; raises when it is to fail.
    void count() {
        ++calls;
        if (failAt != 0 && calls >= failAt) {
            throw std::bad_alloc();
        }
    }
    void* allocate(std::size_t bytes) override {
        count();
        const Unwatched own;  // the bookkeeping's allocations are the test's
        void* p = LargeBlocks::system().allocate(bytes);
        ++held;
        sizes[p] = bytes;
        bytesHeld += bytes;
        return p;
    }
    void release(void* p) noexcept override {
        const Unwatched own;
        if (p != nullptr) {
            --held;
            bytesHeld -= sizes[p];
            sizes.erase(p);
        }
        LargeBlocks::system().release(p);
    }
    std::size_t calls = 0;
    std::size_t failAt = 0;  // 0: never
    long held = 0;
    std::size_t bytesHeld = 0;
    std::unordered_map<void*, std::size_t> sizes;
};

// Watches `blocks`' count of ordinary allocations while it lives.
struct Watch {
    explicit Watch(FailingBlocks& blocks) { watching = &blocks; }
    ~Watch() { watching = nullptr; }
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;
};

// Line i of a test: its length from `lengths`, its bytes telling it apart from its neighbours.
std::string lineOf(std::size_t i, std::size_t length) {
    std::string line(length, static_cast<char>('a' + i % 26));
    if (length > 0) {
        line[0] = static_cast<char>('0' + i % 10);
    }
    return line;
}

void expectLines(const RemovedLineStore& store, const std::vector<std::string>& lines) {
    ASSERT_EQ(store.size(), lines.size());
    for (std::size_t i = 0; i < lines.size(); ++i) {
        ASSERT_EQ(store.line(i), lines[i]) << "line " << i;
    }
}

}  // namespace

void* operator new(std::size_t bytes) {
    if (FailingBlocks* blocks = watching) {
        const Unwatched own;  // what the count itself allocates is not counted
        blocks->count();
    }
    if (void* p = std::malloc(bytes > 0 ? bytes : 1)) {
        return p;
    }
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}

TEST(RemovedLineStore, EveryLineBackAcrossChunkEdges) {
    // Lines of lengths around a small chunk's size: ones that fill it exactly, spill into the
    // next, are longer than a chunk (a block of their own), and empty ones between.
    // One line is longer than the store reads at once.
    constexpr std::size_t kChunk = 64;
    const std::size_t lengths[] = {0,
                                   1,
                                   kChunk - 1,
                                   kChunk,
                                   kChunk + 1,
                                   3 * kChunk,
                                   0,
                                   kChunk / 2,
                                   kChunk / 2,
                                   kChunk / 2,
                                   5,
                                   0,
                                   RemovedLineStore::kReadBlock * 2 + 7};
    for (const std::size_t takeEvery : {std::size_t{1}, std::size_t{3}, std::size_t{1000}}) {
        SCOPED_TRACE("taken every " + std::to_string(takeEvery) + " lines");
        FailingBlocks blocks;
        {
            RemovedLineStore store;
            store.beginRun(virudi::Encoding::utf8);
            std::vector<std::string> lines;
            {
                RemovedLineInbox inbox(kChunk, blocks);
                inbox.build_.claim();  // the build's part played by this thread
                for (std::size_t i = 0; i < 300; ++i) {
                    lines.push_back(lineOf(i, lengths[i % std::size(lengths)]));
                    inbox.removed(i % 3, i + 2, i % 2, i + 1, i);
                    inbox.append(lines.back());
                    if (i % takeEvery == 0) {
                        inbox.flush();  // a chunk closed at an odd place, and trimmed
                        inbox.take(store);
                        expectLines(store, std::vector(lines.begin(), lines.end()));
                    }
                }
                inbox.flush();
                inbox.take(store);
            }
            expectLines(store, lines);
            // Backwards, and jumping about: each line found from the index, not from the last.
            for (std::size_t i = lines.size(); i-- > 0;) {
                ASSERT_EQ(store.line(i), lines[i]) << "line " << i << ", read backwards";
            }
            for (std::size_t k = 0; k < lines.size(); ++k) {
                const std::size_t i = k * 97 % lines.size();
                ASSERT_EQ(store.line(i), lines[i]) << "line " << i << ", read out of order";
            }
            EXPECT_EQ(store.line(lines.size()), "") << "past the end";
            for (std::size_t i = 0; i < lines.size(); ++i) {  // each line's places beside it
                const virudi::ui::LinePlaces p = store.places(i);
                ASSERT_EQ(virudi::ui::LinePlaces::base(p.own), i % 3) << i;
                ASSERT_EQ(virudi::ui::LinePlaces::line(p.own), i + 2) << i;
                ASSERT_EQ(virudi::ui::LinePlaces::base(p.kept), i % 2) << i;
                ASSERT_EQ(virudi::ui::LinePlaces::line(p.kept), i + 1) << i;
            }
            EXPECT_EQ(store.readOf(lines.size() - 1).encoding, virudi::Encoding::utf8);
            store.clear();
            EXPECT_EQ(store.size(), 0u);
        }
        EXPECT_EQ(blocks.held, 0) << "every block given back";
    }
}

// In a run of several bases, a finished base's lines keep its encoding while a later base,
// read in another, sets the run's.
TEST(RemovedLineStore, AFinishedBaseKeepsItsEncoding) {
    FailingBlocks blocks;
    RemovedLineStore store;
    store.beginRun(virudi::Encoding::automatic);
    std::vector<RemovedLineStore::RunFile> files(2);
    files[0].path = "w.txt";
    files[1].path = "u.txt";
    store.setRunFiles(std::move(files));
    {
        RemovedLineInbox inbox(64, blocks);
        inbox.build_.claim();  // the build's part played by this thread
        inbox.removed(0, 3, 0, 1, 2);
        inbox.append("\xEA\xEE\xF2|b");  // Windows-1251
        inbox.baseEnded(0, {virudi::Encoding::cp1251});
        inbox.removed(1, 2, 0, 1, 4);
        inbox.append("КОТ|c");
        inbox.flush();
        inbox.take(store);
    }
    store.setRunEncoding(virudi::Encoding::utf8);  // what the second base turned out to be
    EXPECT_EQ(store.readOf(0).encoding, virudi::Encoding::cp1251);
    EXPECT_EQ(store.readOf(1).encoding, virudi::Encoding::utf8);
    store.clear();
}

TEST(RemovedLineStore, HoldsAFewChunksHoweverManyLines) {
    // Short lines with their places, as a build hands them over and the window takes them:
    // the chunks go back to the build, and at no time does the inbox hold more than the few
    // in flight and the ones kept ready.
    FailingBlocks blocks;
    RemovedLineStore store;
    store.beginRun(virudi::Encoding::cp1251);
    constexpr std::size_t kLines = 2'000'000;
    std::size_t most = 0;
    std::vector<std::string> sample;
    {
        RemovedLineInbox inbox(RemovedLineInbox::kChunkSize, blocks);
        inbox.build_.claim();  // the build's part played by this thread
        for (std::size_t i = 0; i < kLines; ++i) {
            const std::string line = lineOf(i, 4 + i % 9);
            if (i % 99'991 == 0) {
                sample.push_back(line);
            }
            inbox.removed(0, i + 2, 0, 1, i);
            inbox.append(line);
            if (i % 100'000 == 0) {
                inbox.take(store);
            }
            most = std::max(most, blocks.bytesHeld);
        }
        inbox.flush();
        inbox.take(store);
    }
    ASSERT_EQ(store.size(), kLines);
    EXPECT_LE(most, (RemovedLineInbox::kMostReady + 2) * RemovedLineInbox::kChunkSize);
    EXPECT_EQ(blocks.held, 0);
    for (std::size_t k = 0; k < sample.size(); ++k) {
        ASSERT_EQ(store.line(k * 99'991), sample[k]);
        ASSERT_EQ(virudi::ui::LinePlaces::line(store.places(k * 99'991).own), k * 99'991 + 2);
    }
}

// A build on a thread of its own that appends `lines` and sets `done` once it has flushed.
std::thread buildOn(RemovedLineInbox& inbox, const std::vector<std::string>& lines,
                    std::atomic<bool>& done) {
    return std::thread([&inbox, &lines, &done] {
        inbox.build_.claim();
        for (const std::string& line : lines) {
            inbox.append(line);
        }
        inbox.flush();
        done = true;
    });
}

TEST(RemovedLineInbox, ABuildThatOutrunsTheWindowWaitsForItsChunks) {
    // Chunks counted as the system gives them, from either thread.
    class CountingBlocks final : public LargeBlocks {
      public:
        void* allocate(std::size_t bytes) override {
            most = std::max(most.load(), ++held);
            return LargeBlocks::system().allocate(bytes);
        }
        void release(void* p) noexcept override {
            if (p != nullptr) {
                --held;
            }
            LargeBlocks::system().release(p);
        }
        std::atomic<long> held{0};
        std::atomic<long> most{0};
    };
    constexpr std::size_t kChunk = 4096;
    constexpr std::size_t kLines = 20000;  // 150 chunks of lines
    std::vector<std::string> lines;
    for (std::size_t i = 0; i < kLines; ++i) {
        lines.push_back(lineOf(i, 28));
    }
    // A window that takes the lines now and then: the build never holds more than the limit,
    // and every line arrives, in order.
    {
        CountingBlocks blocks;
        virudi::StopRequest stop;
        RemovedLineStore store;
        {
            RemovedLineInbox inbox(kChunk, blocks);
            inbox.limitChunks(3, &stop);
            std::atomic<bool> done{false};
            std::thread build = buildOn(inbox, lines, done);
            while (!done) {  // a window that takes whatever has come, as often as it can
                inbox.take(store);
                std::this_thread::yield();
            }
            build.join();
            inbox.take(store);
        }
        expectLines(store, lines);
        EXPECT_LE(blocks.most.load(), 3);
        EXPECT_EQ(blocks.held.load(), 0);
    }
    // A window that takes nothing: the build waits for a chunk until a stop is requested,
    // then goes on past the limit, and loses no line.
    {
        CountingBlocks blocks;
        virudi::StopRequest stop;
        RemovedLineStore store;
        RemovedLineInbox inbox(kChunk, blocks);
        inbox.limitChunks(2, &stop);
        std::atomic<bool> done{false};
        std::thread build = buildOn(inbox, lines, done);
        // Waited for until the build waits at the limit (or, were it not held, has ended).
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (inbox.chunkWaits() == 0 && !done && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::yield();
        }
        EXPECT_FALSE(done) << "the build went on past the limit";
        EXPECT_EQ(inbox.chunkWaits(), 1u);
        EXPECT_EQ(blocks.most.load(), 2);
        stop.request(SIGINT);
        build.join();
        inbox.take(store);
        expectLines(store, lines);
    }
}

TEST(RemovedLineStore, AnAppendThatFailsLeavesNoLineBehind) {
    // The 64th line finds its predecessors waiting long enough to be handed over, and the
    // memory for that hand-over is not there: the append raises, and the line is not in
    // the list, as the build that counts it as not written takes it.
    FailingBlocks blocks;
    RemovedLineStore store;
    std::vector<std::string> kept;
    {
        RemovedLineInbox inbox(std::size_t{1} << 20, blocks);
        inbox.build_.claim();  // the build's part played by this thread
        for (std::size_t i = 0; i < 63; ++i) {
            kept.push_back(lineOf(i, 20));
            inbox.append(kept.back());
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(120));
        blocks.failAt = blocks.calls + 1;
        {
            const Watch watch(blocks);
            EXPECT_THROW(inbox.append("the line that failed"), std::bad_alloc);
        }
        blocks.failAt = 0;
        inbox.flush();
        inbox.take(store);
    }
    expectLines(store, kept);
}

TEST(RemovedLineStore, OutOfMemoryAtAnyAllocationLosesNothing) {
    // Memory runs out at the n-th allocation (a large block or a list growing), for every n a
    // run makes: the build's appends fail cleanly (the line is not kept, and says so by raising),
    // and a take that fails keeps its news for the next one. Taken again with memory back, the
    // store holds exactly the lines whose appends returned, in order, and every block is given back
    // at the end.
    constexpr std::size_t kChunk = 128;
    FailingBlocks counting;
    std::size_t allocations = 0;
    {
        RemovedLineStore store;
        RemovedLineInbox inbox(kChunk, counting);
        inbox.build_.claim();  // the build's part played by this thread
        for (std::size_t i = 0; i < 2000; ++i) {
            const std::string line = lineOf(i, i % 300);
            const Watch watch(counting);
            inbox.append(line);
            if (i % 37 == 0) {
                inbox.take(store);
            }
        }
        inbox.flush();
        inbox.take(store);
        allocations = counting.calls;
    }
    ASSERT_GT(allocations, 20u);
    for (std::size_t failAt = 1; failAt <= allocations; ++failAt) {
        SCOPED_TRACE("allocation " + std::to_string(failAt) + " fails");
        FailingBlocks blocks;
        {
            RemovedLineStore store;
            std::vector<std::string> kept;
            {
                RemovedLineInbox inbox(kChunk, blocks);
                inbox.build_.claim();  // the build's part played by this thread
                blocks.failAt = failAt;
                bool failed = false;
                for (std::size_t i = 0; i < 2000; ++i) {
                    const std::string line = lineOf(i, i % 300);
                    try {
                        const Watch watch(blocks);
                        inbox.append(line);
                    } catch (const std::bad_alloc&) {
                        failed = true;
                    }
                    if (!failed) {
                        kept.push_back(line);
                    }
                    if (i % 37 == 0) {
                        try {
                            const Watch watch(blocks);
                            inbox.take(store);
                        } catch (const std::bad_alloc&) {
                            failed = true;
                        }
                    }
                    if (failed) {
                        break;  // the build stops at its first failure
                    }
                }
                blocks.failAt = 0;  // memory comes back
                inbox.flush();
                inbox.take(store);
            }
            expectLines(store, kept);
        }
        EXPECT_EQ(blocks.held, 0) << "every block given back";
    }
}

TEST(RemovedLineStore, LinesGivenUpAreCutBackAndTheNextWrittenInTheirPlace) {
    // Lines given up after a failed write, at the index's edges and between them, then more
    // lines: every kept line and every later one reads back, with its places.
    for (const std::size_t keep : {std::size_t{0}, std::size_t{1}, std::size_t{63}, std::size_t{64},
                                   std::size_t{65}, std::size_t{150}}) {
        SCOPED_TRACE("keeping " + std::to_string(keep));
        RemovedLineStore store;
        store.beginRun(virudi::Encoding::utf8);
        std::vector<std::string> lines;
        const auto add = [&](std::size_t count) {
            std::string bytes;
            std::vector<std::size_t> ends;
            std::vector<virudi::ui::LinePlaces> places;
            for (std::size_t k = 0; k < count; ++k) {
                const std::size_t i = lines.size();
                lines.push_back(lineOf(i, i % 17) + (i % 5 == 0 ? "\r" : ""));  // a CR of its own
                bytes += lines.back() + "\r\n";
                ends.push_back(bytes.size());
                places.push_back({i + 1, i + 2});
            }
            store.add(bytes.data(), 0, ends, &places);
        };
        add(100);
        add(60);
        ASSERT_EQ(store.line(159), lines[159]);  // the reads hold the end before the cut
        store.keepFirst(keep);
        lines.resize(keep);
        add(70);
        expectLines(store, lines);
        for (std::size_t i = 0; i < lines.size(); ++i) {
            ASSERT_EQ(store.places(i).own, i + 1) << i;
        }
        EXPECT_EQ(store.stopped(), "");
        // Saved as the file holds them: every line, or the first few, each ending in CR LF.
        for (const std::size_t rows : {lines.size(), keep, std::size_t{3}}) {
            std::string saved;
            EXPECT_TRUE(store.copyLines(rows, [&](std::string_view block) {
                saved.append(block);
                return true;
            }));
            std::string expected;
            for (std::size_t i = 0; i < rows; ++i) {
                expected += lines[i] + "\r\n";
            }
            EXPECT_EQ(saved, expected) << rows << " rows";
        }
    }
}

TEST(RemovedLineStore, FilesThatCannotBeWrittenStopTheListNotTheBuild) {
    // A temporary folder that is not there: nothing is kept, and the words name the folder.
    {
        const std::string folder = "no such folder/for the list";
        RemovedLineStore store(folder);
        RemovedLineInbox inbox(64);
        inbox.build_.claim();  // the build's part played by this thread
        inbox.append("q|a");
        inbox.flush();
        inbox.take(store);
        EXPECT_EQ(store.size(), 0u);
        EXPECT_NE(store.stopped().find("the list could not keep every removed line: "),
                  std::string::npos);
        EXPECT_NE(store.stopped().find("in the temporary folder '" + folder + "'"),
                  std::string::npos)
            << store.stopped();
    }
#ifndef _WIN32
    // A disk that fills midway (a limit on the size of a file): the lines written before it are
    // kept, whole, and no later one is taken, though the build goes on handing them over.
    RemovedLineStore store;
    std::vector<std::string> lines;
    testing_support::withFileSizeLimit(1 << 20, [&] {
        RemovedLineInbox inbox(4096);
        inbox.build_.claim();  // the build's part played by this thread
        for (std::size_t i = 0; i < 100'000; ++i) {
            lines.push_back(lineOf(i, 30));
            inbox.append(lines.back());
            if (i % 1000 == 999) {
                inbox.take(store);
            }
        }
        inbox.flush();
        inbox.take(store);
    });
    EXPECT_GT(store.size(), 1000u);
    EXPECT_LT(store.size(), lines.size());
    EXPECT_EQ(store.stopped(),
              "the list could not keep every removed line: file too large in "
              "the temporary folder '" +
                  virudi::temporaryFolder() + "'");
    const std::size_t kept = store.size();
    lines.resize(kept);
    expectLines(store, lines);
    // Lines given up after a failed write of the new base: those the list never had count
    // first, and only the rest leave it.
    const std::size_t refused = 100'000 - kept;
    store.dropLast(refused - 10);
    EXPECT_EQ(store.size(), kept);
    store.dropLast(10 + 5);
    lines.resize(kept - 5);
    expectLines(store, lines);
    // A new run tries the files again, from the end of the lines kept.
    store.beginRun(virudi::Encoding::utf8);
    EXPECT_EQ(store.stopped(), "");
    const std::string more = "more\r\n";
    store.add(more.data(), 0, {more.size()});
    lines.push_back("more");
    expectLines(store, lines);

    // One handing-over larger than what the disk has left (a window's tick on a fast build):
    // the lines of it that fit are kept, whole, and the next run writes on after them.
    RemovedLineStore filled;
    std::string bytes;
    std::vector<std::size_t> ends;
    std::vector<std::string> handed;
    for (std::size_t i = 0; i < 4000; ++i) {
        handed.push_back(lineOf(i, 30));
        bytes += handed.back() + "\r\n";
        ends.push_back(bytes.size());
    }
    testing_support::withFileSizeLimit(64 << 10, [&] { filled.add(bytes.data(), 0, ends); });
    EXPECT_GT(filled.size(), 100u);
    EXPECT_LT(filled.size(), handed.size());
    EXPECT_NE(filled.stopped(), "");
    handed.resize(filled.size());
    expectLines(filled, handed);
    filled.beginRun(virudi::Encoding::utf8);
    filled.add(more.data(), 0, {more.size()});
    handed.push_back("more");
    expectLines(filled, handed);
#endif
}
