#include "removedLineStore.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstring>
#include <new>
#include <utility>

namespace virudi::ui {

namespace {

// Room for one more element, taken the way push_back takes it (doubling), but before anything
// else changes: a push_back after it cannot fail.
template <class Vector>
void roomForOneMore(Vector& v) {
    if (v.size() == v.capacity()) {
        v.reserve(v.size() < 8 ? 8 : v.size() * 2);
    }
}

}  // namespace

// ---- the store ------------------------------------------------------------------------------

RemovedLineStore::~RemovedLineStore() {
    clear();
}

std::string_view RemovedLineStore::line(std::size_t i) const noexcept {
    const std::uint64_t mask = (std::uint64_t{1} << kOffsetBits) - 1;
    const std::size_t chunk = static_cast<std::size_t>(starts_[i] >> kOffsetBits);
    const std::size_t begin = static_cast<std::size_t>(starts_[i] & mask);
    std::size_t end = chunks_[chunk].used;
    if (i + 1 < starts_.size() && (starts_[i + 1] >> kOffsetBits) == chunk) {
        end = static_cast<std::size_t>(starts_[i + 1] & mask);
    }
    return {chunks_[chunk].bytes + begin, end - begin};
}

void RemovedLineStore::beginRun(Encoding encoding, std::string label) {
    if (!runs_.empty() && runs_.back().firstLine == size()) {
        runs_.back().encoding = encoding;  // the run before removed nothing
        runs_.back().label = std::move(label);
        runs_.back().files.clear();
        return;
    }
    runs_.push_back({size(), encoding, std::move(label), {}});
}

Encoding RemovedLineStore::encodingOf(std::size_t i) const noexcept {
    const auto after =
        std::upper_bound(runs_.begin(), runs_.end(), i,
                         [](std::size_t at, const Run& r) { return at < r.firstLine; });
    if (after == runs_.begin()) {
        return Encoding::automatic;
    }
    // A run of several bases: each line in its own base's encoding, once it is known.
    const Run& run = *std::prev(after);
    const std::size_t base = LinePlaces::base(own_[i]);
    if (own_[i] != 0 && base < run.files.size() &&
        run.files[base].encoding != Encoding::automatic) {
        return run.files[base].encoding;
    }
    return run.encoding;
}

const std::vector<RemovedLineStore::RunFile>& RemovedLineStore::filesOf(
    std::size_t i) const noexcept {
    static const std::vector<RunFile> none;
    const auto after =
        std::upper_bound(runs_.begin(), runs_.end(), i,
                         [](std::size_t at, const Run& r) { return at < r.firstLine; });
    return after == runs_.begin() ? none : std::prev(after)->files;
}

std::size_t RemovedLineStore::Starts::pageSize(std::size_t page) noexcept {
    return std::size_t{1} << (kFirstBits + std::min<std::size_t>(page, kGrowingPages - 1));
}

RemovedLineStore::Starts::Place RemovedLineStore::Starts::place(std::size_t i) noexcept {
    if (i < kGrowingStarts) {  // page k starts at 4096 * (2^k - 1)
        const std::size_t k = static_cast<std::size_t>(std::bit_width((i >> kFirstBits) + 1)) - 1;
        return {k, i - ((std::size_t{1} << kFirstBits) * ((std::size_t{1} << k) - 1))};
    }
    const std::size_t past = i - kGrowingStarts;
    return {kGrowingPages + past / kLargePageStarts, past % kLargePageStarts};
}

void RemovedLineStore::Starts::reserve(std::size_t count) {
    if (count == 0) {
        return;
    }
    const std::size_t pagesNeeded = place(count - 1).page + 1;
    if (pagesNeeded <= pages_.size()) {
        return;
    }
    pages_.reserve(pagesNeeded);
    while (pages_.size() < pagesNeeded) {
        pages_.push_back(static_cast<std::uint64_t*>(
            blocks_.allocate(pageSize(pages_.size()) * sizeof(std::uint64_t))));
    }
}

void RemovedLineStore::Starts::push_back(std::uint64_t start) {
    reserve(size_ + 1);
    const Place p = place(size_);
    pages_[p.page][p.offset] = start;
    ++size_;
}

void RemovedLineStore::Starts::clear() noexcept {
    for (std::uint64_t* page : pages_) {
        blocks_.release(page);
    }
    pages_.clear();
    size_ = 0;
}

void RemovedLineStore::trim(Chunk& chunk) noexcept {
    if (chunk.capacity - chunk.used <= 8 * chunk.lines) {
        return;
    }
    try {
        auto* exact = static_cast<char*>(blocks_.allocate(chunk.used));
        std::memcpy(exact, chunk.bytes, chunk.used);
        blocks_.release(chunk.bytes);
        chunk.bytes = exact;
        chunk.capacity = chunk.used;
    } catch (const std::bad_alloc&) {  // kept as it is
    }
}

void RemovedLineStore::adopt(char* bytes, std::size_t capacity,
                             const std::vector<std::size_t>& ends, bool closed,
                             const std::vector<LinePlaces>* places) {
    // Everything that can fail first; then the lines are committed, which cannot.
    const bool newChunk = chunks_.empty() || chunks_.back().bytes != bytes;
    if ((newChunk && chunks_.size() == kMostChunks) || capacity >= kMostChunkBytes) {
        throw std::bad_alloc();
    }
    runs_.reserve(1);
    if (newChunk) {
        roomForOneMore(chunks_);
    }
    starts_.reserve(starts_.size() + ends.size());
    own_.reserve(starts_.size() + ends.size());
    kept_.reserve(starts_.size() + ends.size());
    if (runs_.empty()) {
        runs_.push_back({0, Encoding::automatic, {}, {}});
    }
    if (newChunk) {
        chunks_.push_back({bytes, capacity, 0, 0});
    }
    Chunk& chunk = chunks_.back();
    const std::uint64_t number = std::uint64_t{chunks_.size() - 1} << kOffsetBits;
    for (std::size_t k = 0; k < ends.size(); ++k) {
        starts_.push_back(number | chunk.used);
        const LinePlaces p = places != nullptr && k < places->size() ? (*places)[k] : LinePlaces{};
        own_.push_back(p.own);
        kept_.push_back(p.kept);
        chunk.used = ends[k];
    }
    chunk.lines += ends.size();
    if (closed) {
        trim(chunk);
    }
}

void RemovedLineStore::keepFirst(std::size_t count) noexcept {
    if (count >= size()) {
        return;
    }
    if (count == 0) {
        std::vector<Run> runs;
        runs.swap(runs_);
        clear();
        runs_.swap(runs);  // the runs stay: the current one goes on being set
        return;
    }
    const std::uint64_t mask = (std::uint64_t{1} << kOffsetBits) - 1;
    const auto chunk = static_cast<std::size_t>(starts_[count - 1] >> kOffsetBits);
    const std::string_view last = line(count - 1);
    chunks_[chunk].used = static_cast<std::size_t>(starts_[count - 1] & mask) + last.size();
    // The lines the chunk keeps, which the trim of a closed chunk weighs: those from its
    // first up to the last one kept (a walk back over one chunk's lines, after a failure).
    std::size_t first = count - 1;
    while (first > 0 && (starts_[first - 1] >> kOffsetBits) == chunk) {
        --first;
    }
    chunks_[chunk].lines = count - first;
    for (std::size_t c = chunk + 1; c < chunks_.size(); ++c) {
        blocks_.release(chunks_[c].bytes);
    }
    chunks_.resize(chunk + 1);
    starts_.shrink(count);
    own_.shrink(count);
    kept_.shrink(count);
}

void RemovedLineStore::clear() noexcept {
    for (const Chunk& chunk : chunks_) {
        blocks_.release(chunk.bytes);
    }
    chunks_.clear();
    starts_.clear();
    own_.clear();
    kept_.clear();
    runs_.clear();
}

// ---- the inbox ------------------------------------------------------------------------------

namespace {

std::int64_t nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The window is told of lines when this many have gathered, or when the oldest has waited
// this long (checked every kCheckEvery lines).
constexpr std::size_t kTellLines = 16384;
constexpr std::int64_t kTellMs = 50;
constexpr std::uint64_t kCheckEvery = 64;

}  // namespace

RemovedLineInbox::~RemovedLineInbox() {
    // Chunks that no store has adopted are still the inbox's.
    for (const HandedOver& news : waiting_) {
        if (news.firstOfChunk) {
            blocks_.release(news.chunk);
        }
    }
    if (chunk_ != nullptr && !chunkHandedOver_) {
        blocks_.release(chunk_);
    }
    for (char* chunk : ready_) {
        blocks_.release(chunk);
    }
}

void RemovedLineInbox::prepareChunks(std::size_t count) {
    for (;;) {
        {
            MutexLock lock(mutex_);
            if (ready_.size() >= count) {
                return;
            }
        }
        char* chunk = nullptr;
        try {
            chunk = static_cast<char*>(blocks_.allocate(chunkSize_));
        } catch (const std::bad_alloc&) {
            return;  // the build takes its own when it needs one
        }
        for (std::size_t at = 0; at < chunkSize_; at += 4096) {
            chunk[at] = 0;
        }
        MutexLock lock(mutex_);
        try {
            ready_.push_back(chunk);
        } catch (const std::bad_alloc&) {
            blocks_.release(chunk);
            return;
        }
    }
}

void RemovedLineInbox::removed(std::size_t base, std::uint64_t line, std::size_t keptBase,
                               std::uint64_t keptLine, std::uint64_t /*tag*/) {
    next_ = {std::uint64_t{base} << LinePlaces::kLineBits | line,
             std::uint64_t{keptBase} << LinePlaces::kLineBits | keptLine};
}

void RemovedLineInbox::append(std::string_view line) {
    if (chunk_ == nullptr || capacity_ - used_ < line.size()) {
        if (chunk_ != nullptr) {
            handOver(true);  // the last of its lines; it is the window's now
        }
        chunk_ = nullptr;
        capacity_ = std::max(chunkSize_, line.size());
        if (capacity_ == chunkSize_) {  // one made ready by the window, if there is one
            MutexLock lock(mutex_);
            if (!ready_.empty()) {
                chunk_ = ready_.back();
                ready_.pop_back();
            }
        }
        if (chunk_ == nullptr) {
            chunk_ = static_cast<char*>(blocks_.allocate(capacity_));
        }
        used_ = 0;
        chunkHandedOver_ = false;
    }
    // Before the line is written: a line with its end and places, or none; and when this
    // line brings a hand-over, its room among the news, so that nothing fails once the line
    // is in.
    roomForOneMore(ends_);
    const bool placed = next_.own != 0 || !places_.empty();
    if (placed) {
        places_.reserve(ends_.capacity());
        places_.resize(ends_.size());  // lines told of no place before (none, or all)
    }
    const bool first = ends_.empty();
    const bool timeToLook = ++sinceCheck_ % kCheckEvery == 0;
    const bool tell = ends_.size() + 1 >= kTellLines ||
                      (!first && timeToLook && nowMs() - oldestLineAt_ >= kTellMs);
    if (tell) {
        MutexLock lock(mutex_);
        roomForOneMore(waiting_);
    }
    if (first) {
        oldestLineAt_ = nowMs();
    }
    if (!line.empty()) {
        std::memcpy(chunk_ + used_, line.data(), line.size());
    }
    used_ += line.size();
    ends_.push_back(used_);
    if (placed) {
        places_.push_back(std::exchange(next_, LinePlaces{}));
    }
    if (tell) {
        handOver(false);
    }
}

void RemovedLineInbox::flush() {
    if (chunk_ != nullptr) {
        handOver(true);
        chunk_ = nullptr;
    }
}

void RemovedLineInbox::dropLast(std::uint64_t lines) {
    dropped_ += lines;
}

void RemovedLineInbox::baseEnded(std::size_t base, Encoding encoding) {
    MutexLock lock(mutex_);
    basesEnded_.emplace_back(base, encoding);
}

void RemovedLineInbox::handOver(bool closed) {
    MutexLock lock(mutex_);
    roomForOneMore(waiting_);  // so that the push below moves the ends or nothing
    waiting_.push_back(
        {chunk_, capacity_, std::move(ends_), std::move(places_), closed, !chunkHandedOver_});
    chunkHandedOver_ = true;
    ends_.clear();
    places_.clear();
    if (!spare_.empty()) {  // lists the window has emptied
        ends_ = std::move(spare_.back().ends);
        places_ = std::move(spare_.back().places);
        spare_.pop_back();
    }
}

std::size_t RemovedLineInbox::take(RemovedLineStore& store) {
    // Adopted under the lock, in place: the build waits at most for one take's adoptions
    // (a few thousand starts, a chunk trimmed), and nothing is ever out of both hands.
    MutexLock lock(mutex_);
    std::size_t count = 0;
    std::size_t told = 0;
    try {
        for (; told < waiting_.size(); ++told) {
            const HandedOver& news = waiting_[told];
            store.adopt(news.chunk, news.capacity, news.ends, news.closed,
                        news.places.empty() ? nullptr : &news.places);
            count += news.ends.size();
        }
    } catch (...) {  // the news not adopted stays, in order, to be taken again
        waiting_.erase(waiting_.begin(), waiting_.begin() + static_cast<std::ptrdiff_t>(told));
        throw;
    }
    // A finished base's lines are shown in its own encoding, whatever a later one turns out.
    for (const auto& [base, encoding] : basesEnded_) {
        store.setFileEncoding(base, encoding);
    }
    basesEnded_.clear();
    // A few emptied lists go back to the build; any more would only hold memory.
    constexpr std::size_t kSpares = 4;
    for (HandedOver& news : waiting_) {
        if (spare_.size() == kSpares) {
            break;
        }
        news.ends.clear();
        news.places.clear();
        try {
            spare_.push_back({std::move(news.ends), std::move(news.places)});
        } catch (const std::bad_alloc&) {  // the build makes its own
            break;
        }
    }
    waiting_.clear();
    return count;
}

}  // namespace virudi::ui
