#include "partitionedReadAhead.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "ioError.h"

namespace virudi {

namespace {

// Batches in the ring: one for each worker to fold while the others look up, and a few for
// the reader to be ahead by. Each keeps the room its lines took, so no more than that.
constexpr std::size_t kRingBesidesWorkers = 4;
constexpr std::size_t kRingAtLeast = 8;
// A guess of the lines still to come is made only from this many lines on.
constexpr std::uint64_t kGuessFrom = 4096;

}  // namespace

PartitionedReadAhead::PartitionedReadAhead(LineReader& in, KeyTables& tables,
                                           const BuildSettings& settings, const BaseInRun& inRun,
                                           bool threaded)
    : in_(in),
      tables_(tables),
      fileSize_(in.file().size()),
      firstOffset_(in.lineStart()),
      separator_(in.separator()),
      stop_(*settings.stop),
      progress_(settings.progress),
      inRun_(inRun),
      places_(inRun.places || inRun.keepLast),
      threaded_(threaded),
      fold_(in, inRun.cp1251AsText, settings.loose, settings.progress) {
    const std::size_t batches =
        threaded_ ? std::max(kRingAtLeast, tables_.count() + kRingBesidesWorkers) : 1;
    ring_.reserve(batches);
    for (std::size_t i = 0; i < batches; ++i) {
        ring_.push_back(std::make_unique<Batch>());
    }
    if (!threaded_) {
        return;
    }
    try {
        threads_.reserve(tables_.count() + 1);
        for (unsigned p = 0; p < tables_.count(); ++p) {
            threads_.emplace_back([this, p] { runWorker(p); });
        }
        threads_.emplace_back([this] { runReader(); });  // last: once it runs, lines are read
    } catch (...) {     // too few threads (or too little memory for one): the caller's will do
        stopThreads();  // the workers started wait for a first batch, and end
        threads_.clear();
        threaded_ = false;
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

void PartitionedReadAhead::Batch::giveBackRoom() noexcept {
    if (text.capacity() > kKeptRoom || folded.capacity() > kKeptRoom ||
        extra.capacity() > kKeptRoom) {
        std::string().swap(text);
        std::string().swap(folded);
        std::string().swap(extra);
    }
}

void PartitionedReadAhead::Batch::clear(unsigned partitions) {
    giveBackRoom();
    text.clear();
    extra.clear();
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
    strays = 0;
    strayCrs = false;
}

void PartitionedReadAhead::fill(Batch& batch) noexcept {
    try {
        batch.clear(tables_.count());
        readLinesInto(batch);
    } catch (...) {  // out of memory for the batch: the lines before it are handed out
        batch.text.clear();
        batch.failure = std::current_exception();
        batch.last = true;
    }
    if (progress_ != nullptr) {
        progress_->bytesRead.store(inRun_.bytesBefore + bytesRead_, std::memory_order_relaxed);
    }
}

std::size_t PartitionedReadAhead::batchBytes() const noexcept {
    const std::uint64_t lines = linesFolded_.load(std::memory_order_relaxed);
    if (lines == 0) {
        return kLeastBatchBytes;
    }
    const std::uint64_t bytes = bytesFolded_.load(std::memory_order_relaxed) / lines * kBatchLines;
    return static_cast<std::size_t>(
        std::clamp<std::uint64_t>(bytes, kLeastBatchBytes, kBatchBytes));
}

void PartitionedReadAhead::readLinesInto(Batch& batch) {
    if (inRun_.tablesLimit != 0 && tables_.memoryHeld() > inRun_.tablesLimit) {
        overBudget_ = true;  // the rest is the caller's: the batch ends before its first line
        batch.last = true;
        return;
    }
    std::string_view lines;
    if (!readUnlessStopped(batch, in_, stop_, [&] { return in_.nextLines(lines, batchBytes()); })) {
        return;
    }
    // Lines read before the encoding was known are ASCII: they fold alike either way.
    fold_.note(in_);
    batch.fold = &fold_.fold();
    batch.utf8 = in_.encoding() == Encoding::utf8;
    batch.fileOffset = in_.lineStart();
    batch.text.assign(lines);
    bytesRead_ += lines.size();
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
    std::string cut;
    try {
        batch.strayCrs = LineReader::splitLines(
            batch.text, separator_, cut,
            [&](std::size_t start, std::string_view text, std::string_view key) {
                const bool isCut = text.data() == cut.data();
                const std::size_t textAt = isCut ? batch.extra.size() : start;
                if (isCut) {
                    batch.extra.append(text);
                }
                const std::string_view folded = batch.fold->fold(key, scratch, batch.strays);
                const std::uint64_t hash = KeyIndex::hashOf(folded);
                const unsigned p = tables_.partitionOf(hash);
                const auto i = static_cast<std::uint32_t>(batch.records.size());
                batch.partition.push_back(static_cast<std::uint8_t>(p));
                batch.which[p].push_back(i);
                batch.records.push_back(
                    {start, textAt, text.size(), batch.folded.size(), folded.size(), hash, isCut});
                batch.folded.append(folded);
            });
    } catch (...) {  // out of memory: the batch ends after the records made
        batch.foldFailure = std::current_exception();
        batch.last = true;
    }
    // A line listed by partition whose record was not made (a failure in between) is not
    // looked up.
    for (std::vector<std::uint32_t>& which : batch.which) {
        while (!which.empty() && which.back() >= batch.records.size()) {
            which.pop_back();
        }
    }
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
    bytesAhead_.fetch_add(batch.heldBytes() - batch.text.size(), std::memory_order_acq_rel);
    linesFolded_.fetch_add(batch.records.size(), std::memory_order_relaxed);
    bytesFolded_.fetch_add(batch.text.size(), std::memory_order_relaxed);
    batch.foldSeq.store(seq + 1, std::memory_order_release);
    workersWake_.wake();
    return true;
}

// ---- look up ------------------------------------------------------------------------------------

void PartitionedReadAhead::lookUp(Batch& batch, unsigned p, Counted& before) const noexcept {
    KeyIndex& table = tables_.at(p);
    const std::size_t lines = batch.records.size();
    const std::uint64_t firstPlace =
        inRun_.placeBase + before.lines + 2;  // the first line is read before
    before.lines += lines;
    before.bytes = batch.fileOffset + batch.text.size();
    // This partition's share of the lines to come, as the length lines have had so far says,
    // unless its share of a budget is a few of the key store's full-size chunks (which many
    // lookups to come would take at once).
    // The later bases of the run count too: their keys come to the same tables.
    const std::uint64_t through = before.bytes - firstOffset_;
    if (fileSize_ && *fileSize_ > before.bytes && before.lines >= kGuessFrom &&
        (inRun_.tablesLimit == 0 || inRun_.tablesLimit / tables_.count() >= kAnnouncedFrom)) {
        const std::uint64_t rest =
            (*fileSize_ - before.bytes + inRun_.bytesAfter) / (through / before.lines + 1);
        table.expectLookups(static_cast<std::size_t>((rest + lines) / tables_.count()));
    }
    try {
        batch.found[p].reserve(batch.which[p].size());
        withLookup(inRun_.keepLast, places_,
                   [&](auto kind) { lookUp<kind.value>(batch, p, firstPlace); });
    } catch (...) {  // out of memory for the table: before its record which[p][found.size()]
        batch.lookupFailure[p] = std::current_exception();
    }
}

template <Lookup kLookup>
void PartitionedReadAhead::lookUp(Batch& batch, unsigned p, std::uint64_t firstPlace) const {
    const std::vector<std::uint32_t>& which = batch.which[p];
    std::vector<std::uint64_t>& found = batch.found[p];
    lookUpInOrder<kLookup>(
        tables_.at(p), which.size(), [&](std::size_t k) { return batch.key(which[k]); },
        [&](std::size_t k) { return firstPlace + which[k]; }, inRun_.keptBelow,
        [&](std::size_t, std::uint64_t answer) { found.push_back(answer); });
}

void PartitionedReadAhead::runWorker(unsigned p) {
    Counted before;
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
        lookUp(batch, p, before);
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
    std::size_t end = records.size();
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
    return foldFailure != nullptr ? foldFailure : failure;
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
    line.text = batch.textOf(r);
    line.first = found == KeyIndex::kAdded;
    line.utf8 = batch.utf8;
    line.keptAt = found;
    ++at_;
    ++linesHanded_;
    if (inRun_.lineStarts != nullptr && linesHanded_ % inRun_.lineStartsEvery == 0) {
        inRun_.lineStarts->push_back(batch.fileOffset + r.start);
    }
    return true;
}

bool PartitionedReadAhead::nextBatch() {
    if (ended_) {
        return false;
    }
    if (current_) {
        Batch& batch = slot(seq_);
        if (batch.last || end_ < batch.records.size()) {
            return end(batch);
        }
        bytesHanded_ += batch.text.size();
        if (threaded_) {
            bytesAhead_.fetch_sub(batch.heldBytes(), std::memory_order_acq_rel);
        }
        batch.giveBackRoom();  // not held by a ring of batches until each is read again
        released_.store(seq_ + 1, std::memory_order_release);
        readerWakes_.wake();
        ++seq_;
    }
    // A stop asked for: no line after those handed out, however far the reader has come.
    if (const int signal = stop_.requested()) {
        ended_ = true;
        stopThreads();
        throw Interrupted(signal);
    }
    Batch& batch = slot(seq_);
    if (threaded_) {
        const std::uint64_t use = lookupsOfUse(seq_);
        const std::uint64_t seq = seq_;
        callerWakes_.waitUntil([&] {
            return batch.readSeq.load(std::memory_order_acquire) == seq + 1 &&
                   batch.lookups.load(std::memory_order_acquire) == use;
        });
    } else {
        reader_.claim();  // the caller's thread does every stage
        fill(batch);
        fold(batch);
        strayBytes_.fetch_add(batch.strays, std::memory_order_relaxed);
        linesFolded_.fetch_add(batch.records.size(), std::memory_order_relaxed);
        bytesFolded_.fetch_add(batch.text.size(), std::memory_order_relaxed);
        for (unsigned p = 0; p < tables_.count(); ++p) {
            Counted before = inline_;
            lookUp(batch, p, before);
            if (p + 1 == tables_.count()) {
                inline_ = before;
            }
        }
    }
    strayCrs_ = strayCrs_ || batch.strayCrs;
    current_ = true;
    at_ = 0;
    end_ = batch.handedOut();
    return true;
}

bool PartitionedReadAhead::end(const Batch& batch) {
    ended_ = true;
    stopThreads();
    if (strayCrs_) {
        in_.noteStrayCrs();
    }
    if (end_ == batch.records.size()) {
        bytesHanded_ += batch.text.size();  // all of it: the reader stands after it
    }
    if (const std::exception_ptr failure = batch.failureAt(end_)) {
        std::rethrow_exception(failure);
    }
    return false;
}

}  // namespace virudi
