#include "outFile.h"

#include <cerrno>
#include <utility>

#include "ioError.h"

namespace virudi {

OutFile::OutFile(const std::string& path, const std::optional<FileId>& notThis)
    : file_(File::openWrite(path, notThis)), buf_(new char[kBufferSize]) {
    // Emptied only now: openWrite has made sure it is not the input and not held elsewhere.
    regular_ = file_.isRegular();
    if (regular_ && !file_.truncate(0)) {
        throw EInOutError("create", path, errno);
    }
}

OutFile::OutFile(File file) : file_(std::move(file)), buf_(new char[kBufferSize]) {}

OutFile::~OutFile() {
    abandon();
}

void OutFile::cutBackTo(std::uint64_t offset) noexcept {
    // Best effort: the write error is what gets reported.
    if (regular_ && offset_ != offset && file_.truncate(offset)) {
        offset_ = offset;
    }
}

void OutFile::commit(const char* data, std::size_t size, std::uint64_t lines) {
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
    const std::uint64_t start = offset_;
    offset_ += done;
    cutBackTo(start + whole);
    throw EInOutError("write", name(), error);
}

void OutFile::writeLong(std::string_view line) {
    flush();
    if (line.size() + 2 <= kBufferSize) {
        writeLine(line);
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
        throw EInOutError("write", name(), error);
    }
    ++linesWritten_;
}

void OutFile::flush() {
    if (!file_.isOpen()) {
        return;
    }
    // The buffer is given up before writing, so that a failed write is never repeated.
    const std::size_t n = std::exchange(used_, 0);
    const std::uint64_t lines = std::exchange(linesBuffered_, 0);
    commit(buf_.get(), n, lines);
}

void OutFile::close() {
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
    if (!file_.isOpen()) {
        return;
    }
    try {
        flush();
    } catch (...) {  // NOLINT(bugprone-empty-catch): the first failure is the one reported
    }
    File closing = std::move(file_);  // closed by its destructor, errors ignored
}

}  // namespace virudi
