// Batches passed between two threads, in order: one thread fills empty batches and hands them
// over full, the other takes the full ones in the order they were handed over and gives them
// back empty to be filled again.
//
// The contract:
//  - takeEmpty() and handFull() are called by the filling thread only; takeFull(),
//    giveBack() and close() by the other thread only.
//  - A batch belongs to one thread at a time: whoever took it last. Its contents are read and
//    written without a lock; only the lists of which batch is where are shared, under one
//    mutex, and the lock taken on each move orders what was written into it before the move.
//  - Every batch is made up front and the lists have room for all of them: moving a batch
//    never allocates, and so never fails half-way.
//  - The full batches hold at most `fullBytes` between them (the bytes the filler names for
//    each): a batch of long lines is held a few at a time, not as many as there are batches.
//  - close() wakes a filler that waits and makes takeEmpty() answer null from then on; a
//    batch the filler holds stays its own until it hands it over or drops it.
// Waiting, on either side, costs a sleep and a wake-up (two system calls and a thread switch)
// unless it is kept from happening a batch at a time:
//  - The other thread, finding no full batch, holds the whole pipeline up: it pauses a little
//    (kSpins pauses, on a count read without the lock) before it sleeps.
//  - The filler, finding no empty batch, is a whole queue ahead: it sleeps at once, until a
//    quarter of the batches are back (and the full ones hold at most three quarters of their
//    limit), so that one wake-up pays for many batches and no CPU time goes on pauses
//    while the other thread has that much to do.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

#include "cpu.h"
#include "threadSafety.h"

namespace virudi {

template <typename Batch>
class BatchQueue {
  public:
    // Makes `batches` empty batches (at least one).
    BatchQueue(std::size_t batches, std::size_t fullBytes)
        : fullLimit_(fullBytes), resumeEmpty_(batches / 4 > 0 ? batches / 4 : 1), full_(batches) {
        empty_.reserve(batches);
        for (std::size_t i = 0; i < batches; ++i) {
            empty_.push_back(std::make_unique<Batch>());
        }
    }
    BatchQueue(const BatchQueue&) = delete;
    BatchQueue& operator=(const BatchQueue&) = delete;

    // ---- the filling thread ----
    // An empty batch, once one is free and the full ones hold less than the limit; null once
    // the queue is closed.
    std::unique_ptr<Batch> takeEmpty() EXCLUDES(mutex_) {
        MutexLock lock(mutex_);
        if (!closed_ && !canTake()) {
            fillerWaits_ = true;
            while (!closed_ && !canResume()) {
                lock.wait(changed_);
            }
            fillerWaits_ = false;
        }
        if (closed_) {
            return nullptr;
        }
        std::unique_ptr<Batch> batch = std::move(empty_.back());
        empty_.pop_back();
        return batch;
    }
    // Hands `batch`, holding `bytes`, to the other thread, after every batch handed before.
    void handFull(std::unique_ptr<Batch> batch, std::size_t bytes) noexcept EXCLUDES(mutex_) {
        {
            MutexLock lock(mutex_);
            full_.push(std::move(batch), bytes);
            fullBytes_ += bytes;
            fullCount_.store(full_.count, std::memory_order_relaxed);
        }
        changed_.notify_all();
    }

    // ---- the other thread ----
    // The next full batch, waiting for it.
    std::unique_ptr<Batch> takeFull() EXCLUDES(mutex_) {
        spinWhileNone(fullCount_);
        MutexLock lock(mutex_);
        while (full_.count == 0) {
            lock.wait(changed_);
        }
        auto [batch, bytes] = full_.pop();
        fullBytes_ -= bytes;
        fullCount_.store(full_.count, std::memory_order_relaxed);
        return std::move(batch);
    }
    // Gives a batch taken with takeFull() back, to be filled again.
    void giveBack(std::unique_ptr<Batch> batch) noexcept EXCLUDES(mutex_) {
        bool wake;
        {
            MutexLock lock(mutex_);
            empty_.push_back(std::move(batch));  // never grows: it had room for every batch
            wake = fillerWaits_ && canResume();
        }
        if (wake) {
            changed_.notify_all();
        }
    }
    // Stops the filler: it takes no batch after this.
    void close() noexcept EXCLUDES(mutex_) {
        {
            MutexLock lock(mutex_);
            closed_ = true;
        }
        changed_.notify_all();
    }

  private:
    bool canTake() const noexcept REQUIRES(mutex_) {
        return !empty_.empty() && fullBytes_ < fullLimit_;
    }
    // A filler that had to wait goes on once a quarter of the batches are free for it.
    bool canResume() const noexcept REQUIRES(mutex_) {
        return canTake() && empty_.size() >= resumeEmpty_ && fullBytes_ <= fullLimit_ / 4 * 3;
    }

    static constexpr int kSpins = 4096;
    static void spinWhileNone(const std::atomic<std::size_t>& count) noexcept {
        for (int i = 0; i < kSpins && count.load(std::memory_order_relaxed) == 0; ++i) {
            cpu::pause();
        }
    }

    // The full batches in the order they were handed over: a ring with room for every batch.
    struct Ring {
        struct Entry {
            std::unique_ptr<Batch> batch;
            std::size_t bytes = 0;
        };
        explicit Ring(std::size_t size) : entries(size) {}
        std::vector<Entry> entries;
        std::size_t head = 0;
        std::size_t count = 0;
        void push(std::unique_ptr<Batch> batch, std::size_t bytes) noexcept {
            entries[(head + count++) % entries.size()] = {std::move(batch), bytes};
        }
        Entry pop() noexcept {
            Entry entry = std::move(entries[head]);
            head = (head + 1) % entries.size();
            --count;
            return entry;
        }
    };

    const std::size_t fullLimit_;
    const std::size_t resumeEmpty_;  // empty batches a waiting filler waits for
    Mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::unique_ptr<Batch>> empty_ GUARDED_BY(mutex_);
    Ring full_ GUARDED_BY(mutex_);
    std::size_t fullBytes_ GUARDED_BY(mutex_) = 0;
    bool closed_ GUARDED_BY(mutex_) = false;
    bool fillerWaits_ GUARDED_BY(mutex_) = false;
    // The full list's size, written under the mutex and read without it, for the pauses only.
    std::atomic<std::size_t> fullCount_ = 0;
};

}  // namespace virudi
