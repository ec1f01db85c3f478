// Lines handed to the build in batches, each with whether it is the first with its key, on one
// thread or two (a run on more threads takes PartitionedReadAhead's road).
//
// Each batch goes fill -> look up -> hand out:
//  - Fill. Lines are read, their keys folded and hashed, a batch at a time into buffers that
//    are reused from batch to batch (fillBatch). Every kLinesPerGuess lines of a regular file,
//    the batch also carries a guess of the lines still to come, from the length lines have had
//    so far, so that the key tables grow once to about the room they will need instead of
//    doubling step by step into new memory.
//  - Look up. Each key is looked up in one of two indexes, chosen by its hash, so that all the
//    lines of a key meet in one index and the first with each key is the one kept: the
//    caller's index (the one given) or the second thread's, both with the one prefetch
//    schedule (lookupSchedule.h).
//  - Hand out. On a regular file of BuildSettings::twoThreadsFrom bytes or more, a second
//    thread fills the batches and looks up its share of each, then passes them through a
//    BatchQueue to the caller's thread, which looks up the rest and hands the lines out; on
//    anything smaller, and on a pipe, the caller's thread fills each batch itself (a small
//    one) and looks up every key: the same road on one thread.
// Only the thread that fills batches touches the reader, only the second thread its own index,
// only the caller's thread the caller's index. What each of these gained when it was measured
// is in docs/performance.md.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "batchQueue.h"
#include "buildSettings.h"
#include "cpu.h"
#include "keyIndex.h"
#include "lineReader.h"
#include "lookupSchedule.h"
#include "osFile.h"
#include "threadSafety.h"

namespace virudi {

// What a base that is one of several in a run needs besides.
struct BaseInRun {
    // Its keys meet those of other bases in the caller's index: every key is looked up
    // there, none in a second index of this base's own.
    bool oneIndex = false;
    // Windows-1251 keys are folded as text (foldFor).
    bool cp1251AsText = false;
    // Each key added is stored with its line's place, placeBase + its line number (the
    // first line is 1); a line whose key is there gets the place stored with it.
    bool places = false;
    std::uint64_t placeBase = 0;
    // Bytes of the run's bases before this one, counted in the progress.
    std::uint64_t bytesBefore = 0;
    // Bytes of the run's bases after this one, whose keys the tables will be asked for too
    // (PartitionedReadAhead's guess of the lookups to come).
    std::uint64_t bytesAfter = 0;
    // Where every lineStartsEvery-th line begins in the file, from line 1 + lineStartsEvery
    // on, appended by the thread that fills batches; read once the ReadAhead has ended.
    std::vector<std::uint64_t>* lineStarts = nullptr;
    std::uint64_t lineStartsEvery = 0;
    // The memory the key tables may take (MemoryShares::tables; 0: no bound): once they
    // pass it, the lines stop at the next batch's start, and overBudget() says so.
    std::uint64_t tablesLimit = 0;
    // With places, for keeping the last line of each key: each line's place replaces the one
    // stored with its key (KeyIndex::replace) unless that is below `keptBelow`, and a line
    // whose key was there gets the place that was. Kept last only where set.
    bool keepLast = false;
    std::uint64_t keptBelow = 0;
};

// The fold of a base's keys as its lines are read: that of the encoding given, or once `auto`
// decides, of the encoding decided (the lines before are ASCII, which folds alike either way),
// told to the progress. Touched by the thread that reads.
class BaseFold {
  public:
    BaseFold(const LineReader& in, bool cp1251AsText, bool loose, BuildProgress* progress)
        : cp1251AsText_(cp1251AsText), loose_(loose), progress_(progress) {
        note(in);
    }
    const KeyFold& fold() const noexcept { return *fold_; }
    // After each line read: the fold of the encoding, once it is known.
    void note(const LineReader& in) {
        if (fold_ == nullptr || (!decided_ && in.encoding() != Encoding::automatic)) {
            fold_ = in.mixed() ? &mixedFold(loose_, in.separator())
                               : &foldFor(in.encoding(), cp1251AsText_, loose_, in.separator());
            decided_ = in.encoding() != Encoding::automatic;
            if (progress_ != nullptr) {
                progress_->encoding.store(in.encoding(), std::memory_order_relaxed);
            }
        }
    }

  private:
    bool cp1251AsText_;
    bool loose_;
    BuildProgress* progress_;
    const KeyFold* fold_ = nullptr;
    bool decided_ = false;
};

// One read of a batch's filler, `read()` (true: something was read), unless a stop is asked
// for: a reader already stopping hands out the lines it holds, then raises the stop itself. At
// the end of the text, a stop or a read error, the batch is the last, the failure after the
// lines read before it; false then.
template <class Batch, class Read>
bool readUnlessStopped(Batch& batch, const LineReader& in, const StopRequest& stop,
                       const Read& read) {
    try {
        if (const int signal = in.stopping() ? 0 : stop.requested()) {
            throw Interrupted(signal);
        }
        if (read()) {
            return true;
        }
    } catch (...) {
        batch.failure = std::current_exception();
    }
    batch.last = true;
    return false;
}

class ReadAhead {
  public:
    struct Line {
        std::string_view text;
        bool first;  // the first line with its key: kept
        // The base is known to be UTF-8 (otherwise Windows-1251, or ASCII so far, which reads
        // alike in both).
        bool utf8;
        // With BaseInRun::places, for a line that is not first: the place stored with its key.
        std::uint64_t keptAt;
    };

    // Looks keys up in `index`, which holds the key of the line before, with hash
    // `firstHash`; folds with the fold of the reader's encoding once `auto` decides.
    ReadAhead(LineReader& in, KeyIndex& index, std::uint64_t firstHash,
              const BuildSettings& settings, const BaseInRun& inRun = BaseInRun());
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
    std::uint64_t strayBytes() const noexcept {
        filler_.claim();  // the filling has ended with the text
        return strayBytes_;
    }
    // Once next() has returned false: whether it ended because the tables passed
    // BaseInRun::tablesLimit rather than at the end of the text. The reader then stands just
    // after the last line handed out, line linesRead() + 1 of the base, bytesRead() bytes
    // after its first line's end, and the rest of the text is the caller's to read.
    bool overBudget() const noexcept {
        filler_.claim();
        return overBudget_;
    }
    std::uint64_t linesRead() const noexcept {
        filler_.claim();
        return linesRead_;
    }
    std::uint64_t bytesRead() const noexcept {
        filler_.claim();
        return bytesRead_;
    }
    // The second thread's index, if there is one (once next() has returned false), and
    // letting it go.
    const KeyIndex* secondIndex() const noexcept { return secondIndex_.get(); }
    void releaseSecondIndex() noexcept { secondIndex_.reset(); }
    std::unique_ptr<KeyIndex> takeSecondIndex() noexcept { return std::move(secondIndex_); }

  private:
    // ---- fill ----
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
        // The records whose keys each index looks up, in order.
        std::vector<std::uint32_t> forCaller, forSecond;
        std::exception_ptr failure;  // after these lines
        bool last = false;
        bool utf8 = false;          // read once the base was known to be UTF-8
        std::size_t restGuess = 0;  // lines after these, as last guessed, or 0
        // With BaseInRun::places: the place of the first record's line, and each record's
        // keptAt, set by the lookup.
        std::uint64_t firstPlace = 0;
        std::vector<std::uint64_t> keptAt;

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
    // Every this many lines of a file of known size, a guess of the lines after them is made
    // from the length lines have had so far.
    static constexpr std::size_t kLinesPerGuess = 4096;
    // Clears the batch and fills it with the lines that come next, each key folded, hashed
    // and given to one index's list; a failure is kept in the batch, after the lines read
    // before it.
    void fillBatch(Batch& batch) noexcept REQUIRES(filler_);
    void readLinesInto(Batch& batch) REQUIRES(filler_);

    // ---- look up ----
    static_assert(kOneThreadLines >= 2 * kSlotAhead, "a batch holds the lines ahead a few times");
    // Looks up the records `which` of `batch` in `index`, in order, with the prefetches
    // ahead of them (lookUpInOrder); records the batch no longer holds are skipped. On a
    // failure the batch ends before the record it failed on.
    template <Lookup kLookup>
    void lookUp(KeyIndex& index, Batch& batch, const std::vector<std::uint32_t>& which) const;
    void lookUp(KeyIndex& index, Batch& batch, const std::vector<std::uint32_t>& which) const {
        withLookup(inRun_.keepLast, places_,
                   [&](auto kind) { lookUp<kind.value>(index, batch, which); });
    }
    // Before a batch's lookups in an index that takes `share` of the keys: when the batch
    // carries a guess of the lines still to come, tells the index how many lookups that means.
    static void announceLinesToCome(KeyIndex& index, const Batch& batch, double share) noexcept;
    // The second index's share of the keys: those where the upper half of the hash, exclusive-
    // or'ed with the first key's, is at least secondFrom_ (so the first key's lines stay with
    // the caller's index, which holds it). The share is fixed for the whole text, by the
    // encoding known once the first line is read and the file's size.
    static constexpr std::uint64_t kSecondFrom = 0x98000000;      // about 40%
    static constexpr std::uint64_t kSecondFromUtf8 = 0xC0000000;  // 25%
    static constexpr std::uint64_t kSecondNone = std::uint64_t{1} << 32;
    bool forSecondIndex(std::uint64_t hash) const noexcept {
        return ((hash ^ firstHash_) >> 32) >= secondFrom_;
    }
    double callersShare() const noexcept { return static_cast<double>(secondFrom_) / 4294967296.0; }

    // ---- hand out ----
    bool twoThreads() const noexcept { return secondThread_.joinable(); }
    // Makes the next batch to hand out current_, filled and looked up; false when there is none.
    bool nextBatch() REQUIRES(caller_);
    void runSecondThread();  // fill and look up, into the queue, until it closes
    void stopSecondThread() noexcept;

    // Set up before the second thread starts, and only read after.
    LineReader& in_;
    KeyIndex& index_;
    std::uint64_t firstHash_;
    std::optional<std::uint64_t> fileSize_;  // of a regular file
    const StopRequest& stop_;
    BuildProgress* progress_;
    std::uint64_t secondFrom_ = kSecondNone;
    const BaseInRun inRun_;
    bool places_;  // with BaseInRun::places or keepLast

    // The thread that fills batches' (the second one, or the caller's when there is none), on
    // cache lines of their own; its second index is set up before it starts.
    ThreadRole filler_;
    alignas(cpu::kCacheLine) BaseFold fold_ GUARDED_BY(filler_);
    std::string scratch_ GUARDED_BY(filler_);  // a key folded
    std::size_t batchLines_ GUARDED_BY(filler_) = kOneThreadLines;
    std::size_t batchBytes_ GUARDED_BY(filler_) = kOneThreadBytes;
    std::uint64_t linesRead_ GUARDED_BY(filler_) = 0;
    std::uint64_t bytesRead_ GUARDED_BY(filler_) = 0;
    std::uint64_t strayBytes_ GUARDED_BY(filler_) = 0;
    bool overBudget_ GUARDED_BY(filler_) = false;
    std::unique_ptr<KeyIndex> secondIndex_;

    // The caller's thread's, from here on.
    ThreadRole caller_;
    alignas(cpu::kCacheLine) std::unique_ptr<Batch> current_ GUARDED_BY(caller_);  // handed out
    std::size_t at_ GUARDED_BY(caller_) = 0;  // its next record
    bool ended_ GUARDED_BY(caller_) = false;

    std::unique_ptr<BatchQueue<Batch>> queue_;  // with two threads
    std::thread secondThread_;
};

}  // namespace virudi
