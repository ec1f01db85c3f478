// Where threads wait for what other threads publish in atomics: a waiter checks its condition
// a while, pausing between checks (a pipeline stage is seldom kept waiting long), then sleeps;
// a publisher wakes the sleepers, and pays for a wake-up only when there are some.
//
// The contract: a publisher stores what it publishes (release), then calls wake(); a waiter's
// `ready` reads it (acquire). wake() reads the count of sleepers, and a waiter counts itself
// in before its last check, both as read-modify-writes of that count, so that one of the two
// always sees the other: no wake-up is lost. close() wakes every sleeper for good, and waitUntil()
// then answers false.
#pragma once

#include <atomic>
#include <condition_variable>

#include "cpu.h"
#include "threadSafety.h"

namespace virudi {

class WakeUp {
  public:
    // Waits until ready() (true), or until close() (false).
    template <class Ready>
    bool waitUntil(const Ready& ready) EXCLUDES(mutex_) {
        for (int i = 0; i < kSpins; ++i) {
            if (ready()) {
                return true;
            }
            if (closed_.load(std::memory_order_acquire)) {
                return false;
            }
            cpu::pause();
        }
        MutexLock lock(mutex_);
        sleepers_.fetch_add(1, std::memory_order_seq_cst);
        bool isReady;
        while (!(isReady = ready()) && !closed_.load(std::memory_order_seq_cst)) {
            lock.wait(changed_);
        }
        sleepers_.fetch_sub(1, std::memory_order_relaxed);
        return isReady && !closed_.load(std::memory_order_relaxed);
    }
    void wake() EXCLUDES(mutex_) {
        // A read-modify-write: the waiter's count is one too, so the two are ordered, and
        // one that reads 0 happens before the waiter's last check.
        if (sleepers_.fetch_add(0, std::memory_order_seq_cst) > 0) {
            { MutexLock lock(mutex_); }  // a sleeper is in its wait, or has not yet checked
            changed_.notify_all();
        }
    }
    void close() EXCLUDES(mutex_) {
        closed_.store(true, std::memory_order_seq_cst);
        { MutexLock lock(mutex_); }
        changed_.notify_all();
    }

  private:
    static constexpr int kSpins = 256;
    Mutex mutex_;
    std::condition_variable changed_;
    std::atomic<int> sleepers_ = 0;
    std::atomic<bool> closed_ = false;
};

}  // namespace virudi
