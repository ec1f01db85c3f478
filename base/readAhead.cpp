#include "readAhead.h"

#include <utility>

namespace virudi {

// Measured on generated bases, one thread against two (time with two / time with one, the
// median of 21 paired runs): 300,000 lines (15 MB) 0.98, 500,000 (25 MB) 0.86, 700,000
// (35 MB) 0.86, 1,000,000 (48 MiB) 0.77. Before the threads waited a little for each other
// instead of sleeping at once, two paid only from about 32 MiB, and before the second
// thread took a share of the lookups, from about 64 MiB.
std::uint64_t twoThreadsFrom = std::uint64_t{16} << 20;
std::uint64_t utf8SharedFrom = std::uint64_t{512} << 20;
// Chunks made ready for the other thread: 0.94x the time on a 504 MB base after a few seconds'
// idle (when new memory costs most on a virtual machine), 0.97-1.00x on 201 MB; each index
// then holds up to a chunk more, which matters more on small files.
std::uint64_t sparesFrom = std::uint64_t{128} << 20;

ReadAhead::ReadAhead(LineReader& in, KeyIndex& index, std::uint64_t firstHash)
    : in_(in),
      index_(index),
      firstHash_(firstHash),
      fileSize_(in.file().size()),
      ownFrom_(ownFromFor(in.encoding(), fileSize_)),
      spares_(fileSize_ && *fileSize_ >= sparesFrom),
      decided_(in.encoding() != Encoding::automatic) {
    if (!fileSize_ || *fileSize_ < twoThreadsFrom) {
        return;
    }
    own_ = std::make_unique<KeyIndex>(foldFor(in.encoding()));
    owned_.reserve(kBatchLines);
    for (std::size_t i = 0; i < kBatches; ++i) {
        free_.push_back(std::make_unique<Batch>());
    }
    freeCount_ = free_.size();
    try {
        producer_ = std::thread([this] { produce(); });
    } catch (const std::system_error&) {  // no thread to be had: one will do
        free_.clear();
    }
}

ReadAhead::~ReadAhead() {
    finishThread();
}

std::size_t ReadAhead::counted(std::size_t lineBytes) noexcept {
    ++linesRead_;
    bytesRead_ += lineBytes + 1;  // a terminator's LF, at least
    if (linesRead_ % kLinesPerGuess != 0 || !fileSize_ || *fileSize_ <= bytesRead_) {
        return 0;
    }
    return static_cast<std::size_t>((*fileSize_ - bytesRead_) / (bytesRead_ / linesRead_));
}

bool ReadAhead::next(Line& line) {
    return producer_.joinable() || current_ ? nextThreaded(line) : nextInline(line);
}

// ---- one thread -----------------------------------------------------------------------------

void ReadAhead::release() {
    Pending& p = ring_[head_];
    aheadBytes_ -= p.line.size();
    if (p.line.capacity() > kAheadBytes) {  // a long line's room is not kept
        std::string().swap(p.line);
        std::string().swap(p.folded);
    }
    head_ = (head_ + 1) % kAhead;
    --waiting_;
    handedOut_ = false;
}

bool ReadAhead::nextInline(Line& line) {
    if (handedOut_) {
        release();
    }
    while (more_ && waiting_ < kAhead && (waiting_ == 0 || aheadBytes_ < kAheadBytes)) {
        std::string_view text;
        try {
            if (const int signal = stopRequested()) {  // stop reading; finish what was read
                throw Interrupted(signal);
            }
            more_ = in_.next(text);
        } catch (...) {  // the lines read before it are handed out first
            readFailure_ = std::current_exception();
            more_ = false;
        }
        if (!more_) {
            break;
        }
        if (!decided_ && in_.encoding() != Encoding::automatic) {
            index_.useFold(foldFor(in_.encoding()));
            decided_ = true;
        }
        if (const std::size_t rest = counted(text.size())) {
            index_.expectLookups(rest + waiting_);
        }
        Pending& p = ring_[(head_ + waiting_) % kAhead];
        p.line.assign(text);
        p.key = index_.stage(std::string_view(p.line).substr(0, in_.key().size()), p.folded);
        index_.prefetchSlot(p.key);
        aheadBytes_ += p.line.size();
        ++waiting_;
    }
    if (waiting_ == 0) {
        if (readFailure_) {
            std::rethrow_exception(readFailure_);
        }
        return false;
    }
    if (waiting_ > kMatchAhead) {
        index_.prefetchMatch(ring_[(head_ + kMatchAhead) % kAhead].key);
    }
    const Pending& p = ring_[head_];
    line = {p.line, p.key, index_.insert(p.key)};
    handedOut_ = true;
    return true;
}

// ---- two threads ----------------------------------------------------------------------------

void ReadAhead::Batch::clear() {
    if (text.capacity() > kAheadBytes) {  // a long line's room is not kept
        std::string().swap(text);
        std::string().swap(folded);
    }
    text.clear();
    folded.clear();
    records.clear();
    failure = nullptr;
    last = false;
    restGuess = 0;
}

namespace {

// Waits a little for `count` to be nonzero.
void spinWhileNone(const std::atomic<std::size_t>& count, int spins) noexcept {
    for (int i = 0; i < spins && count.load(std::memory_order_relaxed) == 0; ++i) {
        cpu::pause();
    }
}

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

void ReadAhead::fillBatch(Batch& batch, const KeyFold*& fold) {
    std::string scratch;
    batch.records.reserve(kBatchLines);
    while (batch.records.size() < kBatchLines && batch.text.size() < kBatchBytes) {
        std::string_view text;
        try {
            if (const int signal = stopRequested()) {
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
            fold = &foldFor(in_.encoding());  // until then every line is ASCII
            decided_ = true;
        }
        if (const std::size_t rest = counted(text.size())) {
            batch.restGuess = rest;
        }
        // The batch's room was last read on the other core: its lines are taken for writing
        // well before they are written, or the stores wait for that core, and with them the
        // loads of each key just folded.
        ahead(batch.text, kTextAhead);
        ahead(batch.folded, kFoldedAhead);
        ahead(batch.records, kRecordsAhead);
        const std::string_view folded = fold->fold(in_.key(), scratch);
        if (!batch.records.empty()) {
            hashLast(batch);
        }
        batch.records.push_back({batch.text.size(), text.size(), batch.folded.size(), folded.size(),
                                 0, Batch::kNotLookedUp});
        batch.text.append(text);
        batch.folded.append(folded);
    }
}

void ReadAhead::hashLast(Batch& batch) {
    const std::size_t i = batch.records.size() - 1;
    Batch::Record& r = batch.records[i];
    r.hash = KeyIndex::hashOf(std::string_view(batch.folded.data() + r.folded, r.foldedLength));
    if (isOwn(r.hash)) {
        owned_.push_back(static_cast<std::uint32_t>(i));
    }
}

void ReadAhead::produce() {
    const KeyFold* fold = &foldFor(in_.encoding());
    for (;;) {
        std::unique_ptr<Batch> batch;
        // While the caller's thread is behind, the next chunk of its key store is made ready
        // a step at a time: the batches it has are a few milliseconds' work.
        while (spares_ && freeCount_.load(std::memory_order_relaxed) == 0 &&
               index_.prepareSpare()) {
        }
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
        owned_.clear();
        try {
            fillBatch(*batch, fold);
            if (!batch->records.empty()) {
                hashLast(*batch);
            }
        } catch (...) {  // out of memory for the batch: the lines in it are lost with it
            batch->records.clear();
            owned_.clear();
            batch->failure = std::current_exception();
            batch->last = true;
        }
        lookUpOwn(*batch);
        const bool last = batch->last;
        {
            std::lock_guard lock(mutex_);
            fullBytes_ += batch->text.size();
            full_.push_back(std::move(batch));
            fullCount_ = full_.size();
        }
        changed_.notify_all();
        if (last) {
            return;
        }
    }
}

void ReadAhead::lookUpOwn(Batch& batch) {
    if (batch.restGuess != 0) {  // its share of the lines after the batch, and those in it
        own_->expectLookups(
            static_cast<std::size_t>(static_cast<double>(batch.restGuess) * ownShare()) +
            owned_.size());
    }
    // Ahead as on the caller's thread, counted in keys of this thread's share.
    const std::size_t n = owned_.size();
    for (std::size_t i = 0; i < n && i < kAhead; ++i) {
        own_->prefetchSlot(staged(batch, owned_[i]));
    }
    for (std::size_t i = 0; i < n; ++i) {
        if (i + kAhead < n) {
            own_->prefetchSlot(staged(batch, owned_[i + kAhead]));
        }
        if (i + kMatchAhead < n) {
            own_->prefetchMatch(staged(batch, owned_[i + kMatchAhead]));
        }
        Batch::Record& r = batch.records[owned_[i]];
        try {
            r.first = own_->insert(staged(batch, owned_[i])) ? 1 : 0;
        } catch (...) {  // out of memory for the index: the lines before this one are handed out
            batch.records.resize(owned_[i]);
            batch.failure = std::current_exception();
            batch.last = true;
            return;
        }
    }
}

bool ReadAhead::nextThreaded(Line& line) {
    while (!current_ || at_ == current_->records.size()) {
        if (current_) {
            if (current_->last) {
                const std::exception_ptr failure = current_->failure;
                finishThread();
                if (failure) {
                    std::rethrow_exception(failure);
                }
                return false;
            }
            std::lock_guard lock(mutex_);
            free_.push_back(std::move(current_));
            freeCount_ = free_.size();
        }
        changed_.notify_all();
        // And the other way round.
        while (spares_ && fullCount_.load(std::memory_order_relaxed) == 0 && own_->prepareSpare()) {
        }
        spinWhileNone(fullCount_, kSpins);
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return !full_.empty(); });
        current_ = std::move(full_.front());
        full_.pop_front();
        fullCount_ = full_.size();
        fullBytes_ -= current_->text.size();
        at_ = 0;
        if (current_->restGuess != 0) {  // its share of the lines after the batch and in it
            index_.expectLookups(static_cast<std::size_t>(
                static_cast<double>(current_->restGuess + current_->records.size()) *
                callersShare()));
        }
    }
    const Batch& batch = *current_;
    const std::size_t n = batch.records.size();
    if (at_ + kAhead < n && batch.records[at_ + kAhead].first == Batch::kNotLookedUp) {
        index_.prefetchSlot(staged(batch, at_ + kAhead));
    }
    if (at_ + kMatchAhead < n && batch.records[at_ + kMatchAhead].first == Batch::kNotLookedUp) {
        index_.prefetchMatch(staged(batch, at_ + kMatchAhead));
    }
    const Batch::Record& r = batch.records[at_];
    line.text = std::string_view(batch.text.data() + r.text, r.textLength);
    line.key = staged(batch, at_);
    line.first = r.first == Batch::kNotLookedUp ? index_.insert(line.key) : r.first == 1;
    ++at_;
    return true;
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
