// The removed lines' store and inbox on their own: every line read back exactly across the
// edges of the start pages and of the chunks, with chunks small enough to cross often, and
// nothing lost or run together when memory runs out at any allocation.
#include "removedLineStore.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <new>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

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

TEST(Starts, PlacesEachStartOnItsPage) {
    using Starts = RemovedLineStore::Starts;
    // A walk over the pages in order gives every start's page and offset; the edges are where
    // the arithmetic could slip: 4096 * (2^k - 1), 520,192, and every 2^18 after it.
    std::vector<std::size_t> edges;
    for (std::size_t k = 0; k <= Starts::kGrowingPages; ++k) {
        edges.push_back(std::size_t{4096} * ((std::size_t{1} << k) - 1));
    }
    for (std::size_t j = 1; j < 4; ++j) {
        edges.push_back(520192 + j * (std::size_t{1} << 18));
    }
    std::size_t page = 0;
    std::size_t first = 0;  // the page's first start
    for (const std::size_t edge : edges) {
        for (const std::size_t i : {edge == 0 ? 0 : edge - 1, edge, edge + 1}) {
            while (i >= first + Starts::pageSize(page)) {
                first += Starts::pageSize(page);
                ++page;
            }
            const Starts::Place p = Starts::place(i);
            EXPECT_EQ(p.page, page) << "start " << i;
            EXPECT_EQ(p.offset, i - first) << "start " << i;
        }
    }
    EXPECT_EQ(edges[Starts::kGrowingPages], std::size_t{520192});

    FailingBlocks blocks;
    {
        Starts starts(blocks);
        const std::size_t count = 520192 + (std::size_t{1} << 18) + 5;
        for (std::size_t i = 0; i < count; ++i) {
            starts.push_back(i * 7);
        }
        for (const std::size_t edge : edges) {
            for (const std::size_t i : {edge == 0 ? 0 : edge - 1, edge, edge + 1}) {
                if (i < count) {
                    EXPECT_EQ(starts[i], i * 7) << "start " << i;
                }
            }
        }
    }
    EXPECT_EQ(blocks.held, 0);
}

TEST(RemovedLineStore, EveryLineBackAcrossChunkEdges) {
    // Lines of lengths around a small chunk's size: ones that fill it exactly, spill into the
    // next, are longer than a chunk (a block of their own), and empty ones between.
    constexpr std::size_t kChunk = 64;
    const std::size_t lengths[] = {0, 1,          kChunk - 1, kChunk,     kChunk + 1, 3 * kChunk,
                                   0, kChunk / 2, kChunk / 2, kChunk / 2, 5,          0};
    for (const std::size_t takeEvery : {std::size_t{1}, std::size_t{3}, std::size_t{1000}}) {
        SCOPED_TRACE("taken every " + std::to_string(takeEvery) + " lines");
        FailingBlocks blocks;
        {
            RemovedLineStore store(blocks);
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
            for (std::size_t i = 0; i < lines.size(); ++i) {  // each line's places beside it
                const virudi::ui::LinePlaces p = store.places(i);
                ASSERT_EQ(virudi::ui::LinePlaces::base(p.own), i % 3) << i;
                ASSERT_EQ(virudi::ui::LinePlaces::line(p.own), i + 2) << i;
                ASSERT_EQ(virudi::ui::LinePlaces::base(p.kept), i % 2) << i;
                ASSERT_EQ(virudi::ui::LinePlaces::line(p.kept), i + 1) << i;
            }
            EXPECT_EQ(store.encodingOf(lines.size() - 1), virudi::Encoding::utf8);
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
    RemovedLineStore store(blocks);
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
        inbox.baseEnded(0, virudi::Encoding::cp1251);
        inbox.removed(1, 2, 0, 1, 4);
        inbox.append("КОТ|c");
        inbox.flush();
        inbox.take(store);
    }
    store.setRunEncoding(virudi::Encoding::utf8);  // what the second base turned out to be
    EXPECT_EQ(store.encodingOf(0), virudi::Encoding::cp1251);
    EXPECT_EQ(store.encodingOf(1), virudi::Encoding::utf8);
    store.clear();
}

TEST(RemovedLineStore, HoldsTheLinesBytesAnd32BytesALine) {
    // Short lines with their places, as a build hands them over: their bytes, their starts,
    // their places and a chunk's room left unused, and a page of each array partly filled.
    FailingBlocks blocks;
    RemovedLineStore store(blocks);
    store.beginRun(virudi::Encoding::cp1251);
    constexpr std::size_t kLines = 2'000'000;
    std::size_t bytes = 0;
    {
        RemovedLineInbox inbox(RemovedLineInbox::kChunkSize, blocks);
        inbox.build_.claim();  // the build's part played by this thread
        for (std::size_t i = 0; i < kLines; ++i) {
            const std::string line = lineOf(i, 4 + i % 9);
            bytes += line.size();
            inbox.removed(0, i + 2, 0, 1, i);
            inbox.append(line);
            if (i % 100'000 == 0) {
                inbox.take(store);
            }
        }
        inbox.flush();
        inbox.take(store);
    }
    ASSERT_EQ(store.size(), kLines);
    EXPECT_LE(blocks.bytesHeld, bytes + 32 * kLines + 3 * virudi::kLargePage);
}

TEST(RemovedLineStore, AnAppendThatFailsLeavesNoLineBehind) {
    // The 64th line finds its predecessors waiting long enough to be handed over, and the
    // memory for that hand-over is not there: the append raises, and the line is not in
    // the list, as the build that counts it as not written takes it.
    FailingBlocks blocks;
    RemovedLineStore store(blocks);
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
        RemovedLineStore store(counting);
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
            RemovedLineStore store(blocks);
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

TEST(RemovedLineStore, LinesGivenUpLetTheirChunkBeTrimmed) {
    // A chunk of many short lines, most given up after a failed write, then closed: it is
    // trimmed to the lines it keeps, as a chunk of few lines always is.
    FailingBlocks blocks;
    {
        RemovedLineStore store(blocks);
        constexpr std::size_t kCapacity = std::size_t{1} << 20;
        auto* chunk = static_cast<char*>(blocks.allocate(kCapacity));
        std::vector<std::size_t> ends;
        for (std::size_t i = 1; i <= 200000; ++i) {
            chunk[i - 1] = static_cast<char>('a' + i % 26);
            ends.push_back(i);
        }
        store.adopt(chunk, kCapacity, ends, false, nullptr);
        store.keepFirst(10);
        const std::size_t before = blocks.bytesHeld;
        store.adopt(chunk, kCapacity, {}, true, nullptr);
        EXPECT_LE(blocks.bytesHeld + kCapacity / 2, before);  // the chunk's megabyte given back
        ASSERT_EQ(store.size(), 10u);
        EXPECT_EQ(store.line(9), std::string(1, static_cast<char>('a' + 10 % 26)));
    }
    EXPECT_EQ(blocks.held, 0);
}
