// What a build is told besides its files: how keys compare, from what size the work is
// shared with a second thread, where the key indexes take their memory, what asks it to
// stop and where it tells how far it has come. The defaults below are the programs' own, in
// this one place; tests pass their own.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "encoding.h"
#include "largePages.h"
#include "osFile.h"
#include "runStats.h"

namespace virudi {

// How far a build has come, written by the build as it goes and read by another thread
// (relaxed loads are enough: each figure stands alone).
struct BuildProgress {
    std::atomic<std::uint64_t> bytesRead = 0;  // of the base's lines handed to the build
    std::atomic<std::uint64_t> fileSize = 0;   // of a regular file; 0 when not known (a pipe)
    // The encoding keys compare in; Encoding::automatic while `auto` has not decided, which
    // means that every line handed to the build so far is ASCII.
    std::atomic<Encoding> encoding = Encoding::automatic;
    // The index of the base being read, in a run of several.
    std::atomic<std::size_t> base = 0;
    // What the run is doing. Past its memory budget (keySpill.h) a run goes on reading with
    // its keys going to disk, looks each partition of them up, then writes the lines from
    // the switch on, reading them again; `bytesRead` and `fileSize` are then each phase's
    // own: the bases' bytes while reading, the partitions' while they are looked up, the
    // bytes read again while writing.
    enum class Phase : std::uint8_t { reading, keysToDisk, partitions, writing };
    std::atomic<Phase> phase = Phase::reading;
    // In Phase::partitions: the partition being looked up (from 1), and how many there are.
    std::atomic<unsigned> partition = 0;
    std::atomic<unsigned> partitions = 0;
    // The lines of the bases read in this phase where no line is handed out yet (the keys
    // going to disk), counted from the run's start; 0 otherwise.
    std::atomic<std::uint64_t> linesRead = 0;
    // Past the budget, a guess of the bytes the phases after this one go through, so that the
    // time left is the whole run's.
    std::atomic<std::uint64_t> laterBytes = 0;
    // The run's counts (RunCounts), as the status line shows them.
    RunStats counts;

    // A new phase, its figures from nothing, with `later` bytes to go through after it.
    void begin(Phase next, std::uint64_t size, std::uint64_t later = 0) {
        bytesRead.store(0, std::memory_order_relaxed);
        fileSize.store(size, std::memory_order_relaxed);
        linesRead.store(0, std::memory_order_relaxed);
        laterBytes.store(later, std::memory_order_relaxed);
        phase.store(next, std::memory_order_relaxed);
    }
};

struct BuildSettings {
    // How keys compare; with Encoding::automatic, UTF-16 and UTF-32 text is refused.
    Encoding encoding = Encoding::automatic;
    // Keys compared loosely (keys.h: ё as е, punctuation and spaces ignored).
    bool loose = false;
    // The byte keys end with (isKeySeparator).
    char separator = kDefaultSeparator;
    // The line kept for each key is its last one in the run rather than its first: every
    // base is read once for its keys, then again for its lines. Its keys stay in memory: past
    // memoryBudget the run fails before anything is written.
    bool keepLast = false;
    // Regular files from this size up are read, folded and hashed on a second thread, which
    // also looks up a share of the keys; below it a second thread costs more than it gives
    // (docs/performance.md, "Two threads").
    std::uint64_t twoThreadsFrom = std::uint64_t{16} << 20;
    // UTF-8 keys take the second thread longer to fold: it looks up a share of them only in
    // files from this size up, where the caller's lookups go to memory.
    std::uint64_t utf8SharedFrom = std::uint64_t{512} << 20;
    // The threads a run may take. 1: one. 2 to 4: a second one from twoThreadsFrom
    // (ReadAhead). From 5, for a run whose bases are regular files of partitionedFrom bytes or
    // more in all: one that reads, some that split, fold and look up
    // a partition of the keys each (partitionsOf), and the caller's, which writes
    // (PartitionedReadAhead); a base of less than a sixteenth of it is read on the caller's
    // thread alone, through the same partitions. The programs take the machine's cores
    // (threadsOf in run.h).
    unsigned threads = 2;
    std::uint64_t partitionedFrom = std::uint64_t{16} << 20;
    // Where the key indexes take their large blocks.
    LargeBlocks* blocks = &LargeBlocks::system();
    // Asked between lines: once it is set, the build stops at a line boundary with
    // Interrupted. The process's own (the signal handlers') unless another is given.
    const StopRequest* stop = &processStop();
    // Where the build publishes how far it has come; nowhere when null.
    BuildProgress* progress = nullptr;
    // The memory the key tables may take, in bytes (0: no bound). Past it the keys go to
    // partition files in `spillFolder` (the temporary folder when empty) and the lines after
    // are decided from them (keySpill.h), with the same outputs.
    std::uint64_t memoryBudget = 0;
    std::string spillFolder = {};
    // How many files the spill may hold open at once: fewer partitions where this is low.
    std::size_t spillFiles = SIZE_MAX;
};

// How a memory budget is shared, decided here alone. The key tables may take all but an
// eighth before their keys go to disk; of that eighth the spill's write buffers take half,
// shared between its partitions, each within bounds, and its other state (the bitmap of the
// lines after the switch, the merged removals' buffers) the rest. So the run as a whole keeps
// to the budget.
struct MemoryShares {
    std::uint64_t tables = 0;  // 0: no bound
    std::uint64_t spillBuffers = 0;

    static MemoryShares of(std::uint64_t budget) noexcept {
        return {budget - budget / 8, budget / 16};
    }
    // The key tables in memory, at most `wanted`: each table grows by doubling, a step that
    // a share of a small budget cannot take many times over, so each has 16 MiB at least.
    unsigned partitions(unsigned wanted) const noexcept {
        constexpr std::uint64_t kLeastShare = std::uint64_t{16} << 20;
        if (tables == 0 || tables / kLeastShare >= wanted) {
            return wanted;
        }
        return static_cast<unsigned>(std::max<std::uint64_t>(tables / kLeastShare, 1));
    }
    // The write buffer of each of 2^`bits` partitions.
    std::size_t partitionBuffer(unsigned bits) const noexcept {
        const std::uint64_t each = spillBuffers >> bits;
        return static_cast<std::size_t>(
            std::clamp<std::uint64_t>(each, std::uint64_t{16} << 10, std::uint64_t{1} << 20));
    }
};

// The partitions of a run's keys on `threads` threads (BuildSettings::threads): one for each
// thread that looks keys up. Besides the reader and the writer, a quarter of the threads is
// left to the system (its reads, the pages it clears for the tables): on every core, the run
// was slower. Below two partitions, the one table of ReadAhead's road (docs/performance.md,
// "All cores": one partition on a thread of its own was slower than its two threads).
inline unsigned partitionsOf(unsigned threads) noexcept {
    return threads < 5 ? 1 : threads - 2 - threads / 4;
}

// Where a build's spill goes: BuildSettings::spillFolder, or the temporary folder.
inline std::string spillFolderOf(const BuildSettings& settings) {
    return settings.spillFolder.empty() ? temporaryFolder() : settings.spillFolder;
}

}  // namespace virudi
