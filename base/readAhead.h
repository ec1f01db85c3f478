// Lines handed to the build in batches, each with whether it is the first with its key.
//
// It reads, top to bottom, as the work goes:
//  - Batches. Lines are read, their keys folded and hashed, a batch at a time into buffers
//    that are reused from batch to batch; every kLinesPerGuess lines of a regular file, the
//    batch also carries a guess of the lines still to come, from the length lines have had
//    so far, so that the key tables grow once to about the room they will need instead of
//    doubling step by step into new memory.
//  - Who looks up what. Each key is looked up in one of two indexes, chosen by its hash, so
//    that all the lines of a key meet in one index and the first with each key is the one
//    kept. lookUp() is the one prefetch schedule of both: the table slot where a key's search
//    starts is loaded kAhead keys before its lookup, the stored key it will be compared with
//    kMatchAhead keys before, so that the cache misses of many keys overlap.
//  - The hand-over. On a regular file of BuildSettings::twoThreadsFrom bytes or more, a
//    second thread fills the batches and looks up its share of each in an index of its own,
//    while the caller's thread looks up the rest in the caller's index and writes; full
//    batches pass one way and empty ones back, each belonging to one thread at a time. On
//    anything smaller, and on a pipe, the caller's thread fills each batch itself (a small
//    one) and looks up every key: the same road on one thread.
// Only the thread that fills batches touches the reader, only the second thread its own index,
// only the caller's thread the caller's index. What each of these gained when it was measured
// is in docs/performance.md.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "buildSettings.h"
#include "cpu.h"
#include "keyIndex.h"
#include "lineReader.h"

namespace virudi {

class ReadAhead {
  public:
    struct Line {
        std::string_view text;
        bool first;  // the first line with its key: kept
    };

    // Looks keys up in `index`, which holds the key of the line before, with hash
    // `firstHash`; folds with the fold of the reader's encoding once `auto` decides.
    ReadAhead(LineReader& in, KeyIndex& index, std::uint64_t firstHash,
              const BuildSettings& settings);
    ~ReadAhead();  // stops and waits for the second thread, if there is one
    ReadAhead(const ReadAhead&) = delete;
    ReadAhead& operator=(const ReadAhead&) = delete;

    // The next line, looked up, valid until the next call; false at the end of the text. A
    // read error, a failure of either index, or a request to stop (Interrupted) is raised
    // only after every line before it has been handed out. The reader is not used after
    // false or an error.
    bool next(Line& line);
    // Bytes of the keys folded that are not valid UTF-8 (a UTF-8 text's strays), once next()
    // has returned false.
    std::uint64_t strayBytes() const noexcept { return strayBytes_; }

  private:
    // ---- batches ----
    // Each on cache lines of its own: the second thread fills one while this one reads another.
    struct alignas(cpu::kCacheLine) Batch {
        struct Record {
            std::size_t text, textLength, folded, foldedLength;
            std::uint64_t hash;
            bool first;  // set by the lookup
        };
        std::string text;    // the lines, one after another
        std::string folded;  // their folded keys
        std::vector<Record> records;
        // The records whose keys each thread looks up, in order.
        std::vector<std::uint32_t> callers, own;
        std::exception_ptr failure;  // after these lines
        bool last = false;
        std::size_t restGuess = 0;  // lines after these, as last guessed, or 0

        KeyIndex::Staged key(std::size_t i) const noexcept {
            const Record& r = records[i];
            return {std::string_view(folded.data() + r.folded, r.foldedLength), r.hash};
        }
        // After a failure at record `i`: the lines before it are handed out, then the failure.
        void endAt(std::size_t i, std::exception_ptr why) noexcept;
        void clear();
    };
    static constexpr std::size_t kBatchLines = 1024;
    static constexpr std::size_t kBatchBytes = std::size_t{64} << 10;
    // On one thread a batch is only the prefetch schedule's window, and smaller: each new
    // page of its room costs a fault, which a small base feels.
    static constexpr std::size_t kOneThreadLines = 128;
    static constexpr std::size_t kOneThreadBytes = std::size_t{8} << 10;

    // Many batches let one thread run ahead while the other is held up for a while (a page
    // fault, a table growing); the lines in full ones stop at what that many batches of short
    // lines hold, so that long lines, a batch each, are held a few at a time.
    static constexpr std::size_t kBatches = 32;
    static constexpr std::size_t kFullBytes = kBatches * kBatchBytes;
    // A batch's room beyond this, left by a long line, is given back.
    static constexpr std::size_t kKeptRoom = std::size_t{1} << 20;
    static_assert(kBatchLines <= UINT32_MAX, "a batch's records are counted in 32 bits");

    // Fills the batch with the lines that come next, each key folded, hashed and given to
    // one thread's list; a failure is kept in the batch, after the lines read before it.
    void fill(Batch& batch) noexcept;
    void fillLines(Batch& batch);

    // ---- who looks up what ----
    static constexpr std::size_t kAhead = 32;       // lines whose slots are loading
    static constexpr std::size_t kMatchAhead = 12;  // lines whose stored keys are loading
    static_assert(kMatchAhead < kAhead, "a stored key is found from a slot already loaded");
    static_assert(kOneThreadLines >= 2 * kAhead, "a batch holds the lines ahead a few times");
    // Looks up the records `which` of `batch` in `index`, in order, with the prefetches
    // ahead of them; records the batch no longer holds are skipped. On a failure the batch
    // ends before the record it failed on.
    static void lookUp(KeyIndex& index, Batch& batch, const std::vector<std::uint32_t>& which);
    // Before a batch's lookups in an index that takes `share` of the keys: tells it, when a
    // guess of the lines still to come is due, how many lookups that means.
    static void expect(KeyIndex& index, const Batch& batch, double share) noexcept;
    // Every this many lines of a file of known size, a guess of the lines after them is made
    // from the length lines have had so far.
    static constexpr std::size_t kLinesPerGuess = 4096;
    // The second thread's share of the keys: those where the upper half of the hash, exclusive-
    // or'ed with the first key's, is at least ownFrom_ (so the first key's lines stay with the
    // caller's index, which holds it). The share is fixed for the whole text, by the encoding
    // known once the first line is read and the file's size.
    static constexpr std::uint64_t kOwnFrom = 0x98000000;      // about 40%
    static constexpr std::uint64_t kOwnFromUtf8 = 0xC0000000;  // 25%
    static constexpr std::uint64_t kOwnNone = std::uint64_t{1} << 32;
    bool isOwn(std::uint64_t hash) const noexcept {
        return ((hash ^ firstHash_) >> 32) >= ownFrom_;
    }
    double callersShare() const noexcept { return static_cast<double>(ownFrom_) / 4294967296.0; }

    // ---- the hand-over ----
    bool threaded() const noexcept { return producer_.joinable(); }
    // Takes the next batch to hand out into current_; false when there is none.
    bool advance();
    void produce();  // the second thread
    void finishThread() noexcept;

    // Set up before the second thread starts, and only read after.
    LineReader& in_;
    KeyIndex& index_;
    std::uint64_t firstHash_;
    std::optional<std::uint64_t> fileSize_;  // of a regular file
    const StopRequest& stop_;
    BuildProgress* progress_;
    std::uint64_t ownFrom_ = kOwnNone;

    // The thread that fills batches', on cache lines of their own.
    alignas(cpu::kCacheLine) const KeyFold* fold_;
    bool decided_;         // the encoding is known
    std::string scratch_;  // a key folded
    std::size_t batchLines_ = kOneThreadLines;
    std::size_t batchBytes_ = kOneThreadBytes;
    std::size_t linesRead_ = 0;
    std::uint64_t bytesRead_ = 0;
    std::uint64_t strayBytes_ = 0;
    std::unique_ptr<KeyIndex> own_;  // the second thread's index

    // The caller's thread's, from here on.
    alignas(cpu::kCacheLine) std::unique_ptr<Batch> current_;  // being handed out
    std::size_t at_ = 0;                                       // its next record
    bool ended_ = false;

    std::mutex mutex_;
    std::condition_variable changed_;
    // Both have room for every batch from the start: handing a batch over never allocates,
    // and so never fails half-way.
    std::vector<std::unique_ptr<Batch>> free_;  // to fill
    struct FullBatches {                        // to hand out, in order: a ring of kBatches
        std::vector<std::unique_ptr<Batch>> ring = std::vector<std::unique_ptr<Batch>>(kBatches);
        std::size_t head = 0;
        std::size_t count = 0;
        bool empty() const noexcept { return count == 0; }
        void push(std::unique_ptr<Batch> batch) noexcept {
            ring[(head + count++) % kBatches] = std::move(batch);
        }
        std::unique_ptr<Batch> pop() noexcept {
            std::unique_ptr<Batch> batch = std::move(ring[head]);
            head = (head + 1) % kBatches;
            --count;
            return batch;
        }
    } full_;
    std::size_t fullBytes_ = 0;  // of the lines in them
    bool stopping_ = false;      // the caller's thread gives up
    // Their sizes, written under the mutex and read without it: a thread that finds none
    // waits a little (kSpins pauses) before it sleeps, since a sleep and a wake-up a batch at
    // a time cost two system calls and a thread switch each.
    std::atomic<std::size_t> freeCount_ = 0;
    std::atomic<std::size_t> fullCount_ = 0;
    static constexpr int kSpins = 4096;
    std::thread producer_;
};

}  // namespace virudi
