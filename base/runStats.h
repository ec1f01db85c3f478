// The counts of a run as it goes: written by the build every few thousand lines and when it
// ends or fails, read by whoever shows them, on any thread.
#pragma once

#include <atomic>
#include <cstdint>

#include "threadSafety.h"

namespace virudi {

// Lines handled after each base's first, and those of them kept; 64 bits, so that no base is
// too long for them.
struct RunCounts {
    std::uint64_t processed = 0;
    std::uint64_t kept = 0;
    std::uint64_t deleted() const noexcept { return processed - kept; }
};

// The two counts published together: a reader never sees a processed count of one moment
// beside a kept count of another (which could make the deleted count negative).
class RunStats {
  public:
    void publish(RunCounts counts) noexcept {
        MutexLock lock(mutex_);
        counts_ = counts;
    }
    RunCounts read() const noexcept {
        MutexLock lock(mutex_);
        return counts_;
    }

  private:
    mutable Mutex mutex_;
    RunCounts counts_ GUARDED_BY(mutex_);
};

// The counts of the last run as the whole program sees them (the status line's), a view of
// that run's RunStats: the build publishes to both.
extern std::atomic<std::uint64_t> processedCount;  // lines handled after the first
extern std::atomic<std::uint64_t> keptCount;       // lines written after the first
extern std::atomic<bool> baseReady;                // the last build ran to its end
RunCounts runCounts() noexcept;
// Sets the program's view (the build does, as it goes; a test may).
void publishCounts(RunCounts counts) noexcept;

}  // namespace virudi
