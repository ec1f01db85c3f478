#include "readAhead.h"

#include <algorithm>
#include <optional>
#include <system_error>
#include <utility>

namespace virudi {

ReadAhead::ReadAhead(LineReader& in, KeyIndex& index, std::uint64_t firstHash,
                     const BuildSettings& settings)
    : in_(in),
      index_(index),
      firstHash_(firstHash),
      fileSize_(in.file().size()),
      stop_(*settings.stop),
      progress_(settings.progress),
      fold_(&foldFor(in.encoding())),
      decided_(in.encoding() != Encoding::automatic) {
    if (progress_ != nullptr) {
        progress_->encoding.store(in.encoding(), std::memory_order_relaxed);
    }
    if (!fileSize_ || *fileSize_ < settings.twoThreadsFrom) {
        return;
    }
    if (in.encoding() != Encoding::utf8) {
        ownFrom_ = kOwnFrom;
    } else if (*fileSize_ >= settings.utf8SharedFrom) {
        ownFrom_ = kOwnFromUtf8;
    }
    own_ = std::make_unique<KeyIndex>(*fold_, *settings.blocks);
    batchLines_ = kBatchLines;
    batchBytes_ = kBatchBytes;
    free_.reserve(kBatches);
    for (std::size_t i = 0; i < kBatches; ++i) {
        free_.push_back(std::make_unique<Batch>());
    }
    freeCount_ = free_.size();
    try {
        producer_ = std::thread([this] { produce(); });
    } catch (const std::system_error&) {  // no thread to be had: one will do
        free_.clear();
        freeCount_ = 0;
        own_.reset();
        ownFrom_ = kOwnNone;
        batchLines_ = kOneThreadLines;
        batchBytes_ = kOneThreadBytes;
    }
}

ReadAhead::~ReadAhead() {
    finishThread();
}

// ---- batches --------------------------------------------------------------------------------

void ReadAhead::Batch::endAt(std::size_t i, std::exception_ptr why) noexcept {
    records.resize(std::min(i, records.size()));
    failure = std::move(why);
    last = true;
}

void ReadAhead::Batch::clear() {
    if (text.capacity() > kKeptRoom || folded.capacity() > kKeptRoom) {
        std::string().swap(text);
        std::string().swap(folded);
    }
    text.clear();
    folded.clear();
    records.clear();
    callers.clear();
    own.clear();
    failure = nullptr;
    last = false;
    restGuess = 0;
}

namespace {

// How far ahead of the end of each part of a batch its room is taken for writing.
constexpr std::size_t kTextAhead = 2048;
constexpr std::size_t kFoldedAhead = 1024;
constexpr std::size_t kRecordsAhead = 1024;

template <typename Bytes>
void ahead(const Bytes& bytes, std::size_t distance) {
    const std::size_t at = bytes.size() * sizeof(bytes[0]) + distance;
    if (at < bytes.capacity() * sizeof(bytes[0])) {
        cpu::prefetchForWrite(reinterpret_cast<const char*>(bytes.data()) + at);
    }
}

}  // namespace

void ReadAhead::fill(Batch& batch) noexcept {
    const std::uint64_t straysBefore = utf8StrayBytesFolded();
    try {
        fillLines(batch);
    } catch (...) {  // out of memory for the batch: the lines before it are handed out
        batch.endAt(batch.records.size(), std::current_exception());
    }
    strayBytes_ += utf8StrayBytesFolded() - straysBefore;
    if (progress_ != nullptr) {
        progress_->bytesRead.store(bytesRead_, std::memory_order_relaxed);
    }
}

void ReadAhead::fillLines(Batch& batch) {
    // Reserved first, so that a line's record is never added without its place in a list.
    batch.records.reserve(batchLines_);
    batch.callers.reserve(batchLines_);
    batch.own.reserve(own_ ? batchLines_ : 0);
    while (batch.records.size() < batchLines_ && batch.text.size() < batchBytes_) {
        std::string_view text;
        try {
            // Stop reading; finish what was read (a reader already stopping hands out the
            // lines it holds, then raises the stop itself).
            if (const int signal = in_.stopping() ? 0 : stop_.requested()) {
                throw Interrupted(signal);
            }
            if (!in_.next(text)) {
                batch.last = true;
                return;
            }
        } catch (...) {  // after the lines read before it
            batch.failure = std::current_exception();
            batch.last = true;
            return;
        }
        if (!decided_ && in_.encoding() != Encoding::automatic) {
            fold_ = &foldFor(in_.encoding());  // until then every line is ASCII
            decided_ = true;
            if (progress_ != nullptr) {
                progress_->encoding.store(in_.encoding(), std::memory_order_relaxed);
            }
        }
        // The batch's room was last read on the other core: its lines are taken for writing
        // well before they are written, or the stores wait for that core.
        ahead(batch.text, kTextAhead);
        ahead(batch.folded, kFoldedAhead);
        ahead(batch.records, kRecordsAhead);
        ++linesRead_;
        bytesRead_ += text.size() + 1;  // a terminator's LF, at least
        if (linesRead_ % kLinesPerGuess == 0 && fileSize_ && *fileSize_ > bytesRead_) {
            batch.restGuess =
                static_cast<std::size_t>((*fileSize_ - bytesRead_) / (bytesRead_ / linesRead_));
        }
        const std::string_view folded = fold_->fold(in_.key(), scratch_);
        const std::uint64_t hash = KeyIndex::hashOf(folded);
        const std::size_t textAt = batch.text.size();
        const std::size_t foldedAt = batch.folded.size();
        batch.text.append(text);
        batch.folded.append(folded);
        const auto i = static_cast<std::uint32_t>(batch.records.size());
        batch.records.push_back({textAt, text.size(), foldedAt, folded.size(), hash, false});
        (isOwn(hash) ? batch.own : batch.callers).push_back(i);
    }
}

// ---- who looks up what ----------------------------------------------------------------------

void ReadAhead::expect(KeyIndex& index, const Batch& batch, double share) noexcept {
    if (batch.restGuess != 0) {  // the share of the lines after the batch, and of those in it
        index.expectLookups(static_cast<std::size_t>(
            static_cast<double>(batch.restGuess + batch.records.size()) * share));
    }
}

void ReadAhead::lookUp(KeyIndex& index, Batch& batch, const std::vector<std::uint32_t>& which) {
    const std::size_t n = static_cast<std::size_t>(
        std::lower_bound(which.begin(), which.end(), batch.records.size()) - which.begin());
    for (std::size_t i = 0; i < n && i < kAhead; ++i) {
        index.prefetchSlot(batch.key(which[i]));
    }
    for (std::size_t i = 0; i < n; ++i) {
        if (i + kAhead < n) {
            index.prefetchSlot(batch.key(which[i + kAhead]));
        }
        if (i + kMatchAhead < n) {
            index.prefetchMatch(batch.key(which[i + kMatchAhead]));
        }
        try {
            batch.records[which[i]].first = index.insert(batch.key(which[i]));
        } catch (...) {  // out of memory for the index
            batch.endAt(which[i], std::current_exception());
            return;
        }
    }
}

// ---- the hand-over --------------------------------------------------------------------------

bool ReadAhead::next(Line& line) {
    while (!current_ || at_ == current_->records.size()) {
        if (!advance()) {
            return false;
        }
    }
    const Batch::Record& r = current_->records[at_++];
    line.text = std::string_view(current_->text.data() + r.text, r.textLength);
    line.first = r.first;
    return true;
}

namespace {

// Waits a little for `count` to be nonzero.
void spinWhileNone(const std::atomic<std::size_t>& count, int spins) noexcept {
    for (int i = 0; i < spins && count.load(std::memory_order_relaxed) == 0; ++i) {
        cpu::pause();
    }
}

}  // namespace

bool ReadAhead::advance() {
    if (ended_) {
        return false;
    }
    if (current_ && current_->last) {
        ended_ = true;
        finishThread();
        if (current_->failure) {
            std::rethrow_exception(current_->failure);
        }
        return false;
    }
    if (!threaded()) {
        if (!current_) {
            current_ = std::make_unique<Batch>();
        }
        current_->clear();
        fill(*current_);
    } else {
        if (current_) {
            std::lock_guard lock(mutex_);
            free_.push_back(std::move(current_));
            freeCount_ = free_.size();
        }
        changed_.notify_all();
        spinWhileNone(fullCount_, kSpins);
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return !full_.empty(); });
        current_ = full_.pop();
        fullCount_ = full_.count;
        fullBytes_ -= current_->text.size();
    }
    expect(index_, *current_, callersShare());
    lookUp(index_, *current_, current_->callers);
    at_ = 0;
    return true;
}

void ReadAhead::produce() {
    for (;;) {
        std::unique_ptr<Batch> batch;
        spinWhileNone(freeCount_, kSpins);
        {
            std::unique_lock lock(mutex_);
            changed_.wait(
                lock, [this] { return stopping_ || (!free_.empty() && fullBytes_ < kFullBytes); });
            if (stopping_) {
                return;
            }
            batch = std::move(free_.back());
            free_.pop_back();
            freeCount_ = free_.size();
        }
        batch->clear();
        fill(*batch);
        expect(*own_, *batch, 1.0 - callersShare());
        lookUp(*own_, *batch, batch->own);
        const bool last = batch->last;
        {
            std::lock_guard lock(mutex_);
            fullBytes_ += batch->text.size();
            full_.push(std::move(batch));
            fullCount_ = full_.count;
        }
        changed_.notify_all();
        if (last) {
            return;
        }
    }
}

void ReadAhead::finishThread() noexcept {
    if (!producer_.joinable()) {
        return;
    }
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    producer_.join();
}

}  // namespace virudi
