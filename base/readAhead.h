// Lines handed to the build some way ahead of their turn, each with whether it is the first
// with its key: each is read, folded and hashed a few dozen lines before it is looked up, and
// the stored key it will be compared with (and the part of the key index that leads to it) is
// fetched some lines before. The index's cache misses then overlap instead of following one
// another.
//
// On a large file the reading, folding and hashing run on a second thread, in batches of
// lines, while the caller's thread looks the keys up and writes: the two halves of the work
// then overlap as well. The keys are shared out between the two threads by their hash: the
// second thread looks up its share in an index of its own as it fills each batch, so that
// both cores wait for memory at once. A key's lines all go to one index, so the first line
// with each key is still the one kept. Only the second thread touches the reader and its own
// index, only the caller's thread the caller's index; a batch belongs to one of them at a time.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "cpu.h"
#include "keyIndex.h"
#include "lineReader.h"

namespace virudi {

// Regular files from this size up are read on a second thread (16 MiB: see readAhead.cpp);
// tests set it to 0 to take that way on any file, or to the largest value to keep to one.
extern std::uint64_t twoThreadsFrom;
// UTF-8 files from this size up have the second thread look up a share of the keys (see
// ReadAhead::ownFromFor); tests set it to 0 or to the largest value to take either way.
extern std::uint64_t utf8SharedFrom;
// Files from this size up have each thread, while it waits for the other, make memory ready
// for the other's index (KeyIndex::prepareSpare); tests set it as above.
extern std::uint64_t sparesFrom;

class ReadAhead {
  public:
    struct Line {
        std::string_view text;
        KeyIndex::Staged key;
        bool first;  // the first line with its key: kept
    };

    // Looks keys up in `index`, which holds the key of the line before, with hash
    // `firstHash`. Stages with the fold of the reader's encoding, told to `index` once `auto`
    // decides.
    ReadAhead(LineReader& in, KeyIndex& index, std::uint64_t firstHash);
    ~ReadAhead();  // stops and waits for the second thread, if there is one
    ReadAhead(const ReadAhead&) = delete;
    ReadAhead& operator=(const ReadAhead&) = delete;

    // The next line with its staged key, looked up, valid until the next call; false at the
    // end of the text. A read error, or a request to stop (Interrupted), is raised only after every
    // line read before it has been handed out. The reader is not used after false or an error.
    bool next(Line& line);

  private:
    // Lines read ahead; the table slot of the farthest is loaded as it comes in.
    static constexpr std::size_t kAhead = 32;
    // Lines ahead whose stored keys are loaded, their slots having arrived by then.
    static constexpr std::size_t kMatchAhead = 12;
    // Lines held ahead stop at this many bytes, so that long lines are held one at a time.
    static constexpr std::size_t kAheadBytes = std::size_t{1} << 20;

    // ---- on one thread: a short ring of lines ----
    struct Pending {
        std::string line;
        std::string folded;
        KeyIndex::Staged key;
    };
    bool nextInline(Line& line);
    void release();  // gives up the line handed out last

    // ---- on two threads: batches ----
    // Each on cache lines of its own: the second thread fills one while this one reads another.
    struct alignas(cpu::kCacheLine) Batch {
        struct Record {
            std::size_t text, textLength, folded, foldedLength;
            std::uint64_t hash;
            std::int8_t first;  // looked up on the second thread, or kNotLookedUp
        };
        static constexpr std::int8_t kNotLookedUp = -1;
        std::string text;    // the lines, one after another
        std::string folded;  // their folded keys
        std::vector<Record> records;
        std::exception_ptr failure;  // after these lines
        bool last = false;
        std::size_t restGuess = 0;  // lines after these, as last guessed, or 0
        void clear();
    };
    // Small batches keep the room they take, and the page faults of its first use, small:
    // 1,024 lines made the 1M base 0.97x the time of 4,096. Many of them let one thread run
    // ahead while the other is held up for a while (a 2 MiB page's fault, a table growing):
    // 32 instead of 4 made the 10M base 0.83-0.95x the time in five sets of runs, 1M 0.96-1.00x.
    // The lines waiting in full batches stop at what that many batches of short lines hold,
    // so that long lines, a batch each, are held a few at a time.
    static constexpr std::size_t kBatches = 32;
    static constexpr std::size_t kBatchLines = 1024;
    static constexpr std::size_t kBatchBytes = std::size_t{64} << 10;
    static constexpr std::size_t kFullBytes = kBatches * kBatchBytes;
    bool nextThreaded(Line& line);
    void produce();  // the second thread
    // Fills the batch; every line's key is hashed but the last one's (hashLast()).
    void fillBatch(Batch& batch, const KeyFold*& fold);
    // Hashes the key of the batch's last line, and takes it if it is in this thread's share.
    // Each key is hashed a line after it is folded, from the batch: by then the stores of the
    // fold have reached the cache, where the hash's loads find them without waiting.
    void hashLast(Batch& batch);
    // Looks up the second thread's share of the batch's keys, in its own index.
    void lookUpOwn(Batch& batch);
    // The second thread's share of the keys: those where the upper half of the hash, exclusive-
    // or'ed with the first key's, is at least ownFrom_. That is about 40% of them for
    // Windows-1251 (shares of 34% and 50% were slower). UTF-8 keys take the second thread
    // longer to fold, so it looks up none of them below utf8SharedFrom (against 25%: 0.87x
    // on 87 MB, 0.95x on 349 MB) and 25% from there, where the caller's lookups go to memory
    // (none: 1.09x on 874 MB); the caller's thread writes as well. The share is fixed for the
    // whole text, by the encoding known once the first line is read and the file's size. The
    // first key's lines stay with the caller's index, which holds it.
    static constexpr std::uint64_t kOwnFrom = 0x98000000;
    static constexpr std::uint64_t kOwnFromUtf8 = 0xC0000000;
    static constexpr std::uint64_t kOwnNone = std::uint64_t{1} << 32;
    static std::uint64_t ownFromFor(Encoding encoding, std::optional<std::uint64_t> fileSize) {
        if (encoding != Encoding::utf8) {
            return kOwnFrom;
        }
        return fileSize && *fileSize >= utf8SharedFrom ? kOwnFromUtf8 : kOwnNone;
    }
    bool isOwn(std::uint64_t hash) const noexcept {
        return ((hash ^ firstHash_) >> 32) >= ownFrom_;
    }
    // The share of the keys that each thread looks up.
    double ownShare() const noexcept { return 1.0 - callersShare(); }
    double callersShare() const noexcept { return static_cast<double>(ownFrom_) / 4294967296.0; }
    static KeyIndex::Staged staged(const Batch& batch, std::size_t i) noexcept {
        const Batch::Record& r = batch.records[i];
        return {std::string_view(batch.folded.data() + r.folded, r.foldedLength), r.hash};
    }
    void finishThread() noexcept;

    // Every this many lines of a file of known size, the index is told how many more lines
    // the rest of it holds at the length lines have had so far.
    static constexpr std::size_t kLinesPerGuess = 4096;
    // Counts a line read, `lineBytes` long; returns the guess of the lines left when one is
    // due, or 0.
    std::size_t counted(std::size_t lineBytes) noexcept;

    // Read by both threads and written by neither while they run.
    LineReader& in_;
    KeyIndex& index_;
    std::uint64_t firstHash_;
    std::optional<std::uint64_t> fileSize_;  // of a regular file
    std::uint64_t ownFrom_;
    bool spares_;  // each thread makes memory ready for the other's index while it waits

    // Written for every line by the thread that reads, on cache lines of their own.
    alignas(cpu::kCacheLine) std::size_t linesRead_ = 0;
    std::uint64_t bytesRead_ = 0;
    bool decided_;                      // the encoding is known (on the thread that reads)
    std::unique_ptr<KeyIndex> own_;     // the second thread's index
    std::vector<std::uint32_t> owned_;  // where its keys are in the batch being filled

    // The caller's thread's, from here on.
    alignas(cpu::kCacheLine) std::array<Pending, kAhead> ring_;
    std::size_t head_ = 0;
    std::size_t waiting_ = 0;
    std::size_t aheadBytes_ = 0;
    bool handedOut_ = false;
    bool more_ = true;
    std::exception_ptr readFailure_;

    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::unique_ptr<Batch>> free_;  // to fill
    std::deque<std::unique_ptr<Batch>> full_;   // to hand out, in order
    std::size_t fullBytes_ = 0;                 // of the lines in them
    // Their sizes, written under the mutex and read without it: a thread that finds none
    // waits a little (kSpins pauses) before it sleeps. A sleep and a wake-up a batch at a
    // time cost two system calls and a thread switch each; on the 1M base, waiting first
    // took the switches from 763 to 54 and the time to 0.95x.
    std::atomic<std::size_t> freeCount_ = 0;
    std::atomic<std::size_t> fullCount_ = 0;
    static constexpr int kSpins = 4096;
    bool stopping_ = false;           // the caller's thread gives up
    std::unique_ptr<Batch> current_;  // being handed out
    std::size_t at_ = 0;              // its next record
    std::thread producer_;
};

}  // namespace virudi
