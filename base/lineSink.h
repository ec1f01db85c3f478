// Where the lines of one base go: its output (emptied on its turn, its lines tagged, paired
// with the removed lines' file and the --why rows), what becomes of a kept and of a removed
// line (made UTF-8 for an output written in UTF-8, listed, its kept twin's place told), the
// counts of both, and, after a failure, the outputs settled on the last whole line.
//
// One sink a base, made when its turn comes; line() is on the hot road and stays inline.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "encoding.h"
#include "newBase.h"
#include "outFile.h"
#include "runStats.h"

namespace virudi {

// What every base's sink shares: the run's removed lines and places, where they are written.
struct SinkTargets {
    RemovedLines* removedLines = nullptr;
    OutFile* removedFile = nullptr;  // removedLines' file, if they are written to one
    RemovalPlaces* places = nullptr;
    OutFile* placesFile = nullptr;  // places' file, if they are written to one
    bool removedAsUtf8 = false;     // the removed lines' file is written in UTF-8
    FirstRemoval* firstRemoval = nullptr;
    OutFile* countsFile = nullptr;  // RunOptions::counts
    // RunOptions::removeSimilar, and how far the run has come through it.
    struct SimilarRemovals {
        const std::vector<SimilarPair>* pairs = nullptr;
        std::size_t next = 0;
    };
    SimilarRemovals* similarRemovals = nullptr;
};

class LineSink {
  public:
    // Base `index` of the run, whose first line's tag is `tagStart` (its place in the run),
    // counted after `before` (the counts of the bases before it) into `stats` and the
    // program's view of them (publishCounts).
    LineSink(RunBase& base, std::size_t index, const SinkTargets& targets, std::uint64_t tagStart,
             RunCounts before, RunStats& stats);

    // Its output (none for a known base: its lines are only counted).
    OutFile* output() const noexcept { return out_; }
    // Empties its output and the lists, and pairs them, as its turn begins.
    void begin();
    // The one empty line an empty base gives an output of its own.
    void writeEmptyBase();
    // Its first line, copied whatever it holds: the run's first line. Any other base's first
    // line is looked up, and comes through line().
    // With a `count`, the counts file gets its row too.
    void writeFirst(std::string_view text, bool utf8, std::uint64_t count = 0);

    // A line looked up: kept when `first`, otherwise removed for the line at `keptAt` (a
    // place, with --why).
    void line(std::string_view text, bool utf8, bool first, std::uint64_t keptAt) {
        if (base_.mixed) [[unlikely]] {
            utf8 = mixedLine(text);
        }
        const std::uint64_t tag = tagStart_ + copied_ + kept_ + removed_;
        if (first && targets_.similarRemovals != nullptr && removedAsSimilar(text, utf8, tag))
            [[unlikely]] {
            // removed after all, as similar to another
        } else if (first) {
            out_->writeLine(keptAsUtf8_ && !utf8 ? asUtf8(text, base_.keptConverted) : text, tag);
            ++kept_;
        } else {
            removedLine(text, utf8, keptAt, tag);
        }
        if ((kept_ + removed_) % kPublishEvery == 0) {
            publish();
        }
    }

    // A kept line, with the lines of the run that have its key for the counts file.
    void keptCounted(std::string_view text, bool utf8, std::uint64_t count);

    // Lines looked up, kept and removed so far (all but a first line copied).
    std::uint64_t kept() const noexcept { return kept_; }
    std::uint64_t removed() const noexcept { return removed_; }
    // The run's counts with this base's so far.
    RunCounts counts() const noexcept {
        return {before_.processed + kept_ + removed_, before_.kept + kept_};
    }
    void publish() const noexcept;

    // Its output written out, when no later base writes to it (`last`), or flushed with the
    // removed lines: a later failure never reaches back into this base.
    void end(bool last);
    // Its output and the lists written out as far as they are (a failed write raises).
    void flush();
    // After a failure or a stop: every output given up after its last whole line, the counts
    // and the removed lines cut back to what the outputs hold, and the base's first line lost
    // noted. The published counts then agree with the outputs.
    void settleAfterFailure() noexcept;

    static constexpr std::uint64_t kPublishEvery = 4096;

  private:
    // Whether a line of a base read a line at a time is UTF-8, its encoding counted.
    bool mixedLine(std::string_view text) noexcept {
        const Encoding e = lineEncoding(text, base_.separator);
        base_.mixedLines.add(e);
        return e == Encoding::utf8;
    }
    void removedLine(std::string_view text, bool utf8, std::uint64_t keptAt, std::uint64_t tag,
                     bool similar = false);
    // A line with a new key that RunOptions::removeSimilar asks to remove: removed, and true.
    bool removedAsSimilar(std::string_view text, bool utf8, std::uint64_t tag);
    // Before `kept` goes to the output: its row of the counts file.
    void writeCountRow(std::string_view kept, std::uint64_t count, std::uint64_t tag);
    void noteFirstRemoval(std::string_view text, bool utf8, std::uint64_t line,
                          std::uint64_t keptAt);
    std::string_view asUtf8(std::string_view text, RunBase::Converted& count);

    RunBase& base_;
    std::size_t index_;
    SinkTargets targets_;
    OutFile* out_;
    bool keptAsUtf8_;
    std::uint64_t tagStart_;
    RunCounts before_;
    RunStats& stats_;
    std::uint64_t copied_ = 0;  // 1 once its first line was copied (writeFirst)
    std::uint64_t kept_ = 0;
    std::uint64_t removed_ = 0;
    std::uint64_t outLinesBefore_ = 0;  // lines its output held before it (a merged base)
    std::string converted_;             // a line made UTF-8
    std::string countRow_;              // a line of the counts file
};

}  // namespace virudi
