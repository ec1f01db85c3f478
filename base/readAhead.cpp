#include "readAhead.h"

#include <algorithm>
#include <cerrno>
#include <optional>
#include <system_error>
#include <utility>

#include "ioError.h"

namespace virudi {

ReadAhead::ReadAhead(LineReader& in, KeyIndex& index, std::uint64_t firstHash,
                     const BuildSettings& settings, const BaseInRun& inRun)
    : in_(in),
      index_(index),
      firstHash_(firstHash),
      fileSize_(in.file().size()),
      stop_(*settings.stop),
      progress_(settings.progress),
      inRun_(inRun),
      places_(inRun.places || inRun.keepLast),
      fold_(in, inRun.cp1251AsText, settings.loose, settings.progress) {
    if (settings.threads < 2 || !fileSize_ || *fileSize_ < settings.twoThreadsFrom) {
        return;
    }
    if (inRun.oneIndex) {
        secondFrom_ = kSecondNone;
    } else if (in.encoding() != Encoding::utf8) {
        secondFrom_ = kSecondFrom;
    } else if (*fileSize_ >= settings.utf8SharedFrom) {
        secondFrom_ = kSecondFromUtf8;
    }
    if (secondFrom_ != kSecondNone) {  // made only when some keys are looked up there
        secondIndex_ = std::make_unique<KeyIndex>(fold_.fold(), *settings.blocks);
        secondIndex_->limitMemory(static_cast<std::size_t>(inRun_.tablesLimit));
    }
    batchLines_ = kBatchLines;
    batchBytes_ = kBatchBytes;
    queue_ = std::make_unique<BatchQueue<Batch>>(kBatches, kFullBytes);
    try {
        secondThread_ = std::thread([this] { runSecondThread(); });
    } catch (const std::system_error&) {  // no thread to be had: one will do
        queue_.reset();
        secondIndex_.reset();
        secondFrom_ = kSecondNone;
        batchLines_ = kOneThreadLines;
        batchBytes_ = kOneThreadBytes;
    }
}

ReadAhead::~ReadAhead() {
    stopSecondThread();
}

// ---- fill ---------------------------------------------------------------------------------------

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
    forCaller.clear();
    forSecond.clear();
    failure = nullptr;
    last = false;
    restGuess = 0;
    keptAt.clear();
}

namespace {

// How far ahead of the end of each part of a batch its room is taken for writing.
constexpr std::size_t kTextAhead = 2048;
constexpr std::size_t kFoldedAhead = 1024;
constexpr std::size_t kRecordsAhead = 1024;

// Prefetches for writing the room `distance` bytes past the end of `bytes`, if it has that much.
template <typename Bytes>
void prefetchRoomAhead(const Bytes& bytes, std::size_t distance) {
    const std::size_t at = bytes.size() * sizeof(bytes[0]) + distance;
    if (at < bytes.capacity() * sizeof(bytes[0])) {
        cpu::prefetchForWrite(reinterpret_cast<const char*>(bytes.data()) + at);
    }
}

}  // namespace

void ReadAhead::fillBatch(Batch& batch) noexcept {
    try {
        batch.clear();
        readLinesInto(batch);
        // Lines read before the encoding was known are ASCII: the batch goes by its end.
        batch.utf8 = in_.encoding() == Encoding::utf8;
    } catch (...) {  // out of memory for the batch: the lines before it are handed out
        batch.endAt(batch.records.size(), std::current_exception());
    }
    if (places_) {
        try {
            batch.keptAt.resize(batch.records.size());
        } catch (...) {
            batch.endAt(0, std::current_exception());
        }
    }
    if (progress_ != nullptr) {
        progress_->bytesRead.store(inRun_.bytesBefore + bytesRead_, std::memory_order_relaxed);
    }
}

void ReadAhead::readLinesInto(Batch& batch) {
    if (inRun_.tablesLimit != 0 &&
        index_.memoryHeld() + (secondIndex_ ? secondIndex_->memoryHeld() : 0) >
            inRun_.tablesLimit) {
        overBudget_ = true;  // the rest is the caller's: the batch ends before its first line
        batch.last = true;
        return;
    }
    // Reserved first, so that a line's record is never added without its place in a list.
    batch.records.reserve(batchLines_);
    batch.forCaller.reserve(batchLines_);
    batch.forSecond.reserve(secondIndex_ ? batchLines_ : 0);
    batch.firstPlace = inRun_.placeBase + linesRead_ + 2;  // the base's first line is read before
    while (batch.records.size() < batchLines_ && batch.text.size() < batchBytes_) {
        std::string_view text;
        if (!readUnlessStopped(batch, in_, stop_, [&] { return in_.next(text); })) {
            return;
        }
        fold_.note(in_);
        // The batch's room was last read on the other core: its lines are taken for writing
        // well before they are written, or the stores wait for that core.
        prefetchRoomAhead(batch.text, kTextAhead);
        prefetchRoomAhead(batch.folded, kFoldedAhead);
        prefetchRoomAhead(batch.records, kRecordsAhead);
        ++linesRead_;  // the line's number less one: the first line is read before
        if (inRun_.lineStarts != nullptr && linesRead_ % inRun_.lineStartsEvery == 0) {
            inRun_.lineStarts->push_back(in_.lineStart());
        }
        bytesRead_ += text.size() + 1;  // a terminator's LF, at least
        if (linesRead_ % kLinesPerGuess == 0 && fileSize_ && *fileSize_ > bytesRead_) {
            batch.restGuess =
                static_cast<std::size_t>((*fileSize_ - bytesRead_) / (bytesRead_ / linesRead_));
        }
        const std::string_view folded = fold_.fold().fold(in_.key(), scratch_, strayBytes_);
        const std::uint64_t hash = KeyIndex::hashOf(folded);
        const std::size_t textAt = batch.text.size();
        const std::size_t foldedAt = batch.folded.size();
        batch.text.append(text);
        batch.folded.append(folded);
        const auto i = static_cast<std::uint32_t>(batch.records.size());
        batch.records.push_back({textAt, text.size(), foldedAt, folded.size(), hash, false});
        (forSecondIndex(hash) ? batch.forSecond : batch.forCaller).push_back(i);
    }
}

// ---- look up ------------------------------------------------------------------------------------

void ReadAhead::announceLinesToCome(KeyIndex& index, const Batch& batch, double share) noexcept {
    if (batch.restGuess != 0) {  // the share of the lines after the batch, and of those in it
        index.expectLookups(static_cast<std::size_t>(
            static_cast<double>(batch.restGuess + batch.records.size()) * share));
    }
}

template <Lookup kLookup>
void ReadAhead::lookUp(KeyIndex& index, Batch& batch,
                       const std::vector<std::uint32_t>& which) const {
    const std::size_t n = static_cast<std::size_t>(
        std::lower_bound(which.begin(), which.end(), batch.records.size()) - which.begin());
    std::size_t answered = 0;
    try {
        lookUpInOrder<kLookup>(
            index, n, [&](std::size_t k) { return batch.key(which[k]); },
            [&](std::size_t k) { return batch.firstPlace + which[k]; }, inRun_.keptBelow,
            [&](std::size_t k, std::uint64_t found) {
                batch.records[which[k]].first = found == KeyIndex::kAdded;
                if constexpr (kLookup != Lookup::first) {
                    batch.keptAt[which[k]] = found;
                }
                answered = k + 1;
            });
    } catch (...) {  // out of memory for the index
        batch.endAt(which[answered], std::current_exception());
    }
}

// ---- hand out -----------------------------------------------------------------------------------

bool ReadAhead::next(Line& line) {
    caller_.claim();
    while (!current_ || at_ == current_->records.size()) {
        if (!nextBatch()) {
            return false;
        }
    }
    const Batch::Record& r = current_->records[at_];
    line.text = std::string_view(current_->text.data() + r.text, r.textLength);
    line.first = r.first;
    line.utf8 = current_->utf8;
    if (places_) {
        line.keptAt = current_->keptAt[at_];
    }
    ++at_;
    return true;
}

bool ReadAhead::nextBatch() {
    if (ended_) {
        return false;
    }
    if (current_ && current_->last) {
        ended_ = true;
        stopSecondThread();
        if (current_->failure) {
            std::rethrow_exception(current_->failure);
        }
        return false;
    }
    if (twoThreads()) {  // filled, and its share looked up, by the second thread
        if (current_) {
            queue_->giveBack(std::move(current_));
        }
        current_ = queue_->takeFull();
    } else {  // filled here, into the one batch
        filler_.claim();
        if (!current_) {
            current_ = std::make_unique<Batch>();
        }
        fillBatch(*current_);
    }
    announceLinesToCome(index_, *current_, callersShare());
    lookUp(index_, *current_, current_->forCaller);
    at_ = 0;
    return true;
}

void ReadAhead::runSecondThread() {
    filler_.claim();
    while (std::unique_ptr<Batch> batch = queue_->takeEmpty()) {
        fillBatch(*batch);
        if (secondIndex_) {
            announceLinesToCome(*secondIndex_, *batch, 1.0 - callersShare());
            lookUp(*secondIndex_, *batch, batch->forSecond);
        }
        const bool last = batch->last;
        const std::size_t bytes = batch->text.size();
        queue_->handFull(std::move(batch), bytes);
        if (last) {
            return;
        }
    }
}

void ReadAhead::stopSecondThread() noexcept {
    if (!secondThread_.joinable()) {
        return;
    }
    queue_->close();
    secondThread_.join();
}

}  // namespace virudi
