#include "progressLine.h"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>

#include "language.h"
#include "newBase.h"

namespace virudi_cli {

namespace {

// The line's room where the width cannot be known (a file, with --progress): all of it.
constexpr std::size_t kNoTerminalWidth = 1000;

// 1023 B, 1.0 KiB, 12.3 MiB, 2.9 GiB: three figures at most, as people read sizes.
std::string sizeText(double bytes) {
    // TRANSLATORS: B is bytes, as in "1023 B".
    const char* const units[] = {virudi::msg("B"), virudi::msg("KiB"), virudi::msg("MiB"),
                                 virudi::msg("GiB"), virudi::msg("TiB")};
    std::size_t unit = 0;
    while (bytes >= 1024 && unit + 1 < std::size(units)) {
        bytes /= 1024;
        ++unit;
    }
    const int decimals = unit > 0 && bytes < 99.95 ? 1 : 0;
    return virudi::fill(virudi::msg("%1 %2"), {virudi::decimalText(bytes, decimals), units[unit]});
}

// 7 s, 2 min 05 s, 1 h 02 min, rounded up: what is left never shows as nothing.
std::string durationText(double seconds) {
    const auto whole = static_cast<std::uint64_t>(std::ceil(seconds));
    const auto twoDigits = [](std::uint64_t n) { return (n < 10 ? "0" : "") + std::to_string(n); };
    if (whole < 60) {
        // TRANSLATORS: a time left: seconds; minutes and seconds; hours and minutes.
        return virudi::fill(virudi::msg("%1 s"), {std::to_string(whole)});
    }
    if (whole < 3600) {
        return virudi::fill(virudi::msg("%1 min %2 s"),
                            {std::to_string(whole / 60), twoDigits(whole % 60)});
    }
    return virudi::fill(virudi::msg("%1 h %2 min"),
                        {std::to_string(whole / 3600), twoDigits(whole / 60 % 60)});
}

// The characters of UTF-8 `text` (its bytes that begin one), which is what a terminal shows.
std::size_t charactersOf(std::string_view text) {
    return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
        return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    }));
}

// The first `most` characters of UTF-8 `text`.
std::string_view firstCharacters(std::string_view text, std::size_t most) {
    std::size_t at = 0;
    for (std::size_t seen = 0; at < text.size(); ++at) {
        if ((static_cast<unsigned char>(text[at]) & 0xC0) != 0x80 && seen++ == most) {
            break;
        }
    }
    return text.substr(0, at);
}

}  // namespace

std::string progressLineText(const ProgressFigures& figures, std::size_t columns) {
    const std::string text = progressText(figures);
    const std::size_t room = columns > 1 ? columns - 1 : 0;
    std::string line = "virudi-dedup: " + text;
    if (charactersOf(line) <= room) {
        return line;
    }
    // The parts are separated by ", "; the first (how far) is the one kept longest.
    line = text;
    while (charactersOf(line) > room) {
        const std::size_t cut = line.rfind(", ");
        if (cut == std::string::npos) {
            return std::string(firstCharacters(line, room));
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
            text = virudi::msg("keys to disk: ");
            break;
        case Phase::partitions:
            // TRANSLATORS: the partition of the keys on disk being looked up, of how many.
            text = virudi::fill(virudi::msg("partition %1 of %2: "),
                                {std::to_string(f.partition), std::to_string(f.partitions)});
            break;
        case Phase::writing:
            text = virudi::msg("writing: ");
            break;
    }
    // (The parts are apart by ", " in every language: progressLineText cuts there.)
    if (f.fileSize > 0) {
        const std::uint64_t read = std::min(f.bytesRead, f.fileSize);
        // TRANSLATORS: %1 the percent read, %2 the file's size.
        text += virudi::fill(virudi::msg("%1% of %2"), {std::to_string(read * 100 / f.fileSize),
                                                        sizeText(static_cast<double>(f.fileSize))});
    } else {
        text +=
            sizeText(static_cast<double>(f.bytesRead)) + ", " +
            virudi::fill(virudi::msgN("%1 line", "%1 lines", f.lines), {std::to_string(f.lines)});
    }
    if (rate > 0) {
        // TRANSLATORS: a rate: %1 a size a second.
        text += ", " + virudi::fill(virudi::msg("%1/s"), {sizeText(rate)});
        const std::uint64_t left =
            (f.fileSize > f.bytesRead ? f.fileSize - f.bytesRead : 0) + f.laterBytes;
        if (f.fileSize > 0 && left > 0) {
            // TRANSLATORS: %1 the time left.
            text += ", " + virudi::fill(virudi::msg("%1 left"),
                                        {durationText(static_cast<double>(left) / rate)});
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
