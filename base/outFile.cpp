#include "outFile.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>
#include <utility>

#include "ioError.h"
#include "language.h"

namespace virudi {

namespace {

// Why a write to a pipe or a device failed, and what that left behind it.
std::string partialLine(int error) {
    // TRANSLATORS: %1 the system's words for the failure.
    return fill(msg("%1; the last line went out in part, and a pipe cannot be cut back to whole "
                    "lines"),
                {std::strerror(error)});
}

// A write given up because a stop was requested while it waited (a stalled pipe): the stop,
// raised as every other stop is. A pipe whose reader has gone stops the run as SIGPIPE would
// have.
void raiseIfStopped(int error) {
    if (error == EINTR) {
        const int signal = processStop().requested();
        throw Interrupted(signal != 0 ? signal : SIGINT);
    }
#ifdef SIGPIPE
    if (error == EPIPE) {
        throw Interrupted(SIGPIPE);
    }
#endif
}

}  // namespace

OutFile::OutFile(const std::string& path, const std::optional<FileId>& notThis,
                 unsigned newFileMode, bool emptyNow)
    : buf_(new char[kBufferSize]) {
    // Opened here rather than among the members, whose own initialisers would overwrite
    // `created_` after openWrite had set it.
    file_ = File::openWrite(path, notThis, newFileMode, &created_);
    named_ = true;
    notThis_ = notThis;
    newFileMode_ = newFileMode;
    regular_ = file_.isRegular();
    if (emptyNow) {
        empty();
    }
}

OutFile::OutFile(File file) : file_(std::move(file)), reached_(true), buf_(new char[kBufferSize]) {
    if (const std::optional<std::uint64_t> at = file_.writePosition()) {
        regular_ = true;
        offset_ = *at;
    }
}

OutFile::OutFile(Discarding) : buf_(new char[kBufferSize]) {
    discarding_ = true;
    reached_ = true;
}

void OutFile::park() {
    if (reached_ || parked_ || !named_ || !regular_) {
        return;
    }
    path_ = file_.name();
    id_ = file_.id();
    file_.close();
    parked_ = true;
}

void OutFile::empty() {
    if (reached_) {
        return;
    }
    if (parked_) {
        bool made = false;
        File again = File::openWrite(path_, notThis_, newFileMode_, &made);
        if (made || again.id() != id_) {
            again = File{};
            if (made) {
                removeFile(path_);
            }
            throw EInOutError("create", path_, EINVAL,
                              msg("it was replaced by another file during the run"));
        }
        file_ = std::move(again);
        parked_ = false;
    }
    // Emptied only now: openWrite has made sure it is not the input and not held elsewhere.
    if (named_ && regular_ && !file_.truncate(0)) {
        throw EInOutError("create", name(), errno);
    }
    reached_ = true;
}

void OutFile::discard() noexcept {
    const std::string path = name();
    {
        File closing = std::move(file_);  // closed by its destructor, errors ignored
    }
    if (created_) {
        removeFile(path);
    }
}

OutFile::~OutFile() {
    abandon();
    leaveGroup();
}

void OutFile::leaveGroup() noexcept {
    for (OutFile*& partner : partners_) {
        if (partner != nullptr) {
            for (OutFile*& me : partner->partners_) {
                if (me == this) {
                    me = nullptr;
                }
            }
            partner = nullptr;
        }
    }
}

void OutFile::tagLines() {
    if (!tags_) {
        tags_.reset(new std::uint64_t[kBufferSize / 2]);  // a line takes two bytes at least
    }
}

void OutFile::pair(OutFile& a, OutFile& b, OutFile* c, OutFile* d) {
    std::array<OutFile*, kMostPartners + 1> group{&a, &b, c, d};
    for (OutFile* one : group) {  // partners from before (an earlier base's output) are let go
        if (one != nullptr) {
            one->tagLines();
            one->leaveGroup();
        }
    }
    for (OutFile* one : group) {
        if (one == nullptr) {
            continue;
        }
        std::size_t k = 0;
        for (OutFile* other : group) {
            if (other != nullptr && other != one) {
                one->partners_[k++] = other;
            }
        }
    }
}

std::size_t OutFile::bytesOfLines(std::uint64_t lines) const noexcept {
    std::size_t at = 0;
    for (std::uint64_t n = 0; n < lines; ++n) {
        const void* lf = std::memchr(buf_.get() + at, '\n', kBufferSize - at);
        at = static_cast<std::size_t>(static_cast<const char*>(lf) - buf_.get()) + 1;
    }
    return at;
}

void OutFile::keepBefore(std::uint64_t tag) noexcept {
    if (!tags_ || discarding_ || !file_.isOpen()) {
        return;
    }
    if (linesBuffered_ > 0) {  // not written yet: the lines before `tag` go out
        std::uint64_t keep = 0;
        while (keep < linesBuffered_ && tags_[keep] < tag) {
            ++keep;
        }
        const std::size_t bytes = bytesOfLines(keep);
        used_ = 0;
        linesBuffered_ = 0;
        flushed_ = {offset_, linesWritten_, keep, true};
        try {
            commit(buf_.get(), bytes, keep);
        } catch (...) {  // NOLINT(bugprone-empty-catch): firstLost_ tells the caller
        }
        return;
    }
    if (flushed_.inBuffer) {  // written since the pair's last flush: cut back
        std::uint64_t keep = 0;
        while (keep < flushed_.lines && tags_[keep] < tag) {
            ++keep;
        }
        if (flushed_.linesBefore + keep < linesWritten_) {
            const std::uint64_t at = flushed_.offset + bytesOfLines(keep);
            cutBackTo(at);
            if (offset_ == at) {
                linesWritten_ = flushed_.linesBefore + keep;
            }
        }
    }
}

void OutFile::cutBackTo(std::uint64_t offset) noexcept {
    // Best effort: the write error is what gets reported.
    if (regular_ && offset_ != offset && file_.truncate(offset)) {
        offset_ = offset;
    }
}

void OutFile::commit(const char* data, std::size_t size, std::uint64_t lines) {
    if (discarding_) {
        offset_ += size;
        linesWritten_ += lines;
        return;
    }
    int error;
    const std::size_t done = file_.write(data, size, error);
    if (error == 0) {
        offset_ += size;
        linesWritten_ += lines;
        return;
    }
    // Lines hold no LF, so each LF written ends a whole line.
    std::size_t whole = 0;
    std::uint64_t count = 0;
    for (std::size_t i = 0; i < done; ++i) {
        if (data[i] == '\n') {
            whole = i + 1;
            ++count;
        }
    }
    linesWritten_ += count;
    if (tags_ && count < lines && firstLost_ == kNoTag) {
        firstLost_ = tags_[count];  // the buffer's lines are written from its start
    }
    const std::uint64_t start = offset_;
    offset_ += done;
    cutBackTo(start + whole);
    raiseIfStopped(error);
    if (!regular_ && done > whole) {
        throw EInOutError("write", name(), error, partialLine(error));
    }
    throw EInOutError("write", name(), error);
}

void OutFile::writeLong(std::string_view line) {
    flush();
    if (line.size() + 2 <= kBufferSize) {
        writeLine(line);
        return;
    }
    writeStraight(line);
}

void OutFile::writeStraight(std::string_view line) {
    if (discarding_) {
        offset_ += line.size() + 2;
        ++linesWritten_;
        return;
    }
    // Longer than the buffer: straight to the file, as one whole line or nothing.
    const std::uint64_t start = offset_;
    int error;
    offset_ += file_.write(line.data(), line.size(), error);
    if (error == 0) {
        offset_ += file_.write("\r\n", 2, error);
    }
    if (error != 0) {
        cutBackTo(start);
        raiseIfStopped(error);
        if (!regular_ && offset_ != start) {
            throw EInOutError("write", name(), error, partialLine(error));
        }
        throw EInOutError("write", name(), error);
    }
    ++linesWritten_;
}

void OutFile::writeLongTagged(std::string_view line, std::uint64_t tag) {
    flush();
    if (line.size() + 2 <= kBufferSize) {
        tags_[linesBuffered_] = tag;
        put(line);
        return;
    }
    // Longer than the buffer, and written past it: the group has just been flushed, so a
    // failure of another member later on is never at a line before this one. That flush may
    // have carried the other parts of this line's record (its --why row): until the line is
    // out, they stay where a failure can cut them back.
    for (OutFile* partner : partners_) {
        if (partner != nullptr) {
            partner->flushed_.inBuffer = true;
        }
    }
    try {
        writeStraight(line);
        for (OutFile* partner : partners_) {
            if (partner != nullptr) {
                partner->flushed_.inBuffer = false;
            }
        }
    } catch (...) {
        if (firstLost_ == kNoTag) {
            firstLost_ = tag;
        }
        for (OutFile* partner : partners_) {
            if (partner != nullptr) {
                partner->keepBefore(firstLost_);
                settled_ = partner->settled_ = true;
            }
        }
        throw;
    }
}

void OutFile::flush() {
    if (std::any_of(partners_.begin(), partners_.end(),
                    [](const OutFile* partner) { return partner != nullptr; })) {
        flushPair();
    } else {
        flushOwn();
    }
}

void OutFile::flushOwn() {
    if (settled_ || (!file_.isOpen() && !discarding_)) {
        return;
    }
    // The buffer is given up before writing, so that a failed write is never repeated; its
    // bytes stay until the next line, for a cut back to a partner's failure.
    const std::size_t n = std::exchange(used_, 0);
    const std::uint64_t lines = std::exchange(linesBuffered_, 0);
    flushed_ = {offset_, linesWritten_, lines, true};
    commit(buf_.get(), n, lines);
}

void OutFile::flushPair() {
    if (settled_) {
        return;
    }
    // Files first and pipes last: a failure of a file cuts every member back to the line it
    // lost before a pipe, which cannot be cut back, is given anything past it.
    std::array<OutFile*, kMostPartners + 1> group{this, partners_[0], partners_[1], partners_[2]};
    std::stable_partition(group.begin(), group.end(),
                          [](const OutFile* one) { return one == nullptr || one->regular_; });
    try {
        for (OutFile* one : group) {
            if (one != nullptr) {
                one->flushOwn();
            }
        }
    } catch (...) {
        // All end before the first line any of them lost; a failure while writing the lines
        // before it moves that place back once more, and more rounds cut back to it.
        for (std::size_t round = 0; round < group.size(); ++round) {
            std::uint64_t lost = kNoTag;
            for (const OutFile* one : group) {
                if (one != nullptr) {
                    lost = std::min(lost, one->firstLost_);
                }
            }
            for (OutFile* one : group) {
                if (one != nullptr) {
                    one->keepBefore(lost);
                }
            }
        }
        for (OutFile* one : group) {
            if (one != nullptr) {
                one->settled_ = true;
            }
        }
        throw;
    }
    for (OutFile* one : group) {
        if (one != nullptr) {
            one->flushed_.inBuffer = false;
        }
    }
}

void OutFile::close() {
    if (discarding_) {
        flush();
        return;
    }
    if (!file_.isOpen()) {
        return;
    }
    try {
        flush();
    } catch (...) {
        abandon();
        throw;
    }
    file_.close();
}

void OutFile::abandon() noexcept {
    if (discarding_) {
        flushOwn();  // counts, and never fails
        return;
    }
    if (!file_.isOpen()) {
        return;
    }
    try {
        flush();     // in a pair, both: they end at the same line either way
    } catch (...) {  // NOLINT(bugprone-empty-catch): the first failure is the one reported
    }
    File closing = std::move(file_);  // closed by its destructor, errors ignored
}

}  // namespace virudi
