// The progress line of virudi-dedup: one line on standard error, drawn by a thread of its
// own from the figures the build publishes, redrawn in place and erased at the end.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <string>
#include <thread>

#include "buildSettings.h"
#include "osFile.h"
#include "threadSafety.h"

namespace virudi_cli {

// What the line shows at one moment.
struct ProgressFigures {
    std::uint64_t bytesRead = 0;
    std::uint64_t fileSize = 0;  // 0 for a pipe
    std::uint64_t lines = 0;
    double seconds = 0;  // since the phase began
    virudi::BuildProgress::Phase phase = virudi::BuildProgress::Phase::reading;
    unsigned partition = 0;  // in Phase::partitions
    unsigned partitions = 0;
    // Past the budget, the bytes the phases after this one go through (a guess), which the
    // time left counts at this phase's rate.
    std::uint64_t laterBytes = 0;
};

// "37% of 2.9 GiB, 412 MiB/s, 4 s left" for a regular file, "1.1 GiB, 12345678 lines,
// 412 MiB/s" for a pipe; past the memory budget after what the run is doing: "keys to disk:
// 37% of 2.9 GiB, …", "partition 3 of 6: 50% of 412 MiB, …", "writing: 12% of 1.4 GiB, …".
std::string progressText(const ProgressFigures& figures);
// The whole line for a terminal of `columns` columns, shorter than that (a line that fills the
// last column would wrap): "virudi-dedup: " and the parts of progressText(), dropping from
// the end of the line's parts and then the name until it fits, cut as a last resort.
std::string progressLineText(const ProgressFigures& figures, std::size_t columns);

// Shows the build's progress on `terminal` once it has existed for `delay`, and then at most
// every `interval`, until it is destroyed, when it erases the line. It writes nothing after
// its destructor returns, so the program's own messages, written after it, stand alone on
// their lines.
class ProgressLine {
  public:
    explicit ProgressLine(const virudi::BuildProgress& progress, virudi::File terminal,
                          std::chrono::milliseconds delay = std::chrono::seconds(1),
                          std::chrono::milliseconds interval = std::chrono::milliseconds(100));
    ~ProgressLine();
    ProgressLine(const ProgressLine&) = delete;
    ProgressLine& operator=(const ProgressLine&) = delete;

  private:
    void draw(std::chrono::steady_clock::time_point started) EXCLUDES(mutex_);
    ProgressFigures figures(std::chrono::steady_clock::time_point now);
    void put(const std::string& text);

    const virudi::BuildProgress& progress_;
    virudi::File terminal_;
    std::chrono::milliseconds delay_;
    std::chrono::milliseconds interval_;
    std::size_t width_ = 0;  // of the line on the terminal now
    // The drawing thread's own: the phase it showed last, and when its rate began.
    virudi::BuildProgress::Phase phase_ = virudi::BuildProgress::Phase::reading;
    std::chrono::steady_clock::time_point phaseStarted_;
    virudi::Mutex mutex_;
    std::condition_variable wake_;
    bool done_ GUARDED_BY(mutex_) = false;
    std::thread drawer_;
};

}  // namespace virudi_cli
