// The rest of a run once its key tables pass their share of the memory budget (the switch):
// every key from there on goes to disk (KeySpill), the lines of the base it happened in and
// of every later base taken in one pass; then the tables' keys after them, each partition
// looked up alone, and last an answer for each of those lines, in order, as its base's lines
// are read a second time and handed out.
//
// Only the caller's thread touches it; the read-ahead of the base it began in has ended.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "baseCursor.h"
#include "buildSettings.h"
#include "keyIndex.h"
#include "keySpill.h"
#include "lineReader.h"

namespace virudi {

class SpillRun {
  public:
    // What the run had come to at the switch, to choose how many partitions the keys get
    // and to guess the room they take on disk.
    struct AtSwitch {
        std::uint64_t tablesHeld = 0;  // the memory of the key tables
        std::uint64_t keysHeld = 0;    // the keys in them
        std::uint64_t bytesSoFar = 0;  // of the run's bases, read
        // Bytes of the run's bases from the switch on, as far as they are known, and whether
        // that is all of them (not when the switch came in a pipe).
        std::uint64_t bytesLeft = 0;
        bool leftKnown = true;
    };
    SpillRun(const BuildSettings& settings, MemoryShares shares, bool places, std::size_t bases,
             const AtSwitch& at);
    SpillRun(const SpillRun&) = delete;
    SpillRun& operator=(const SpillRun&) = delete;

    // ---- the pass over what is left ----
    // Every line left in the cursor's reader goes to disk. For the base the switch came in,
    // its reader stands after line `lineNumber`; for a later base (`lineNumber` 0), its first
    // line comes first. Line starts go to `lineStarts` every kLineStartsEvery lines where
    // given; `bytesBefore` is the bytes of the bases before it, for the progress. The lines
    // of a reader that cannot be read again are copied on the way.
    void take(BaseCursor& cursor, std::uint64_t lineNumber, std::uint64_t bytesBefore,
              std::vector<std::uint64_t>* lineStarts);
    // What the pass found of base `i`: the lines taken, the first one's start, the encoding
    // the reader decided, and the copy of a base that cannot be read again.
    struct Taken {
        std::uint64_t lines = 0;
        std::uint64_t firstOffset = 0;
        Encoding encoding = Encoding::automatic;
        std::unique_ptr<LineReader> copy;
    };
    Taken& taken(std::size_t i) { return taken_[i]; }

    // ---- the partitions ----
    // The keys of a table as it held them before the switch.
    void absorb(const KeyIndex& table);
    // Writes out what is buffered and looks every partition up; `writingBytes` are those to
    // be read again after, for the time left.
    void resolve(std::uint64_t writingBytes);
    unsigned partitions() const noexcept { return spill_->partitions(); }
    // The bytes of the partitions' files, as the partitions' phase reads them.
    std::uint64_t keyBytes() const noexcept { return spill_->keyBytes(); }

    // ---- the answers ----
    // For the next line taken, in the order taken: whether it is the first with its key, and
    // (with places) the place of the line that was, if not.
    struct Answer {
        bool first = false;
        std::uint64_t keptAt = 0;
    };
    Answer next() {  // on the second reading's road: inline
        ++answered_;
        Answer answer{!spill_->removed(answered_), 0};
        if (removalAhead_) {
            while (removalAhead_ && removalLine_ < answered_) {
                removalAhead_ = removals_->next(removalLine_, removalKept_);
            }
            if (removalAhead_ && removalLine_ == answered_) {
                answer.keptAt = removalKept_;
                removalAhead_ = removals_->next(removalLine_, removalKept_);
            }
        }
        return answer;
    }
    // Lines whose answers nobody asks for (a known base's): passed over.
    void skip(std::uint64_t lines) noexcept { answered_ += lines; }
    // The lines answered so far, out of those taken in all.
    std::uint64_t answered() const noexcept { return answered_; }

  private:
    static unsigned partitionBitsFor(const AtSwitch& at, std::uint64_t budget) noexcept;
    // Raises EInOutError when the disk has not the room the keys still to come are guessed
    // to take there, from what the first of them took.
    void checkRoom() const;
    void stopIfAsked(const LineReader* in) const;

    const StopRequest& stop_;
    BuildProgress* progress_;
    std::string folder_;
    bool places_;
    AtSwitch at_;
    LargeBlocks* blocks_;
    std::unique_ptr<KeySpill> spill_;
    std::vector<Taken> taken_;
    std::string scratch_;
    // The pass so far, for the room's guess.
    std::uint64_t linesTaken_ = 0;
    std::uint64_t inputTaken_ = 0;
    std::uint64_t linesBefore_ = 0;  // handed out before the switch
    bool roomChecked_ = false;
    // The answers.
    std::uint64_t answered_ = 0;
    std::optional<KeySpill::Removals> removals_;
    bool removalAhead_ = false;
    std::uint64_t removalLine_ = 0;
    std::uint64_t removalKept_ = 0;

    // Once this many lines' keys, or this many bytes of them, have gone to disk (before the
    // smallest partitions' buffers are full), the room the rest will take there is guessed.
    static constexpr std::uint64_t kLinesBeforeRoomCheck = 16384;
    static constexpr std::uint64_t kBytesBeforeRoomCheck = std::uint64_t{64} << 10;
    // At most 2^8 partitions: each is an open file.
    static constexpr unsigned kMostBits = 8;
    static constexpr std::size_t kFilesBesidesPartitions = 4;
    // The memory a partition's table may take however small the budget.
    static constexpr std::uint64_t kLeastTable = std::uint64_t{4} << 20;
};

}  // namespace virudi
