// Keys spilled to disk by partition: how a run can go on once the keys it has seen outgrow
// its memory, with the same answer for every line as one key table in memory would give.
//
// From the line where that happens (the switch), every line's key is appended, folded, to one
// of P = 2^bits partition files chosen by the upper bits of its hash, with the line's index
// (counted from 1 at the switch) and a value of the caller's (where the line was, say). The
// keys the table held before the switch go to a region of each file of their own, under index
// 0 with their own values. Then each partition in turn is looked up in a key table of its
// own: those keys first, then the lines' in the order they were written, which is line order.
// That table is made for the partition's distinct keys, as a sketch of them (DistinctCount)
// estimates, not for its records, so that the copies of a popular key cost nothing; and a
// partition whose table would pass the memory given for one is first split again, by the
// hash's next bits, into partitions of its own, each looked up alone (and their removals
// merged back into its file).
// A line whose key is there by then is removed. Its bit is set in a bitmap of the lines after the
// switch (one bit a line, in memory), and, where values are kept, its index and the value that came
// with the key's first record are written to the partition's file of removals. Last, the removals
// of every partition are read back merged, in line order, beside a second pass over the lines.
//
// Every file is a temporary one (File::createTemporary): the system removes it when this
// object goes or the process ends, however it ends.
//
// Layout of a key record: the line's index (8 bytes), the value (8 bytes, only where values
// are kept), the key's length (4 bytes), then its bytes; native byte order, since no other
// process reads them. A removal is two 8-byte words: the removed line's index and the value.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "distinctCount.h"
#include "largePages.h"
#include "osFile.h"

namespace virudi {

class KeySpill {
  public:
    // Partitions as 2^`partitionBits` (at most kMostPartitionBits) files in `folder`, each
    // written through a buffer of `bufferBytes`; `keepValues` for the removals' values; the
    // memory one partition's key table may take, `tableBytes` (0: no bound), and the most
    // bits of the hash one split takes (2^`splitBits` files of its own open at once, and as
    // many of their removals; 0: none).
    KeySpill(unsigned partitionBits, std::string folder, bool keepValues,
             std::size_t bufferBytes = std::size_t{256} << 10, std::uint64_t tableBytes = 0,
             unsigned splitBits = kMostSplitFan);
    ~KeySpill();
    KeySpill(const KeySpill&) = delete;
    KeySpill& operator=(const KeySpill&) = delete;

    static constexpr unsigned kMostPartitionBits = 10;
    // A partition split again takes the hash's bits below those that chose it, down to this
    // many bits in all (the distinct keys' sketch uses the bits below them).
    static constexpr unsigned kMostSplitBits = 14;
    // One split makes at most 2^4 partitions (a larger one is split again in turn).
    static constexpr unsigned kMostSplitFan = 4;
    // Splits go this many levels deep at most, each holding its files open.
    static constexpr unsigned kSplitLevels = (kMostSplitBits + kMostSplitFan - 1) / kMostSplitFan;

    // A key the table held before the switch, with its value (ignored unless values are
    // kept). They may come before the lines' keys or after them (the table is dumped once the
    // lines have been read, say), not between: each partition writes them in a region of its
    // file of their own, and looks that region up first.
    void addSeen(std::string_view folded, std::uint64_t hash, std::uint64_t value) {
        append(folded, hash, 0, value);
    }
    // The key of the next line after the switch (the first is line 1), with its value.
    void add(std::string_view folded, std::uint64_t hash, std::uint64_t value) {
        append(folded, hash, ++lines_, value);
    }
    // Writes out what the buffers hold; after the last add(), before the first resolve().
    void finishWriting();

    // Looks partition `p` up (each once, any order, after finishWriting()): marks its
    // removed lines, and writes their removals where values are kept; adds the bytes of its
    // file as they are looked up to `done`, if given. Raises Interrupted when `stop` is
    // requested, EInOutError when a file cannot be read or written, std::bad_alloc when its
    // table does not fit.
    void resolve(unsigned p, LargeBlocks& blocks = LargeBlocks::system(),
                 const StopRequest* stop = nullptr, std::atomic<std::uint64_t>* done = nullptr);

    // Whether line `line` (1 to lines()) was removed, once every partition is resolved; a
    // line past them never was.
    bool removed(std::uint64_t line) const noexcept {
        return (line >> 6) < bitmap_.size() && ((bitmap_[line >> 6] >> (line & 63)) & 1) != 0;
    }

    // The removals of every partition in line order (values kept, every partition
    // resolved): each next() gives a removed line's index and the value of the line that
    // kept its key; false after the last.
    class Removals {
      public:
        bool next(std::uint64_t& line, std::uint64_t& keptValue);
        ~Removals();
        Removals(Removals&&) noexcept;

      private:
        friend class KeySpill;
        struct Cursor;
        explicit Removals(std::vector<std::unique_ptr<Cursor>> cursors);
        std::vector<std::unique_ptr<Cursor>> cursors_;
        std::vector<Cursor*> heap_;  // cursors with a removal left, the next lowest first
    };
    Removals removals();

    unsigned partitions() const noexcept { return static_cast<unsigned>(parts_.size()); }
    std::uint64_t lines() const noexcept { return lines_; }
    // Records in partition `p`, the distinct keys among them as estimated, and the bytes of
    // every partition file written.
    std::uint64_t records(unsigned p) const noexcept { return parts_[p].records; }
    double distinctKeys(unsigned p) const noexcept { return parts_[p].distinct.estimate(); }
    // The partitions split again so far, to keep their tables within `tableBytes`.
    unsigned splits() const noexcept { return splits_; }
    std::uint64_t bytesWritten() const noexcept { return bytesWritten_; }
    // The bytes of the key records added so far, those still in the buffers too.
    std::uint64_t bytesAdded() const noexcept { return bytesAdded_; }
    // The bytes of the keys' files alone, which resolve() reads.
    std::uint64_t keyBytes() const noexcept;
    // The memory this object holds: its buffers and the bitmap.
    std::size_t memoryHeld() const noexcept;

  private:
    struct Part {
        File keys;
        File removals;  // made when the partition is resolved, if values are kept
        std::vector<char> buffer;
        std::uint64_t records = 0;
        std::uint64_t size = 0;  // bytes of `keys` written
        // Where each region of `keys` starts (regionsSeen_ says which kind each is).
        std::vector<std::uint64_t> bounds;
        std::uint64_t removalsSize = 0;  // bytes of `removals` written
        DistinctCount distinct;          // of the keys of its records
        std::uint64_t keyBytes = 0;      // of its records' keys
        unsigned usedBits = 0;           // the top bits of the hash that chose it
    };
    void append(std::string_view folded, std::uint64_t hash, std::uint64_t line,
                std::uint64_t value);
    void write(File& file, const char* data, std::size_t size);
    void flush(Part& part);
    void flushTo(Part& part);
    // Looks a partition up, split again first when its table would not fit.
    void resolvePart(Part& part, LargeBlocks& blocks, const StopRequest* stop,
                     std::atomic<std::uint64_t>* done);
    void lookUp(Part& part, LargeBlocks& blocks, const StopRequest* stop,
                std::atomic<std::uint64_t>* done);
    // The bits of the hash a split takes, or 0 where the partition's table fits.
    unsigned splitBits(const Part& part) const noexcept;
    void split(Part& part, unsigned bits, LargeBlocks& blocks, const StopRequest* stop,
               std::atomic<std::uint64_t>* done);
    std::size_t headBytes() const noexcept {
        return sizeof(std::uint64_t) + (keepValues_ ? sizeof(std::uint64_t) : 0) +
               sizeof(std::uint32_t);
    }

    std::string folder_;
    bool keepValues_;
    unsigned shift_;  // a hash's partition is hash >> shift_
    std::size_t bufferBytes_;
    std::uint64_t tableBytes_;
    unsigned splitFan_;
    unsigned splits_ = 0;
    // Each child's write buffer, and its removals' read buffer in the merge, in a split.
    static constexpr std::size_t kSplitBuffer = std::size_t{64} << 10;
    std::vector<Part> parts_;
    std::uint64_t lines_ = 0;
    std::uint64_t bytesWritten_ = 0;
    std::uint64_t bytesAdded_ = 0;
    std::vector<std::uint64_t> bitmap_;  // bit i: line i removed (bit 0 unused)
    // The regions written so far, in order: true for one of keys seen before the switch,
    // false for one of lines' keys.
    std::vector<bool> regionsSeen_;
};

// The lines of a base that cannot be read twice (standard input, a pipe), copied to a
// temporary file as they are read, each with an LF after it, so that a second pass reads the
// same lines from the copy (a line holds no LF, nor a CR or a Ctrl-Z, by then).
class LineCopy {
  public:
    explicit LineCopy(const std::string& folder);
    void add(std::string_view line);
    // Everything written, the file read from its start; raises EInOutError.
    File finish();

  private:
    void flush();
    std::string folder_;
    File file_;
    std::string buffer_;
};

}  // namespace virudi
