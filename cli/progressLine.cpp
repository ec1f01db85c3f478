#include "progressLine.h"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>

#include "newBase.h"

namespace virudi_cli {

namespace {

// The line's room where the width cannot be known (a file, with --progress): all of it.
constexpr std::size_t kNoTerminalWidth = 1000;

// 1023 B, 1.0 KiB, 12.3 MiB, 2.9 GiB: three figures at most, as people read sizes.
std::string sizeText(double bytes) {
    static constexpr const char* kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    std::size_t unit = 0;
    while (bytes >= 1024 && unit + 1 < std::size(kUnits)) {
        bytes /= 1024;
        ++unit;
    }
    char text[32];
    if (unit == 0) {
        std::snprintf(text, sizeof text, "%.0f B", bytes);
    } else {
        std::snprintf(text, sizeof text, bytes < 99.95 ? "%.1f %s" : "%.0f %s", bytes,
                      kUnits[unit]);
    }
    return text;
}

// 7 s, 2 min 05 s, 1 h 02 min, rounded up: what is left never shows as nothing.
std::string durationText(double seconds) {
    const auto whole = static_cast<std::uint64_t>(std::ceil(seconds));
    char text[48];
    if (whole < 60) {
        std::snprintf(text, sizeof text, "%" PRIu64 " s", whole);
    } else if (whole < 3600) {
        std::snprintf(text, sizeof text, "%" PRIu64 " min %02" PRIu64 " s", whole / 60, whole % 60);
    } else {
        std::snprintf(text, sizeof text, "%" PRIu64 " h %02" PRIu64 " min", whole / 3600,
                      whole / 60 % 60);
    }
    return text;
}

}  // namespace

std::string progressLineText(const ProgressFigures& figures, std::size_t columns) {
    const std::string text = progressText(figures);
    const std::size_t room = columns > 1 ? columns - 1 : 0;
    std::string line = "virudi-dedup: " + text;
    if (line.size() <= room) {
        return line;
    }
    // The parts are separated by ", "; the first (how far) is the one kept longest.
    line = text;
    while (line.size() > room) {
        const std::size_t cut = line.rfind(", ");
        if (cut == std::string::npos) {
            return line.substr(0, room);
        }
        line.resize(cut);
    }
    return line;
}

std::string progressText(const ProgressFigures& f) {
    using Phase = virudi::BuildProgress::Phase;
    const double rate = f.seconds > 0 ? static_cast<double>(f.bytesRead) / f.seconds : 0;
    std::string text;
    switch (f.phase) {
        case Phase::reading:
            break;
        case Phase::keysToDisk:
            text = "keys to disk: ";
            break;
        case Phase::partitions:
            text = "partition " + std::to_string(f.partition) + " of " +
                   std::to_string(f.partitions) + ": ";
            break;
        case Phase::writing:
            text = "writing: ";
            break;
    }
    if (f.fileSize > 0) {
        const std::uint64_t read = std::min(f.bytesRead, f.fileSize);
        text += std::to_string(read * 100 / f.fileSize) + "% of " +
                sizeText(static_cast<double>(f.fileSize));
    } else {
        text +=
            sizeText(static_cast<double>(f.bytesRead)) + ", " + std::to_string(f.lines) + " lines";
    }
    if (rate > 0) {
        text += ", " + sizeText(rate) + "/s";
        const std::uint64_t left =
            (f.fileSize > f.bytesRead ? f.fileSize - f.bytesRead : 0) + f.laterBytes;
        if (f.fileSize > 0 && left > 0) {
            text += ", " + durationText(static_cast<double>(left) / rate) + " left";
        }
    }
    return text;
}

ProgressLine::ProgressLine(const virudi::BuildProgress& progress, virudi::File terminal,
                           std::chrono::milliseconds delay, std::chrono::milliseconds interval)
    : progress_(progress),
      terminal_(std::move(terminal)),
      delay_(delay),
      interval_(interval),
      phaseStarted_(std::chrono::steady_clock::now()),
      drawer_([this, started = phaseStarted_] { draw(started); }) {}

ProgressLine::~ProgressLine() {
    {
        const virudi::MutexLock lock(mutex_);
        done_ = true;
    }
    wake_.notify_one();
    drawer_.join();
    if (width_ > 0) {
        put("");
    }
}

void ProgressLine::draw(std::chrono::steady_clock::time_point started) {
    virudi::MutexLock lock(mutex_);
    auto next = started + delay_;
    for (;;) {
        while (!done_ && lock.waitUntil(wake_, next)) {
        }
        if (done_) {
            return;
        }
        const auto now = std::chrono::steady_clock::now();
        // The width is asked each time: a terminal made narrower is followed at once.
        put(progressLineText(figures(now), terminal_.terminalColumns().value_or(kNoTerminalWidth)));
        next = now + interval_;
    }
}

// What to show at `now`; the rate is the phase's own, from when the line first saw it.
ProgressFigures ProgressLine::figures(std::chrono::steady_clock::time_point now) {
    ProgressFigures f;
    f.phase = progress_.phase.load(std::memory_order_relaxed);
    f.partition = progress_.partition.load(std::memory_order_relaxed);
    f.partitions = progress_.partitions.load(std::memory_order_relaxed);
    // A new phase begins its own rate, except that the keys going to disk are the reading
    // going on.
    if (f.phase != phase_) {
        phase_ = f.phase;
        if (f.phase != virudi::BuildProgress::Phase::keysToDisk) {
            phaseStarted_ = now;
        }
    }
    f.bytesRead = progress_.bytesRead.load(std::memory_order_relaxed);
    f.fileSize = progress_.fileSize.load(std::memory_order_relaxed);
    // Lines handed out, or, while the keys go to disk and none is, the lines read.
    f.lines = std::max(progress_.counts.read().processed,
                       progress_.linesRead.load(std::memory_order_relaxed));
    f.laterBytes = progress_.laterBytes.load(std::memory_order_relaxed);
    f.seconds = std::chrono::duration<double>(now - phaseStarted_).count();
    return f;
}

// Draws `text` over the line drawn before, from its start; an empty text erases it and leaves
// the cursor where the line began.
void ProgressLine::put(const std::string& text) {
    std::string line = "\r" + text;
    if (text.size() < width_) {
        line.append(width_ - text.size(), ' ');
        line += '\r';
    }
    width_ = text.size();
    int error = 0;
    std::size_t at = 0;  // a terminal that fails is not worth a message: the line is dropped
    while (at < line.size() && error == 0) {
        at += terminal_.write(line.data() + at, line.size() - at, error);
    }
}

}  // namespace virudi_cli
