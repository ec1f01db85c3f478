// Lines handed to the build in batches, each with whether it is the first with its key, as
// ReadAhead hands them, with the work spread over the machine's cores: the keys are split by
// hash into the partitions of KeyTables, each looked up by a worker of its own.
//
// Each batch goes read -> split and fold -> look up -> hand out, through a ring of batches:
//  - Read (the reader's thread): the whole lines the reader holds, as they are in the file
//    (LineReader::nextLines), copied into the batch with where they begin; the tables'
//    memory checked at each batch's start (overBudget). Nothing is done a line at a time.
//  - Split and fold (whichever worker claims the batch first): the lines found by the line
//    rules (LineReader::splitLines), each key folded and hashed, and the batch's lines listed
//    by partition.
//  - Look up (worker p, every batch in order): the keys of partition p in its table, in input
//    order, with the one prefetch schedule (lookupSchedule.h), the answers in a list of p's
//    own, so that no two workers write to one cache line. Partitions never share a key, so
//    each decides the line kept for its keys alone, and the outcome is the one thread's. Each
//    worker counts the lines of every batch, so it knows each line's number (its place).
//  - Hand out (the caller's thread, every batch in order): each line with its partition's next
//    answer, where every lineStartsEvery-th line begins noted; the batch then goes back to
//    the reader.
// A batch's stage is published by its sequence number in an atomic (release, read with
// acquire): what a stage wrote is seen by the next. Threads that wait do so on a WakeUp. With
// no workers the caller's thread does every stage itself, a batch at a time: the same road on
// one thread, for the small bases of a run that is spread over the cores.
//
// Failures: a read error or a stop ends the batch after the lines read before it; a fold or a
// lookup that runs out of memory ends it before the line it failed on; the lines before are
// handed out, then the failure is raised. The reader and the workers end after a batch that
// is the last; the destructor closes the ring and waits for every thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "buildSettings.h"
#include "cpu.h"
#include "keyTables.h"
#include "lineReader.h"
#include "lookupSchedule.h"
#include "readAhead.h"
#include "threadSafety.h"
#include "wakeUp.h"

namespace virudi {

class PartitionedReadAhead {
  public:
    using Line = ReadAhead::Line;

    // Looks keys up in `tables`, with one worker thread for each of its partitions when
    // `threaded`, on the caller's thread otherwise; folds with the fold of the reader's
    // encoding once `auto` decides. BaseInRun::oneIndex does not apply: every key is looked
    // up in its partition.
    PartitionedReadAhead(LineReader& in, KeyTables& tables, const BuildSettings& settings,
                         const BaseInRun& inRun, bool threaded);
    ~PartitionedReadAhead();
    PartitionedReadAhead(const PartitionedReadAhead&) = delete;
    PartitionedReadAhead& operator=(const PartitionedReadAhead&) = delete;

    // As ReadAhead's: the next line, valid until the next call; false at the end of the text
    // or once the tables pass BaseInRun::tablesLimit, every thread ended by then. The reader
    // then stands after the last line handed out, linesRead() lines and bytesRead() bytes
    // after the base's first line.
    bool next(Line& line);
    std::uint64_t strayBytes() const noexcept {
        return strayBytes_.load(std::memory_order_relaxed);
    }
    bool overBudget() const noexcept {
        reader_.claim();  // its thread has ended with the text
        return overBudget_;
    }
    std::uint64_t linesRead() const noexcept {
        caller_.claim();
        return linesHanded_;
    }
    std::uint64_t bytesRead() const noexcept {
        caller_.claim();
        return bytesHanded_;
    }

  private:
    // Each on cache lines of its own; its stage's sequence numbers on one line apart.
    struct alignas(cpu::kCacheLine) Batch {
        struct Record {
            std::size_t start;  // where the line begins in `text`
            std::size_t text;   // where its text is: in `text`, or in `extra` when `cut`
            std::size_t textLength;
            std::size_t folded, foldedLength;
            std::uint64_t hash;
            bool cut;  // its text is its bytes without the CRs the line rules drop
        };
        // ---- read ----
        std::string text;              // whole lines, as they are in the file
        std::uint64_t fileOffset = 0;  // where they begin
        std::exception_ptr failure;    // after these lines (a read error, a stop)
        bool last = false;
        bool utf8 = false;  // read once the base was known to be UTF-8
        const KeyFold* fold = nullptr;
        // ---- split and fold ----
        std::vector<Record> records;
        std::string extra;                              // lines without their stray CRs
        std::string folded;                             // the folded keys
        std::vector<std::uint8_t> partition;            // each record's
        std::vector<std::vector<std::uint32_t>> which;  // each partition's records, in order
        std::uint64_t strays = 0;
        bool strayCrs = false;
        std::exception_ptr foldFailure;  // after the records
        // ---- look up: each partition's, written by its worker alone ----
        std::vector<std::vector<std::uint64_t>> found;  // kAdded, or the place stored
        std::vector<std::exception_ptr> lookupFailure;  // at its record which[p][found.size()]
        // ---- hand out ----
        std::vector<std::size_t> cursor;  // each partition's next answer

        // Each stage's sequence number of the batch it holds (+1, 0: none yet), and the
        // lookups done of all its uses (each use counts up by the number of partitions).
        alignas(cpu::kCacheLine) std::atomic<std::uint64_t> readSeq = 0;
        alignas(cpu::kCacheLine) std::atomic<std::uint64_t> foldSeq = 0;
        alignas(cpu::kCacheLine) std::atomic<std::uint64_t> lookups = 0;

        KeyIndex::Staged key(std::uint32_t i) const noexcept {
            const Record& r = records[i];
            return {std::string_view(folded.data() + r.folded, r.foldedLength), r.hash};
        }
        // What it holds once its lines are split, folded and looked up: the lines, the keys,
        // a record, a partition, a place in its partition's list and an answer a line.
        std::size_t heldBytes() const noexcept {
            return text.size() + extra.size() + folded.size() +
                   records.size() * (sizeof(Record) + sizeof(std::uint8_t) + sizeof(std::uint32_t) +
                                     sizeof(std::uint64_t));
        }
        std::string_view textOf(const Record& r) const noexcept {
            return {(r.cut ? extra : text).data() + r.text, r.textLength};
        }
        // The record partition p's lookups failed on, or records.size().
        std::size_t failedAt(std::size_t p) const noexcept;
        // The records handed out: all of them, or those before the first failure.
        std::size_t handedOut() const noexcept;
        // The failure raised once the records before `end` are handed out, if any.
        std::exception_ptr failureAt(std::size_t end) const noexcept;
        void clear(unsigned partitions);
        // The room a long line left goes back: each batch of the ring would keep it until
        // it is read again.
        void giveBackRoom() noexcept;
    };
    // The bytes of a batch: about kBatchLines lines, as long as the lines folded so far
    // have been, within these bounds (a line longer than that is a batch alone). So the
    // records of short lines stay few, and long ones make few batches.
    static constexpr std::uint64_t kBatchLines = 4096;
    static constexpr std::size_t kLeastBatchBytes = std::size_t{16} << 10;
    static constexpr std::size_t kBatchBytes = std::size_t{256} << 10;
    static constexpr std::size_t kKeptRoom = std::size_t{1} << 20;
    // The reader stops while the batches read and not yet handed out hold this much
    // (heldBytes, or their lines alone until they are folded).
    static constexpr std::size_t kBytesAhead = std::size_t{4} << 20;
    static constexpr std::uint64_t kAnnouncedFrom = std::uint64_t{16} << 20;

    // What one that looks keys up knows of the batches before the current one: their lines
    // (the places of the next ones) and how far into the file they went.
    struct Counted {
        std::uint64_t lines = 0;
        std::uint64_t bytes = 0;
    };

    // ---- read ----
    void fill(Batch& batch) noexcept REQUIRES(reader_);
    void readLinesInto(Batch& batch) REQUIRES(reader_);
    std::size_t batchBytes() const noexcept;
    void runReader();
    // ---- split and fold ----
    void fold(Batch& batch) const noexcept;
    // Splits and folds the next batch read and not yet claimed, if there is one; false when
    // there is none.
    bool foldNext();
    // ---- look up ----
    void lookUp(Batch& batch, unsigned p, Counted& before) const noexcept;
    template <Lookup kLookup>
    void lookUp(Batch& batch, unsigned p, std::uint64_t firstPlace) const;
    void runWorker(unsigned p);
    // ---- hand out ----
    bool nextBatch() REQUIRES(caller_);
    // The end of the lines: every thread ended, the failure raised if there is one.
    bool end(const Batch& batch) REQUIRES(caller_);
    Batch& slot(std::uint64_t seq) noexcept { return *ring_[seq % ring_.size()]; }
    std::uint64_t lookupsOfUse(std::uint64_t seq) const noexcept {
        return (seq / ring_.size() + 1) * tables_.count();
    }
    void stopThreads() noexcept;

    // Set up before the threads start, and only read after.
    LineReader& in_;
    KeyTables& tables_;
    std::optional<std::uint64_t> fileSize_;
    std::uint64_t firstOffset_;  // where the base's first line begins
    char separator_;
    const StopRequest& stop_;
    BuildProgress* progress_;
    const BaseInRun inRun_;
    bool places_;  // with BaseInRun::places or keepLast
    bool threaded_;
    std::vector<std::unique_ptr<Batch>> ring_;

    // The reader's thread (the caller's when there are no workers).
    ThreadRole reader_;
    alignas(cpu::kCacheLine) BaseFold fold_ GUARDED_BY(reader_);
    std::uint64_t bytesRead_ GUARDED_BY(reader_) = 0;
    bool overBudget_ GUARDED_BY(reader_) = false;

    // Shared between the threads.
    alignas(cpu::kCacheLine) std::atomic<std::uint64_t> nextFold_ = 0;  // the next to claim
    alignas(cpu::kCacheLine) std::atomic<std::uint64_t> released_ = 0;  // batches handed out
    std::atomic<std::size_t> bytesAhead_ = 0;  // of the batches read and not handed out
    alignas(cpu::kCacheLine) std::atomic<std::uint64_t> strayBytes_ = 0;
    std::atomic<std::uint64_t> linesFolded_ = 0;  // and their bytes, for batchBytes()
    std::atomic<std::uint64_t> bytesFolded_ = 0;
    WakeUp readerWakes_;  // a batch given back
    WakeUp workersWake_;  // a batch read, or folded
    WakeUp callerWakes_;  // a batch's lookups done

    // The caller's thread.
    ThreadRole caller_;
    alignas(cpu::kCacheLine) std::uint64_t seq_ GUARDED_BY(caller_) = 0;  // the batch handed out
    bool current_ GUARDED_BY(caller_) = false;  // slot(seq_) is being handed out
    std::size_t at_ GUARDED_BY(caller_) = 0;    // its next record
    std::size_t end_ GUARDED_BY(caller_) = 0;   // its records handed out
    bool ended_ GUARDED_BY(caller_) = false;
    bool strayCrs_ GUARDED_BY(caller_) = false;
    std::uint64_t linesHanded_ GUARDED_BY(caller_) = 0;
    std::uint64_t bytesHanded_ GUARDED_BY(caller_) = 0;
    Counted inline_ GUARDED_BY(caller_);  // with no workers: the caller's count

    std::vector<std::thread> threads_;
};

}  // namespace virudi
