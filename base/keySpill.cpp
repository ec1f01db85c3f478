#include "keySpill.h"

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "keyIndex.h"
#include "language.h"

namespace virudi {

namespace {

constexpr const char* kWriteAction = "write a temporary file in";
// How much of a file a reader takes at once.
constexpr std::size_t kReadBlock = std::size_t{1} << 20;
// Records looked up between two looks at the stop request.
constexpr std::uint64_t kStopEvery = std::uint64_t{1} << 16;

template <class T>
T load(const char* at) noexcept {
    T value;
    std::memcpy(&value, at, sizeof value);
    return value;
}

// A file read from its start, a block at a time, handing out spans that may cross the
// blocks' edges (a long key gets a buffer as long as it is).
class Reader {
  public:
    // Bytes `from` to `to` of `file`, read `block` bytes at a time.
    Reader(File& file, std::uint64_t from, std::uint64_t to, std::size_t block = kReadBlock)
        : file_(file), size_(to), offset_(from), block_(block) {}

    // Whether every byte of the range has been taken.
    bool atEnd() const noexcept { return at_ == end_ && offset_ == size_; }

    // The next `n` bytes, valid until the next call; null past the end of what was written.
    const char* take(std::size_t n) {
        if (end_ - at_ < n) {
            refill(n);
            if (end_ - at_ < n) {
                return nullptr;
            }
        }
        const char* span = buffer_.data() + at_;
        at_ += n;
        return span;
    }

  private:
    void refill(std::size_t n) {
        const std::size_t left = end_ - at_;
        if (left > 0) {  // (the buffer is not there before the first read)
            std::memmove(buffer_.data(), buffer_.data() + at_, left);
        }
        at_ = 0;
        end_ = left;
        if (buffer_.size() < std::max(n, block_)) {
            buffer_.resize(std::max(n, block_));
        }
        while (end_ < n && offset_ < size_) {
            const std::size_t want = static_cast<std::size_t>(
                std::min<std::uint64_t>(buffer_.size() - end_, size_ - offset_));
            const std::size_t got = file_.readAt(buffer_.data() + end_, want, offset_);
            if (got == 0) {
                break;  // shorter than written: take() says so
            }
            end_ += got;
            offset_ += got;
        }
    }

    File& file_;
    std::uint64_t size_;  // where the range ends
    std::uint64_t offset_;
    std::size_t block_;
    std::vector<char> buffer_;
    std::size_t at_ = 0;
    std::size_t end_ = 0;
};

// Writes all `size` bytes to a temporary file in `folder`, or raises EInOutError naming it.
void writeAll(File& file, const char* data, std::size_t size, const std::string& folder) {
    while (size > 0) {
        int error = 0;
        const std::size_t wrote = file.write(data, size, error);
        if (wrote == 0 || error != 0) {
            throw EInOutError(kWriteAction, folder, error != 0 ? error : ENOSPC);
        }
        data += wrote;
        size -= wrote;
    }
}

[[noreturn]] void shortFile(const std::string& folder) {
    throw EInOutError("read a temporary file in", folder, EIO,
                      msg("it holds less than was written to it"));
}

}  // namespace

KeySpill::KeySpill(unsigned partitionBits, std::string folder, bool keepValues,
                   std::size_t bufferBytes, std::uint64_t tableBytes, unsigned splitBits)
    : folder_(std::move(folder)),
      keepValues_(keepValues),
      shift_(64 - partitionBits),
      bufferBytes_(std::max<std::size_t>(bufferBytes, 64)),
      tableBytes_(tableBytes),
      splitFan_(std::min(splitBits, kMostSplitFan)) {
    if (partitionBits > kMostPartitionBits) {
        throw std::invalid_argument("too many partitions");
    }
    parts_.resize(std::size_t{1} << partitionBits);
    for (Part& part : parts_) {
        part.keys = File::createTemporary(folder_);
        part.buffer.reserve(bufferBytes_);
        part.usedBits = partitionBits;
    }
    bitmap_.push_back(0);
}

KeySpill::~KeySpill() = default;

std::size_t KeySpill::memoryHeld() const noexcept {
    std::size_t bytes = bitmap_.capacity() * sizeof(std::uint64_t);
    for (const Part& part : parts_) {
        bytes += part.buffer.capacity();
    }
    return bytes;
}

void KeySpill::append(std::string_view folded, std::uint64_t hash, std::uint64_t line,
                      std::uint64_t value) {
    const bool seen = line == 0;
    if (regionsSeen_.empty() || regionsSeen_.back() != seen) {
        // A new region in every partition: what the buffers hold belongs to the one before.
        for (Part& part : parts_) {
            flush(part);
            part.bounds.push_back(part.size);
        }
        regionsSeen_.push_back(seen);
    }
    if (line != 0 && (line >> 6) >= bitmap_.size()) {
        bitmap_.push_back(0);
    }
    if (folded.size() > UINT32_MAX) {
        throw std::length_error("a key too long to spill");
    }
    Part& part = parts_[shift_ == 64 ? 0 : hash >> shift_];
    const std::uint32_t length = static_cast<std::uint32_t>(folded.size());
    const std::size_t head = sizeof line + (keepValues_ ? sizeof value : 0) + sizeof length;
    if (part.buffer.size() + head + folded.size() > bufferBytes_) {
        flush(part);
    }
    bytesAdded_ += head + folded.size();
    part.distinct.add(hash);
    part.keyBytes += folded.size();
    char header[sizeof line + sizeof value + sizeof length];
    char* at = header;
    std::memcpy(at, &line, sizeof line);
    at += sizeof line;
    if (keepValues_) {
        std::memcpy(at, &value, sizeof value);
        at += sizeof value;
    }
    std::memcpy(at, &length, sizeof length);
    if (head + folded.size() > bufferBytes_) {
        // A key longer than a buffer goes straight to the file.
        write(part.keys, header, head);
        write(part.keys, folded.data(), folded.size());
        part.size += head + folded.size();
    } else {
        part.buffer.insert(part.buffer.end(), header, header + head);
        part.buffer.insert(part.buffer.end(), folded.begin(), folded.end());
    }
    ++part.records;
}

void KeySpill::write(File& file, const char* data, std::size_t size) {
    writeAll(file, data, size, folder_);
    bytesWritten_ += size;
}

void KeySpill::flush(Part& part) {
    flushTo(part);
}

void KeySpill::flushTo(Part& part) {
    write(part.keys, part.buffer.data(), part.buffer.size());
    part.size += part.buffer.size();
    part.buffer.clear();
}

void KeySpill::finishWriting() {
    for (Part& part : parts_) {
        flush(part);
        part.buffer.clear();
        part.buffer.shrink_to_fit();
    }
}

std::uint64_t KeySpill::keyBytes() const noexcept {
    std::uint64_t bytes = 0;
    for (const Part& part : parts_) {
        bytes += part.size;
    }
    return bytes;
}

void KeySpill::resolve(unsigned p, LargeBlocks& blocks, const StopRequest* stop,
                       std::atomic<std::uint64_t>* done) {
    resolvePart(parts_.at(p), blocks, stop, done);
}

void KeySpill::resolvePart(Part& part, LargeBlocks& blocks, const StopRequest* stop,
                           std::atomic<std::uint64_t>* done) {
    if (const unsigned bits = splitBits(part)) {
        split(part, bits, blocks, stop, done);
    } else {
        lookUp(part, blocks, stop, done);
    }
}

namespace {

// The memory of a key table for `keys` keys of `keyBytes` bytes each on average: its slots
// (reserved at three quarters full), and each key's bytes, length and value in the arena.
double tableMemory(double keys, double keyBytes, bool values) {
    return keys * (8.0 * 4 / 3 + 2 + keyBytes + (values ? 8 : 0));
}

// Room for the keys a sketch estimated, with a margin for its error.
std::size_t keysToReserve(double estimate) {
    return static_cast<std::size_t>(estimate * 1.1) + 64;
}

}  // namespace

unsigned KeySpill::splitBits(const Part& part) const noexcept {
    if (tableBytes_ == 0 || part.records < 2) {
        return 0;
    }
    const double keyBytes = static_cast<double>(part.keyBytes) / static_cast<double>(part.records);
    const double memory = tableMemory(static_cast<double>(keysToReserve(part.distinct.estimate())),
                                      keyBytes, keepValues_);
    unsigned bits = 0;
    // Halves that fit, with room to spare: a split's sketches err too.
    while (memory * 1.25 > std::ldexp(static_cast<double>(tableBytes_), static_cast<int>(bits)) &&
           part.usedBits + bits < kMostSplitBits) {
        ++bits;
    }
    return bits;
}

void KeySpill::lookUp(Part& part, LargeBlocks& blocks, const StopRequest* stop,
                      std::atomic<std::uint64_t>* done) {
    assert(part.buffer.empty());
    KeyIndex table(cp1251Fold(), blocks);  // keys come folded: the fold is never used
    // Room for every distinct key at once: the keys seen before the switch come in the order
    // of their old table's slots, which a growing table would pile up at its start.
    const std::size_t keys =
        std::min(keysToReserve(part.distinct.estimate()), static_cast<std::size_t>(part.records));
    table.reserve(keys);
    table.expectLookups(keys);
    const std::size_t head = headBytes();
    std::vector<char> removals;
    if (keepValues_) {
        part.removals = File::createTemporary(folder_);
        removals.reserve(bufferBytes_);
    }
    const auto flushRemovals = [&] {
        write(part.removals, removals.data(), removals.size());
        part.removalsSize += removals.size();
        removals.clear();
    };
    // The keys seen before the switch first, wherever they were written, then the lines in
    // the order they came.
    std::uint64_t looked = 0;
    std::uint64_t bytesLooked = 0;  // since `done` was last told
    const auto tell = [&] {
        if (done != nullptr) {
            done->fetch_add(bytesLooked, std::memory_order_relaxed);
        }
        bytesLooked = 0;
    };
    for (const bool seenRegions : {true, false}) {
        for (std::size_t r = 0; r < regionsSeen_.size(); ++r) {
            if (regionsSeen_[r] != seenRegions) {
                continue;
            }
            Reader in(part.keys, part.bounds[r],
                      r + 1 < part.bounds.size() ? part.bounds[r + 1] : part.size);
            while (!in.atEnd()) {
                if (++looked % kStopEvery == 0) {
                    if (stop != nullptr && stop->requested() != 0) {
                        throw Interrupted(stop->requested());
                    }
                    tell();
                }
                const char* header = in.take(head);
                if (header == nullptr) {
                    shortFile(folder_);
                }
                const auto line = load<std::uint64_t>(header);
                const std::uint64_t value = keepValues_ ? load<std::uint64_t>(header + 8) : 0;
                const auto length = load<std::uint32_t>(header + head - sizeof(std::uint32_t));
                const char* bytes = in.take(length);
                if (bytes == nullptr) {
                    shortFile(folder_);
                }
                bytesLooked += head + length;
                const std::string_view folded(bytes, length);
                const KeyIndex::Staged key{folded, KeyIndex::hashOf(folded)};
                if (!keepValues_) {
                    if (!table.insert(key) && line != 0) {
                        bitmap_[line >> 6] |= std::uint64_t{1} << (line & 63);
                    }
                    continue;
                }
                const std::uint64_t kept = table.insert(key, value);
                if (kept == KeyIndex::kAdded || line == 0) {
                    continue;
                }
                bitmap_[line >> 6] |= std::uint64_t{1} << (line & 63);
                if (removals.size() + 16 > bufferBytes_) {
                    flushRemovals();
                }
                const std::uint64_t pair[2] = {line, kept};
                const char* raw = reinterpret_cast<const char*>(pair);
                removals.insert(removals.end(), raw, raw + sizeof pair);
            }
        }
    }
    if (keepValues_) {
        flushRemovals();
    }
    tell();
    // The keys are done with: their file goes now, not when the whole spill does.
    part.keys = File();
}

struct KeySpill::Removals::Cursor {
    // All the partitions' cursors are open at once: each reads as much as a partition's
    // buffer holds.
    Cursor(File& file, std::uint64_t size, std::size_t block, std::string folderName)
        : reader(file, 0, size, block), left(size / 16), folder(std::move(folderName)) {}
    // Loads the next removal; false when there is none.
    bool advance() {
        if (left == 0) {
            return false;
        }
        --left;
        const char* pair = reader.take(16);
        if (pair == nullptr) {
            shortFile(folder);
        }
        line = load<std::uint64_t>(pair);
        value = load<std::uint64_t>(pair + 8);
        return true;
    }
    Reader reader;
    std::uint64_t left;
    std::string folder;
    std::uint64_t line = 0;
    std::uint64_t value = 0;
};

KeySpill::Removals::Removals(std::vector<std::unique_ptr<Cursor>> cursors)
    : cursors_(std::move(cursors)) {
    for (const auto& cursor : cursors_) {
        if (cursor->advance()) {
            heap_.push_back(cursor.get());
        }
    }
    std::make_heap(heap_.begin(), heap_.end(),
                   [](const Cursor* a, const Cursor* b) { return a->line > b->line; });
}

KeySpill::Removals::~Removals() = default;
KeySpill::Removals::Removals(Removals&&) noexcept = default;

bool KeySpill::Removals::next(std::uint64_t& line, std::uint64_t& keptValue) {
    if (heap_.empty()) {
        return false;
    }
    const auto later = [](const Cursor* a, const Cursor* b) { return a->line > b->line; };
    std::pop_heap(heap_.begin(), heap_.end(), later);
    Cursor* cursor = heap_.back();
    line = cursor->line;
    keptValue = cursor->value;
    if (cursor->advance()) {
        std::push_heap(heap_.begin(), heap_.end(), later);
    } else {
        heap_.pop_back();
    }
    return true;
}

KeySpill::Removals KeySpill::removals() {
    assert(keepValues_);
    std::vector<std::unique_ptr<Removals::Cursor>> cursors;
    for (Part& part : parts_) {
        if (part.removals.isOpen()) {
            cursors.push_back(std::make_unique<Removals::Cursor>(part.removals, part.removalsSize,
                                                                 bufferBytes_, folder_));
        }
    }
    return Removals(std::move(cursors));
}

void KeySpill::split(Part& part, unsigned bits, LargeBlocks& blocks, const StopRequest* stop,
                     std::atomic<std::uint64_t>* done) {
    ++splits_;
    std::vector<Part> children(std::size_t{1} << bits);
    for (Part& child : children) {
        child.keys = File::createTemporary(folder_);
        child.buffer.reserve(kSplitBuffer);
        child.usedBits = part.usedBits + bits;
    }
    const std::size_t head = headBytes();
    std::uint64_t records = 0;
    for (std::size_t r = 0; r < regionsSeen_.size(); ++r) {
        for (Part& child : children) {  // each region of the partition, in each child
            flushTo(child);
            child.bounds.push_back(child.size);
        }
        Reader in(part.keys, part.bounds[r],
                  r + 1 < part.bounds.size() ? part.bounds[r + 1] : part.size);
        while (!in.atEnd()) {
            if (++records % kStopEvery == 0 && stop != nullptr && stop->requested() != 0) {
                throw Interrupted(stop->requested());
            }
            const char* header = in.take(head);
            if (header == nullptr) {
                shortFile(folder_);
            }
            const auto length = load<std::uint32_t>(header + head - sizeof(std::uint32_t));
            char record[sizeof(std::uint64_t) * 2 + sizeof(std::uint32_t)];
            std::memcpy(record, header, head);
            const char* bytes = in.take(length);
            if (bytes == nullptr) {
                shortFile(folder_);
            }
            const std::string_view folded(bytes, length);
            const std::uint64_t hash = KeyIndex::hashOf(folded);
            Part& child = children[(hash << part.usedBits) >> (64 - bits)];
            if (child.buffer.size() + head + length > kSplitBuffer) {
                flushTo(child);
            }
            if (head + length > kSplitBuffer) {
                write(child.keys, record, head);
                write(child.keys, bytes, length);
                child.size += head + length;
            } else {
                child.buffer.insert(child.buffer.end(), record, record + head);
                child.buffer.insert(child.buffer.end(), bytes, bytes + length);
            }
            ++child.records;
            child.distinct.add(hash);
            child.keyBytes += length;
        }
    }
    for (Part& child : children) {
        flushTo(child);
        std::vector<char>().swap(child.buffer);
    }
    part.keys = File();  // its records are the children's now
    for (Part& child : children) {
        resolvePart(child, blocks, stop, done);
    }
    if (!keepValues_) {
        return;
    }
    // The children's removals, merged in line order, are the partition's.
    std::vector<std::unique_ptr<Removals::Cursor>> cursors;
    for (Part& child : children) {
        cursors.push_back(std::make_unique<Removals::Cursor>(child.removals, child.removalsSize,
                                                             kSplitBuffer, folder_));
    }
    Removals merged(std::move(cursors));
    part.removals = File::createTemporary(folder_);
    std::vector<char> out;
    out.reserve(kSplitBuffer);
    std::uint64_t pair[2];
    while (merged.next(pair[0], pair[1])) {
        if (out.size() + sizeof pair > kSplitBuffer) {
            write(part.removals, out.data(), out.size());
            part.removalsSize += out.size();
            out.clear();
        }
        const char* raw = reinterpret_cast<const char*>(pair);
        out.insert(out.end(), raw, raw + sizeof pair);
    }
    write(part.removals, out.data(), out.size());
    part.removalsSize += out.size();
}

LineCopy::LineCopy(const std::string& folder)
    : folder_(folder), file_(File::createTemporary(folder)) {}

void LineCopy::add(std::string_view line) {
    if (buffer_.size() + line.size() + 1 > kReadBlock && !buffer_.empty()) {
        flush();
    }
    buffer_.append(line);
    buffer_ += '\n';
}

void LineCopy::flush() {
    writeAll(file_, buffer_.data(), buffer_.size(), folder_);
    buffer_.clear();
}

File LineCopy::finish() {
    flush();
    file_.seek(0);
    return std::move(file_);
}

}  // namespace virudi
