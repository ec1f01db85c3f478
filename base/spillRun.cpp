#include "spillRun.h"

#include <algorithm>
#include <cerrno>

#include "ioError.h"

namespace virudi {

namespace {

// Lines or keys between two looks at the stop request, and two updates of the progress.
constexpr std::uint64_t kCheckEvery = 4096;

}  // namespace

SpillRun::SpillRun(const BuildSettings& settings, MemoryShares shares, bool places,
                   std::size_t bases, const AtSwitch& at)
    : stop_(*settings.stop),
      progress_(settings.progress),
      folder_(spillFolderOf(settings)),
      places_(places),
      at_(at),
      blocks_(settings.blocks),
      taken_(bases) {
    unsigned bits = partitionBitsFor(at, settings.memoryBudget);
    // Each partition holds a file open, and one more while it is looked up; a copy of a pipe
    // and the bases' own take a few.
    while (bits > 0 && (std::size_t{1} << bits) + kFilesBesidesPartitions > settings.spillFiles) {
        --bits;
    }
    // A partition split again holds its children's files and their removals open, at each
    // level: fewer children where the files left are few.
    const std::size_t left =
        settings.spillFiles > (std::size_t{1} << bits) + kFilesBesidesPartitions
            ? settings.spillFiles - (std::size_t{1} << bits) - kFilesBesidesPartitions
            : 0;
    unsigned fan = KeySpill::kMostSplitFan;
    while (fan > 0 && 2 * KeySpill::kSplitLevels * (std::size_t{1} << fan) > left) {
        --fan;
    }
    // A table of a few MiB costs little beside what any run takes: one is never split.
    spill_ = std::make_unique<KeySpill>(bits, folder_, places, shares.partitionBuffer(bits),
                                        std::max(shares.tables, kLeastTable), fan);
    linesBefore_ = runCounts().processed;
    if (progress_ != nullptr) {  // the reading goes on, its keys now to disk
        // After it the partitions, about as many bytes as the keys from here on, then what
        // is left of the bases read again.
        progress_->laterBytes.store(at.leftKnown ? 2 * at.bytesLeft : 0, std::memory_order_relaxed);
        progress_->phase.store(BuildProgress::Phase::keysToDisk, std::memory_order_relaxed);
    }
}

unsigned SpillRun::partitionBitsFor(const AtSwitch& at, std::uint64_t budget) noexcept {
    // Partitions enough for each to hold, with room to spare, its share of the keys the whole
    // run is guessed to have at the rate they have come so far (a pipe's rest guessed as
    // three times what came of the run before it).
    const std::uint64_t soFar = std::max<std::uint64_t>(at.bytesSoFar, 1);
    const std::uint64_t total = soFar + at.bytesLeft + (at.leftKnown ? 0 : 3 * soFar);
    const double wanted = 2.0 * static_cast<double>(at.tablesHeld) * static_cast<double>(total) /
                          static_cast<double>(soFar) /
                          static_cast<double>(std::max<std::uint64_t>(budget, 1));
    unsigned bits = 2;
    while (bits < kMostBits && static_cast<double>(std::uint64_t{1} << bits) < wanted) {
        ++bits;
    }
    return bits;
}

void SpillRun::stopIfAsked(const LineReader* in) const {
    // A reader already stopping hands out the lines it holds, then raises the stop itself.
    if (in != nullptr && in->stopping()) {
        return;
    }
    if (const int signal = stop_.requested()) {
        throw Interrupted(signal);
    }
}

void SpillRun::take(BaseCursor& cursor, std::uint64_t lineNumber, std::uint64_t bytesBefore,
                    std::vector<std::uint64_t>* lineStarts) {
    LineReader& in = cursor.reading();
    Taken& taken = taken_[cursor.index()];
    const std::uint64_t placeBase = std::uint64_t{cursor.index()} << kPlaceLineBits;
    std::optional<LineCopy> copy;
    if (!in.file().isRegular()) {
        copy.emplace(folder_);
    }
    std::uint64_t bytes = 0;
    if (lineNumber == 0 && !in.atEnd()) {  // a later base, from its first line
        const BaseCursor::First first = cursor.readFirst();
        spill_->add(first.key.folded, first.key.hash, placeBase + ++lineNumber);
        if (copy) {
            copy->add(first.text);
        }
        if (lineStarts != nullptr) {
            lineStarts->assign(1, 0);
        }
        ++taken.lines;
        bytes += first.text.size() + 1;
    }
    std::uint64_t strays = 0;
    Encoding known = in.encoding();
    const KeyFold* fold = &cursor.fold();
    std::string_view text;
    while (in.next(text)) {
        if (in.encoding() != known) {  // `auto` has decided: the lines before were ASCII
            known = in.encoding();
            fold = &cursor.fold();
        }
        if (taken.lines++ == 0) {
            taken.firstOffset = in.lineStart();
        }
        ++lineNumber;
        if (lineStarts != nullptr && (lineNumber - 1) % kLineStartsEvery == 0) {
            lineStarts->push_back(in.lineStart());
        }
        bytes += text.size() + 1;
        const std::string_view folded = fold->fold(in.key(), scratch_, strays);
        spill_->add(folded, KeyIndex::hashOf(folded), placeBase + lineNumber);
        if (copy) {
            copy->add(text);
        }
        ++linesTaken_;
        inputTaken_ += text.size() + 1;
        if (linesTaken_ % kCheckEvery == 0) {
            stopIfAsked(&in);
            if (progress_ != nullptr) {
                progress_->bytesRead.store(bytesBefore + bytes, std::memory_order_relaxed);
                progress_->linesRead.store(linesBefore_ + linesTaken_, std::memory_order_relaxed);
            }
        }
        if (!roomChecked_ && (linesTaken_ == kLinesBeforeRoomCheck ||
                              spill_->bytesAdded() >= kBytesBeforeRoomCheck)) {
            roomChecked_ = true;
            checkRoom();
        }
    }
    cursor.addStrays(strays);
    taken.encoding = in.encoding();
    if (copy) {
        taken.copy = std::make_unique<LineReader>(copy->finish());
    }
}

void SpillRun::checkRoom() const {
    // From the lines taken so far: their records' bytes a line, and their input's. The lines
    // to come are what is left of the bases (a pipe's unknown rest is not counted); the keys
    // the tables held each take about a record's bytes on disk. The partitions' files go
    // once they are looked up, while their removals are written, which take less than them.
    const double record =
        static_cast<double>(spill_->bytesAdded()) / static_cast<double>(linesTaken_);
    const double inputLine = static_cast<double>(inputTaken_) / static_cast<double>(linesTaken_);
    const std::uint64_t inputLeft = at_.bytesLeft > inputTaken_ ? at_.bytesLeft - inputTaken_ : 0;
    const double linesLeft = static_cast<double>(inputLeft) / std::max(inputLine, 1.0);
    const auto needed =
        static_cast<std::uint64_t>(record * (linesLeft + static_cast<double>(at_.keysHeld)));
    const std::optional<std::uint64_t> room = freeDiskSpace(folder_);
    if (room && *room < needed) {
        throw EInOutError("write a temporary file in", folder_, ENOSPC,
                          "the keys past the memory budget need about " + memoryText(needed) +
                              " there, and " + memoryText(*room) + " is free");
    }
}

void SpillRun::absorb(const KeyIndex& table) {
    std::uint64_t keys = 0;
    table.forEachKey(places_, [&](std::string_view key, std::uint64_t place) {
        if (++keys % (kCheckEvery * 16) == 0) {
            stopIfAsked(nullptr);
        }
        spill_->addSeen(key, KeyIndex::hashOf(key), place);
    });
}

void SpillRun::resolve(std::uint64_t writingBytes) {
    spill_->finishWriting();
    stopIfAsked(nullptr);
    // Each partition's table is made and freed in turn: what the freed tables leave in the
    // allocator's heap goes back each time, or the peak grows far past the budget
    // (docs/performance.md).
    giveBackFreeMemory();
    if (progress_ != nullptr) {
        progress_->partitions.store(spill_->partitions(), std::memory_order_relaxed);
        progress_->partition.store(1, std::memory_order_relaxed);
        progress_->begin(BuildProgress::Phase::partitions, spill_->keyBytes(), writingBytes);
    }
    for (unsigned p = 0; p < spill_->partitions(); ++p) {
        if (progress_ != nullptr) {
            progress_->partition.store(p + 1, std::memory_order_relaxed);
        }
        spill_->resolve(p, *blocks_, &stop_,
                        progress_ != nullptr ? &progress_->bytesRead : nullptr);
        giveBackFreeMemory();
    }
    if (places_) {
        removals_.emplace(spill_->removals());
        removalAhead_ = removals_->next(removalLine_, removalKept_);
    }
}

}  // namespace virudi
