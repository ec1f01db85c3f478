#include "partitionedReadAhead.h"

#include <algorithm>
#include <limits>
#include <system_error>
#include <utility>

#include "ioError.h"

namespace virudi {

namespace {

// Batches in the ring for each worker: enough for the reader to run a few batches ahead of the
// slowest worker while the others fold the next ones.
constexpr std::size_t kRingPerWorker = 2;
constexpr std::size_t kRingAtLeast = 8;

constexpr std::uint32_t kNoFailure = std::numeric_limits<std::uint32_t>::max();

}  // namespace

PartitionedReadAhead::PartitionedReadAhead(LineReader& in, KeyTables& tables,
                                           const BuildSettings& settings, const BaseInRun& inRun,
                                           bool threaded)
    : in_(in),
      tables_(tables),
      fileSize_(in.file().size()),
      stop_(*settings.stop),
      progress_(settings.progress),
      cp1251AsText_(inRun.cp1251AsText),
      loose_(settings.loose),
      places_(inRun.places || inRun.keepLast),
      keepLast_(inRun.keepLast),
      keptBelow_(inRun.keptBelow),
      placeBase_(inRun.placeBase),
      bytesBefore_(inRun.bytesBefore),
      lineStarts_(inRun.lineStarts),
      lineStartsEvery_(inRun.lineStartsEvery),
      tablesLimit_(inRun.tablesLimit),
      threaded_(threaded),
      fold_(&foldFor(in.encoding(), inRun.cp1251AsText, settings.loose, in.separator())),
      decided_(in.encoding() != Encoding::automatic) {
    if (progress_ != nullptr) {
        progress_->encoding.store(in.encoding(), std::memory_order_relaxed);
    }
    const std::size_t batches =
        threaded_ ? std::max(kRingAtLeast, kRingPerWorker * tables_.count()) : 1;
    ring_.reserve(batches);
    for (std::size_t i = 0; i < batches; ++i) {
        ring_.push_back(std::make_unique<Batch>());
    }
    if (!threaded_) {
        return;
    }
    batchLines_ = kBatchLines;
    batchBytes_ = kBatchBytes;
    try {
        threads_.reserve(tables_.count() + 1);
        for (unsigned p = 0; p < tables_.count(); ++p) {
            threads_.emplace_back([this, p] { runWorker(p); });
        }
        threads_.emplace_back([this] { runReader(); });  // last: once it runs, lines are read
    } catch (const std::system_error&) {  // too few threads to be had: the caller's will do
        stopThreads();                    // the workers started wait for a first batch, and end
        threads_.clear();
        threaded_ = false;
        batchLines_ = kOneThreadLines;
        batchBytes_ = kOneThreadBytes;
        ring_.resize(1);
    }
}

PartitionedReadAhead::~PartitionedReadAhead() {
    stopThreads();
}

void PartitionedReadAhead::stopThreads() noexcept {
    readerWakes_.close();
    workersWake_.close();
    callerWakes_.close();
    for (std::thread& thread : threads_) {
        if (thread.joinable()) {
            thread.join();
        }
    }
}

// ---- read ---------------------------------------------------------------------------------------

void PartitionedReadAhead::Batch::clear(unsigned partitions) {
    if (text.capacity() > kKeptRoom || folded.capacity() > kKeptRoom) {
        std::string().swap(text);
        std::string().swap(folded);
    }
    text.clear();
    folded.clear();
    records.clear();
    partition.clear();
    which.resize(partitions);
    found.resize(partitions);
    lookupFailure.resize(partitions);
    cursor.assign(partitions, 0);
    for (unsigned p = 0; p < partitions; ++p) {
        which[p].clear();
        found[p].clear();
        lookupFailure[p] = nullptr;
    }
    failure = nullptr;
    foldFailure = nullptr;
    last = false;
    restGuess = 0;
    strays = 0;
    foldedUpTo = 0;
    laterFold = nullptr;
}

void PartitionedReadAhead::fill(Batch& batch) noexcept {
    try {
        batch.clear(tables_.count());
        readLinesInto(batch);
        batch.utf8 = in_.encoding() == Encoding::utf8;
    } catch (...) {  // out of memory for the batch: the lines before it are handed out
        batch.failure = std::current_exception();
        batch.last = true;
    }
    if (progress_ != nullptr) {
        progress_->bytesRead.store(bytesBefore_ + bytesRead_, std::memory_order_relaxed);
    }
}

void PartitionedReadAhead::noteEncoding() {
    if (!decided_ && in_.encoding() != Encoding::automatic) {
        // until then all ASCII
        fold_ = &foldFor(in_.encoding(), cp1251AsText_, loose_, in_.separator());
        decided_ = true;
        if (progress_ != nullptr) {
            progress_->encoding.store(in_.encoding(), std::memory_order_relaxed);
        }
    }
}

void PartitionedReadAhead::readLinesInto(Batch& batch) {
    if (tablesLimit_ != 0 && tables_.memoryHeld() > tablesLimit_) {
        overBudget_ = true;  // the rest is the caller's: the batch ends before its first line
        batch.last = true;
        return;
    }
    batch.records.reserve(batchLines_);
    batch.firstPlace = placeBase_ + linesRead_ + 2;  // the base's first line is read before
    batch.fold = fold_;
    while (batch.records.size() < batchLines_ && batch.text.size() < batchBytes_) {
        std::string_view text;
        try {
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
        noteEncoding();
        if (fold_ != batch.fold && batch.laterFold == nullptr) {
            batch.laterFold = fold_;
            batch.laterFrom = batch.records.size();
        }
        ++linesRead_;  // the line's number less one: the first line is read before
        if (lineStarts_ != nullptr && linesRead_ % lineStartsEvery_ == 0) {
            lineStarts_->push_back(in_.lineStart());
        }
        bytesRead_ += text.size() + 1;  // a terminator's LF, at least
        if (linesRead_ % kLinesPerGuess == 0 && fileSize_ && *fileSize_ > bytesRead_) {
            batch.restGuess =
                static_cast<std::size_t>((*fileSize_ - bytesRead_) / (bytesRead_ / linesRead_));
        }
        // The key is where the line begins (LineReader::key).
        const std::size_t textAt = batch.text.size();
        batch.text.append(text);
        batch.records.push_back({textAt, text.size(), in_.key().size(), 0, 0, 0});
    }
}

void PartitionedReadAhead::runReader() {
    reader_.claim();
    const std::size_t ring = ring_.size();
    for (std::uint64_t seq = 0;; ++seq) {
        // The batch this one's slot held is handed out, and the lines read ahead are few
        // enough: long lines, a batch each, are held a few at a time.
        if (!readerWakes_.waitUntil([&] {
                return (seq < ring ||
                        released_.load(std::memory_order_acquire) >= seq - ring + 1) &&
                       bytesAhead_.load(std::memory_order_acquire) < kBytesAhead;
            })) {
            return;
        }
        Batch& batch = slot(seq);
        fill(batch);
        bytesAhead_.fetch_add(batch.text.size(), std::memory_order_acq_rel);
        const bool last = batch.last;
        batch.readSeq.store(seq + 1, std::memory_order_release);
        workersWake_.wake();
        if (last) {
            return;
        }
    }
}

// ---- fold ---------------------------------------------------------------------------------------

void PartitionedReadAhead::fold(Batch& batch) const noexcept {
    std::string scratch;
    const std::size_t n = batch.records.size();
    std::size_t i = 0;
    try {
        batch.partition.resize(n);
        for (; i < n; ++i) {
            Batch::Record& r = batch.records[i];
            const KeyFold& fold =
                batch.laterFold != nullptr && i >= batch.laterFrom ? *batch.laterFold : *batch.fold;
            const std::string_view folded = fold.fold(
                std::string_view(batch.text.data() + r.text, r.keyLength), scratch, batch.strays);
            r.folded = batch.folded.size();
            r.foldedLength = folded.size();
            r.hash = KeyIndex::hashOf(folded);
            batch.folded.append(folded);
            const unsigned p = tables_.partitionOf(r.hash);
            batch.partition[i] = static_cast<std::uint8_t>(p);
            batch.which[p].push_back(static_cast<std::uint32_t>(i));
        }
    } catch (...) {  // out of memory: the batch ends before this record
        batch.foldFailure = std::current_exception();
        batch.last = true;
    }
    batch.foldedUpTo = i;
}

bool PartitionedReadAhead::foldNext() {
    std::uint64_t seq = nextFold_.load(std::memory_order_acquire);
    Batch& batch = slot(seq);
    if (batch.readSeq.load(std::memory_order_acquire) != seq + 1) {
        return false;  // not read yet
    }
    if (!nextFold_.compare_exchange_strong(seq, seq + 1, std::memory_order_acq_rel)) {
        return true;  // another worker took it: there may be one after
    }
    fold(batch);
    strayBytes_.fetch_add(batch.strays, std::memory_order_relaxed);
    batch.foldSeq.store(seq + 1, std::memory_order_release);
    workersWake_.wake();
    return true;
}

// ---- look up ------------------------------------------------------------------------------------

void PartitionedReadAhead::lookUp(Batch& batch, unsigned p) const noexcept {
    KeyIndex& table = tables_.at(p);
    // This partition's share of the lines to come, unless its share of a budget is a few
    // of the key store's full-size chunks (which many lookups to come would take at once).
    if (batch.restGuess != 0 &&
        (tablesLimit_ == 0 || tablesLimit_ / tables_.count() >= kAnnouncedFrom)) {
        table.expectLookups(
            static_cast<std::size_t>((batch.restGuess + batch.records.size()) / tables_.count()));
    }
    try {
        batch.found[p].reserve(batch.which[p].size());
        if (keepLast_) {
            lookUp<Lookup::lastWithPlaces>(batch, p);
        } else if (places_) {
            lookUp<Lookup::firstWithPlaces>(batch, p);
        } else {
            lookUp<Lookup::first>(batch, p);
        }
    } catch (...) {  // out of memory for the table: before its record which[p][found.size()]
        batch.lookupFailure[p] = std::current_exception();
    }
}

template <Lookup kLookup>
void PartitionedReadAhead::lookUp(Batch& batch, unsigned p) const {
    const std::vector<std::uint32_t>& which = batch.which[p];
    std::vector<std::uint64_t>& found = batch.found[p];
    lookUpInOrder<kLookup>(
        tables_.at(p), which.size(), [&](std::size_t k) { return batch.key(which[k]); },
        [&](std::size_t k) { return batch.firstPlace + which[k]; }, keptBelow_,
        [&](std::size_t, std::uint64_t answer) { found.push_back(answer); });
}

void PartitionedReadAhead::runWorker(unsigned p) {
    for (std::uint64_t seq = 0;; ++seq) {
        Batch& batch = slot(seq);
        // Folds what is read while its own next batch is not folded yet.
        for (;;) {
            if (batch.foldSeq.load(std::memory_order_acquire) == seq + 1) {
                break;
            }
            if (foldNext()) {
                continue;
            }
            if (!workersWake_.waitUntil([&] {
                    const std::uint64_t next = nextFold_.load(std::memory_order_acquire);
                    return batch.foldSeq.load(std::memory_order_acquire) == seq + 1 ||
                           slot(next).readSeq.load(std::memory_order_acquire) == next + 1;
                })) {
                return;
            }
        }
        lookUp(batch, p);
        // Read before the batch can go back to the reader.
        const bool last = batch.last || batch.lookupFailure[p] != nullptr;
        if (batch.lookups.fetch_add(1, std::memory_order_acq_rel) + 1 == lookupsOfUse(seq)) {
            callerWakes_.wake();
        }
        if (last) {
            return;
        }
    }
}

// ---- hand out -----------------------------------------------------------------------------------

std::size_t PartitionedReadAhead::Batch::failedAt(std::size_t p) const noexcept {
    return lookupFailure[p] != nullptr && found[p].size() < which[p].size()
               ? which[p][found[p].size()]
               : records.size();
}

std::size_t PartitionedReadAhead::Batch::handedOut() const noexcept {
    std::size_t end = foldedUpTo;
    for (std::size_t p = 0; p < which.size(); ++p) {
        end = std::min(end, failedAt(p));
    }
    return end;
}

std::exception_ptr PartitionedReadAhead::Batch::failureAt(std::size_t end) const noexcept {
    for (std::size_t p = 0; p < which.size(); ++p) {
        if (lookupFailure[p] != nullptr && failedAt(p) == end) {
            return lookupFailure[p];
        }
    }
    if (foldFailure != nullptr && foldedUpTo == end) {
        return foldFailure;
    }
    return failure;
}

bool PartitionedReadAhead::next(Line& line) {
    caller_.claim();
    while (!current_ || at_ == end_) {
        if (!nextBatch()) {
            return false;
        }
    }
    Batch& batch = slot(seq_);
    const Batch::Record& r = batch.records[at_];
    const unsigned p = batch.partition[at_];
    const std::uint64_t found = batch.found[p][batch.cursor[p]++];
    line.text = std::string_view(batch.text.data() + r.text, r.textLength);
    line.first = found == KeyIndex::kAdded;
    line.utf8 = batch.utf8;
    line.keptAt = found;
    ++at_;
    return true;
}

bool PartitionedReadAhead::nextBatch() {
    if (ended_) {
        return false;
    }
    if (current_) {
        Batch& batch = slot(seq_);
        if (batch.last || end_ < batch.records.size()) {
            ended_ = true;
            stopThreads();
            reader_.claim();  // the reader has ended
            if (const std::exception_ptr failure = batch.failureAt(end_)) {
                std::rethrow_exception(failure);
            }
            return false;
        }
        bytesAhead_.fetch_sub(batch.text.size(), std::memory_order_acq_rel);
        released_.store(seq_ + 1, std::memory_order_release);
        readerWakes_.wake();
        ++seq_;
    }
    Batch& batch = slot(seq_);
    if (threaded_) {
        const std::uint64_t use = lookupsOfUse(seq_);
        callerWakes_.waitUntil([&] {
            return batch.readSeq.load(std::memory_order_acquire) == seq_ + 1 &&
                   batch.lookups.load(std::memory_order_acquire) == use;
        });
    } else {
        reader_.claim();  // the caller's thread does every stage
        fill(batch);
        fold(batch);
        strayBytes_.fetch_add(batch.strays, std::memory_order_relaxed);
        for (unsigned p = 0; p < tables_.count(); ++p) {
            lookUp(batch, p);
        }
    }
    current_ = true;
    at_ = 0;
    end_ = batch.handedOut();
    return true;
}

}  // namespace virudi
