#include "removedLineStore.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <iterator>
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

void RemovedLineStore::stop(const std::string& reason) noexcept {
    taking_ = false;
    try {
        stopped_ = "the list could not keep every removed line: " + reason +
                   " in the temporary folder '" + folder_ + "'";
    } catch (const std::bad_alloc&) {  // the words wait for memory; the lines stop now
    }
}

namespace {

// The reason of an error from a file, as a sentence goes on with it: "no space left on device".
std::string reasonOf(const EInOutError& e) {
    std::string text = e.what();
    const std::size_t colon = text.find("': ");
    text = colon == std::string::npos ? text : text.substr(colon + 3);
    if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') {
        text[0] = static_cast<char>(text[0] - 'A' + 'a');
    }
    return text;
}

// Writes all of `size` bytes; raises EInOutError.
void writeAll(File& file, const char* data, std::size_t size) {
    int error = 0;
    if (file.write(data, size, error) != size) {
        throw EInOutError("write", file.name(), error != 0 ? error : EIO);
    }
}

}  // namespace

void RemovedLineStore::add(const char* bytes, std::size_t from,
                           const std::vector<std::size_t>& ends,
                           const std::vector<LinePlaces>* places) {
    if (!taking_) {
        refused_ += ends.size();
        return;
    }
    if (ends.empty()) {
        return;
    }
    // Everything that can fail first: the runs and the index have their room, the files their
    // bytes; then the lines are counted, which cannot fail.
    runs_.reserve(1);
    const std::size_t count = size_ + ends.size();  // at most
    const std::size_t indexed = (count + kIndexEvery - 1) / kIndexEvery;
    if (indexed > index_.capacity()) {  // grown by doubling, as push_back would
        index_.reserve(std::max(indexed, 2 * index_.capacity()));
    }
    // How many of the lines are kept: all, or on a disk that fills midway those written whole.
    std::size_t taken = ends.size();
    std::optional<EInOutError> failed;
    try {
        if (!lines_.isOpen()) {
            lines_ = File::createTemporary(folder_);
        }
        if (!places_.isOpen()) {
            places_ = File::createTemporary(folder_);
        }
        int error = 0;
        const std::size_t wrote = lines_.write(bytes + from, ends.back() - from, error);
        if (wrote != ends.back() - from) {
            failed.emplace("write", lines_.name(), error != 0 ? error : EIO);
            taken = static_cast<std::size_t>(
                std::upper_bound(ends.begin(), ends.end(), from + wrote) - ends.begin());
            if (!lines_.truncate(linesEnd_ + (taken > 0 ? ends[taken - 1] - from : 0))) {
                taken = 0;  // a line cut short stays in the file: nothing more is kept
            }
        }
        writePlaces(places != nullptr && places->size() == ends.size() ? places : nullptr, taken);
    } catch (const EInOutError& e) {
        // The places of the lines written could not be: none of them is kept.
        stop(reasonOf(e));
        refused_ += ends.size();
        return;
    } catch (...) {  // out of memory midway: the files written on from where they were
        if (lines_.isOpen() && places_.isOpen() &&
            (!lines_.truncate(linesEnd_) || !places_.truncate(size_ * sizeof(LinePlaces)))) {
            stop("its files could not be cut back");
        }
        throw;
    }
    if (runs_.empty()) {
        runs_.push_back({0, Encoding::automatic, {}, {}});
    }
    std::uint64_t start = linesEnd_;
    for (std::size_t k = 0; k < taken; ++k) {
        if ((size_ + k) % kIndexEvery == 0) {
            index_.push_back(start);
        }
        start = linesEnd_ + (ends[k] - from);
    }
    linesEnd_ = start;
    size_ += taken;
    if (places != nullptr && places->size() == ends.size()) {
        for (std::size_t k = 0; k < taken; ++k) {
            const LinePlaces& p = (*places)[k];
            widestLine_ =
                std::max({widestLine_, LinePlaces::line(p.own), LinePlaces::line(p.kept)});
        }
    }
    if (failed) {
        stop(reasonOf(*failed));
        refused_ += ends.size() - taken;
    }
}

void RemovedLineStore::writePlaces(const std::vector<LinePlaces>* places, std::size_t lines) {
    if (places != nullptr) {
        writeAll(places_, reinterpret_cast<const char*>(places->data()),
                 lines * sizeof(LinePlaces));
        return;
    }
    static constexpr LinePlaces kNone[256]{};
    for (std::size_t k = 0; k < lines; k += std::size(kNone)) {
        writeAll(places_, reinterpret_cast<const char*>(kNone),
                 std::min(std::size(kNone), lines - k) * sizeof(LinePlaces));
    }
}

std::optional<std::uint64_t> RemovedLineStore::lineEndFrom(std::uint64_t at) const noexcept {
    try {
        for (;;) {
            if (at >= cacheAt_ && at < cacheAt_ + cache_.size()) {
                const std::size_t offset = static_cast<std::size_t>(at - cacheAt_);
                if (const void* lf =
                        std::memchr(cache_.data() + offset, '\n', cache_.size() - offset)) {
                    return cacheAt_ +
                           static_cast<std::uint64_t>(static_cast<const char*>(lf) - cache_.data());
                }
                if (cacheAt_ + cache_.size() >= linesEnd_) {
                    return std::nullopt;  // a line without its LF: the file is not as written
                }
            }
            // A block from `at`, or twice what the cache held when a line is longer than that.
            const bool longer = at == cacheAt_ && !cache_.empty();
            const std::size_t want = std::max(kReadBlock, longer ? 2 * cache_.size() : 0);
            const std::uint64_t left = linesEnd_ - at;
            const std::size_t size = left < want ? static_cast<std::size_t>(left) : want;
            cache_.resize(size);
            std::size_t got = 0;
            while (got < size) {
                const std::size_t n = lines_.readAt(cache_.data() + got, size - got, at + got);
                if (n == 0) {
                    break;
                }
                got += n;
            }
            cache_.resize(got);
            cacheAt_ = at;
            if (got < size || size == 0) {
                cache_.clear();
                return std::nullopt;
            }
        }
    } catch (...) {  // the file cannot be read, or no memory for the line: not shown
        cache_.clear();
        return std::nullopt;
    }
}

bool RemovedLineStore::find(std::size_t i, std::uint64_t& start,
                            std::uint64_t& end) const noexcept {
    if (i >= size_) {
        return false;
    }
    if (i == lastLine_) {
        start = lastStart_;
        end = lastEnd_;
        return true;
    }
    std::size_t at = i / kIndexEvery * kIndexEvery;
    std::uint64_t from = index_[i / kIndexEvery];
    if (lastLine_ != SIZE_MAX && lastLine_ < i && lastLine_ >= at) {  // on from the last one
        at = lastLine_ + 1;
        from = lastEnd_ + 1;
    }
    for (;; ++at) {
        const std::optional<std::uint64_t> lf = lineEndFrom(from);
        if (!lf) {
            return false;
        }
        if (at == i) {
            start = from;
            end = *lf;
            lastLine_ = i;
            lastStart_ = start;
            lastEnd_ = end;
            return true;
        }
        from = *lf + 1;
    }
}

std::string_view RemovedLineStore::line(std::size_t i) const noexcept {
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    if (!find(i, start, end)) {
        return {};
    }
    if ((start < cacheAt_ || end >= cacheAt_ + cache_.size()) && lineEndFrom(start) != end) {
        return {};
    }
    if (end == start) {  // an LF without its CR: the file is not as written
        return {};
    }
    return {cache_.data() + (start - cacheAt_), static_cast<std::size_t>(end - start - 1)};
}

bool RemovedLineStore::copyLines(std::size_t rows,
                                 const std::function<bool(std::string_view)>& write) const {
    std::uint64_t end = linesEnd_;
    if (rows < size_) {
        std::uint64_t start = 0;
        std::uint64_t lf = 0;
        if (!find(rows, start, lf)) {
            throw EInOutError("read", folder_, EIO);
        }
        end = start;
    }
    std::string block(std::min<std::uint64_t>(end, kCopyBlock), '\0');
    for (std::uint64_t at = 0; at < end;) {
        const std::size_t want =
            static_cast<std::size_t>(std::min<std::uint64_t>(end - at, block.size()));
        const std::size_t got = lines_.readAt(block.data(), want, at);
        if (got == 0) {
            throw EInOutError("read", folder_, EIO);
        }
        if (!write(std::string_view(block.data(), got))) {
            return false;
        }
        at += got;
    }
    return true;
}

LinePlaces RemovedLineStore::places(std::size_t i) const noexcept {
    if (i >= size_) {
        return {};
    }
    if (placesAt_ == SIZE_MAX || i < placesAt_ || i >= placesAt_ + placesCache_.size()) {
        try {
            const std::size_t first = i / kPlacesBlock * kPlacesBlock;
            const std::size_t count = std::min(kPlacesBlock, size_ - first);
            placesCache_.resize(count);
            std::size_t got = 0;
            const std::size_t bytes = count * sizeof(LinePlaces);
            auto* into = reinterpret_cast<char*>(placesCache_.data());
            while (got < bytes) {
                const std::size_t n =
                    places_.readAt(into + got, bytes - got, first * sizeof(LinePlaces) + got);
                if (n == 0) {
                    break;
                }
                got += n;
            }
            placesCache_.resize(got / sizeof(LinePlaces));
            placesAt_ = first;
        } catch (...) {
            placesAt_ = SIZE_MAX;
            placesCache_.clear();
            return {};
        }
        if (i >= placesAt_ + placesCache_.size()) {
            return {};
        }
    }
    return placesCache_[i - placesAt_];
}

void RemovedLineStore::dropLast(std::size_t count) noexcept {
    const std::size_t here = count > refused_ ? count - refused_ : 0;
    refused_ = count > refused_ ? 0 : refused_ - count;
    keepFirst(size_ - std::min(here, size_));
}

void RemovedLineStore::beginRun(Encoding encoding, std::string label) {
    refused_ = 0;
    // A store that stopped taking lines tries again, from the end of the lines it has.
    if (!taking_ &&
        (!lines_.isOpen() || !places_.isOpen() ||
         (lines_.truncate(linesEnd_) && places_.truncate(size_ * sizeof(LinePlaces))))) {
        taking_ = true;
        stopped_.clear();
    }
    if (!runs_.empty() && runs_.back().firstLine == size()) {
        runs_.back().encoding = encoding;  // the run before removed nothing
        runs_.back().label = std::move(label);
        runs_.back().files.clear();
        return;
    }
    runs_.push_back({size(), encoding, std::move(label), {}});
}

LinesRead RemovedLineStore::readOf(std::size_t i) const noexcept {
    const auto after =
        std::upper_bound(runs_.begin(), runs_.end(), i,
                         [](std::size_t at, const Run& r) { return at < r.firstLine; });
    if (after == runs_.begin()) {
        return {};
    }
    // A run of several bases: each line as its own base was read, once it is known.
    const Run& run = *std::prev(after);
    const LinePlaces p = places(i);
    const std::size_t base = LinePlaces::base(p.own);
    if (p.own != 0 && base < run.files.size() && run.files[base].encoding != Encoding::automatic) {
        return run.files[base].read();
    }
    return {run.encoding};
}

const std::vector<RemovedLineStore::RunFile>& RemovedLineStore::filesOf(
    std::size_t i) const noexcept {
    static const std::vector<RunFile> none;
    const auto after =
        std::upper_bound(runs_.begin(), runs_.end(), i,
                         [](std::size_t at, const Run& r) { return at < r.firstLine; });
    return after == runs_.begin() ? none : std::prev(after)->files;
}

void RemovedLineStore::keepFirst(std::size_t count) noexcept {
    if (count >= size_) {
        return;
    }
    std::uint64_t end = 0;  // where line `count` starts
    if (count > 0) {
        std::uint64_t start = 0;
        if (!find(count - 1, start, end)) {
            count = 0;  // not to be read back: none is kept
            end = 0;
        } else {
            ++end;
        }
    }
    lastLine_ = SIZE_MAX;
    placesAt_ = SIZE_MAX;
    cache_.clear();
    size_ = count;
    index_.resize((count + kIndexEvery - 1) / kIndexEvery);
    linesEnd_ = end;
    // The files are cut back, and written on from there; one that cannot be takes no more.
    if (lines_.isOpen() && places_.isOpen() &&
        (!lines_.truncate(end) || !places_.truncate(count * sizeof(LinePlaces)))) {
        stop("its files could not be cut back");
    }
    for (Run& run : runs_) {
        run.firstLine = std::min(run.firstLine, count);
    }
}

void RemovedLineStore::clear() noexcept {
    lines_ = File();  // closed: the system removes it
    places_ = File();
    index_.clear();
    index_.shrink_to_fit();
    linesEnd_ = 0;
    size_ = 0;
    widestLine_ = 0;
    runs_.clear();
    stopped_.clear();
    taking_ = true;
    refused_ = 0;
    lastLine_ = SIZE_MAX;
    placesAt_ = SIZE_MAX;
    cache_.clear();
    cache_.shrink_to_fit();
    placesCache_.clear();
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
    // Chunks not yet taken back are still the inbox's: those whose last news waits, the
    // build's own, and the ready ones.
    MutexLock lock(mutex_);
    for (const std::vector<HandedOver>* list : {&waiting_, &taking_}) {
        for (const HandedOver& news : *list) {
            if (news.closed) {
                blocks_.release(news.chunk);
            }
        }
    }
    for (char* chunk : ready_) {
        blocks_.release(chunk);
    }
    build_.claim();  // the build has ended
    if (chunk_ != nullptr) {
        blocks_.release(chunk_);
    }
}

void RemovedLineInbox::giveBack(char* chunk, std::size_t capacity) noexcept {
    if (capacity == chunkSize_) {
        chunkBack_.notify_one();
        if (ready_.size() < kMostReady) {
            try {
                ready_.push_back(chunk);
                return;
            } catch (const std::bad_alloc&) {  // released instead
            }
        }
        --chunks_;
    }
    blocks_.release(chunk);
}

void RemovedLineInbox::limitChunks(std::size_t most, const StopRequest* stop) {
    MutexLock lock(mutex_);
    mostChunks_ = most;
    stop_ = stop;
}

std::uint64_t RemovedLineInbox::chunkWaits() {
    MutexLock lock(mutex_);
    return chunkWaits_;
}

void RemovedLineInbox::prepareChunks(std::size_t count) {
    for (;;) {
        {
            MutexLock lock(mutex_);
            if (ready_.size() >= count || (mostChunks_ != 0 && chunks_ >= mostChunks_)) {
                return;
            }
            ++chunks_;  // counted before it is made, so that the build waits rather than pass
        }
        char* chunk = nullptr;
        try {
            chunk = static_cast<char*>(blocks_.allocate(chunkSize_));
        } catch (const std::bad_alloc&) {
            MutexLock lock(mutex_);
            --chunks_;
            return;  // the build takes its own when it needs one
        }
        for (std::size_t at = 0; at < chunkSize_; at += 4096) {
            chunk[at] = 0;
        }
        MutexLock lock(mutex_);
        giveBack(chunk, chunkSize_);
    }
}

void RemovedLineInbox::removed(std::size_t base, std::uint64_t line, std::size_t keptBase,
                               std::uint64_t keptLine, std::uint64_t /*tag*/) {
    next_ = {std::uint64_t{base} << LinePlaces::kLineBits | line,
             std::uint64_t{keptBase} << LinePlaces::kLineBits | keptLine};
}

void RemovedLineInbox::removedAsSimilar(std::size_t base, std::uint64_t line, std::size_t nearBase,
                                        std::uint64_t nearLine, std::uint64_t tag) {
    removed(base, line, nearBase, nearLine, tag);
    next_.kept |= LinePlaces::kSimilar;
}

void RemovedLineInbox::append(std::string_view line) {
    if (chunk_ == nullptr || capacity_ - used_ < line.size() + 2) {  // the line, CR and LF
        if (chunk_ != nullptr) {
            handOver(true);  // the last of its lines; it comes back once the window has them
        }
        chunk_ = nullptr;
        capacity_ = std::max(chunkSize_, line.size() + 2);
        if (capacity_ == chunkSize_) {  // one made ready or given back, or a new one
            MutexLock lock(mutex_);
            // Past the limit, a chunk given back is waited for while the build may go on.
            const auto held = [&]() REQUIRES(mutex_) {
                return ready_.empty() && mostChunks_ != 0 && chunks_ >= mostChunks_ &&
                       (stop_ == nullptr || stop_->requested() == 0);
            };
            if (held()) {
                ++chunkWaits_;
            }
            while (held()) {
                lock.waitUntil(chunkBack_,
                               std::chrono::steady_clock::now() + std::chrono::milliseconds(20));
            }
            if (!ready_.empty()) {
                chunk_ = ready_.back();
                ready_.pop_back();
            } else {
                ++chunks_;  // the new one below
            }
        }
        if (chunk_ == nullptr) {
            try {
                chunk_ = static_cast<char*>(blocks_.allocate(capacity_));
            } catch (const std::bad_alloc&) {
                if (capacity_ == chunkSize_) {
                    MutexLock lock(mutex_);
                    --chunks_;
                }
                throw;
            }
        }
        used_ = 0;
        handedUpTo_ = 0;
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
    chunk_[used_++] = '\r';
    chunk_[used_++] = '\n';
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

void RemovedLineInbox::baseEnded(std::size_t base, const LinesRead& read) {
    MutexLock lock(mutex_);
    basesEnded_.emplace_back(base, read);
}

void RemovedLineInbox::handOver(bool closed) {
    MutexLock lock(mutex_);
    roomForOneMore(waiting_);  // so that the push below moves the ends or nothing
    waiting_.push_back(
        {chunk_, capacity_, handedUpTo_, std::move(ends_), std::move(places_), closed});
    handedUpTo_ = used_;
    ends_.clear();
    places_.clear();
    if (!spare_.empty()) {  // lists the window has emptied
        ends_ = std::move(spare_.back().ends);
        places_ = std::move(spare_.back().places);
        spare_.pop_back();
    }
}

std::size_t RemovedLineInbox::take(RemovedLineStore& store) {
    // The news is taken out under the lock and written to the store's files outside it: the
    // build never waits for the window's writes. News that a take which ran out of memory left
    // comes first.
    std::size_t count = writeTaken(store);
    {
        MutexLock lock(mutex_);
        taking_.swap(waiting_);  // both empty but for the news: no allocation
        // A finished base's lines are shown in its own encoding, whatever a later one turns
        // out.
        for (const auto& [base, read] : basesEnded_) {
            store.setFileEncoding(base, read);
        }
        basesEnded_.clear();
    }
    count += writeTaken(store);
    return count;
}

std::size_t RemovedLineInbox::writeTaken(RemovedLineStore& store) {
    std::size_t count = 0;
    for (; takenUpTo_ < taking_.size(); ++takenUpTo_) {
        HandedOver& news = taking_[takenUpTo_];
        store.add(news.chunk, news.begin, news.ends, news.places.empty() ? nullptr : &news.places);
        count += news.ends.size();
        if (news.closed) {
            MutexLock lock(mutex_);
            giveBack(news.chunk, news.capacity);
            news.closed = false;  // given back: no longer this news' to release
        }
    }
    // A few emptied lists go back to the build; any more would only hold memory.
    constexpr std::size_t kSpares = 4;
    MutexLock lock(mutex_);
    for (HandedOver& news : taking_) {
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
    taking_.clear();
    takenUpTo_ = 0;
    return count;
}

}  // namespace virudi::ui
