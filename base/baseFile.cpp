/*
 * Reads lines through a growing block buffer and writes them through a fixed one, straight on
 * POSIX descriptors, raising failures as EInOutError. For reading, next() searches the buffer for
 * LF, calls fill() when it runs out and passes the bytes found to finish(), which drops CRs. For
 * writing, writeLine() fills the buffer, flush() empties it through commit(), and a regular output
 * left ragged by a failed write is cut back to a line end. In both classes an fd_ of -1 marks a
 * closed file, so a second close does nothing. The folding table near the top serves key
 * comparison.
 */
#include "baseFile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace virudi {

namespace {

std::string describe(std::string_view action, const std::string& path, std::string_view reason) {
    std::string text = "cannot ";
    text.append(action);
    text.append(" '");
    text.append(path);
    text.append("': ");
    text.append(reason);
    return text;
}

// Each byte starts as its own lower case, so digits, '|' and letters already in lower case pass
// through unchanged.
constexpr std::array<unsigned char, 256> makeLowerTable() {
    std::array<unsigned char, 256> t{};
    for (int i = 0; i < 256; ++i) {
        t[static_cast<std::size_t>(i)] = static_cast<unsigned char>(i);
    }
    auto pair = [&t](int upper, int lower) {
        t[static_cast<std::size_t>(upper)] = static_cast<unsigned char>(lower);
    };
    // In both runs the cases lie 32 apart: 'A' 0x41 gives 0x61, and 0xC0 gives 0xE0.
    for (int c = 'A'; c <= 'Z'; ++c) {
        pair(c, c + 32);
    }
    for (int c = 0xC0; c <= 0xDF; ++c) {  // А..Я -> а..я
        pair(c, c + 32);
    }
    // These letters follow no common distance (0x80 to 0x90 is 16, 0x81 to 0x83 is 2), so each
    // pair is written out.
    pair(0x80, 0x90);  // Ђ ђ
    pair(0x81, 0x83);  // Ѓ ѓ
    pair(0x8A, 0x9A);  // Љ љ
    pair(0x8C, 0x9C);  // Њ њ
    pair(0x8D, 0x9D);  // Ќ ќ
    pair(0x8E, 0x9E);  // Ћ ћ
    pair(0x8F, 0x9F);  // Џ џ
    pair(0xA1, 0xA2);  // Ў ў
    pair(0xA3, 0xBC);  // Ј ј
    pair(0xA5, 0xB4);  // Ґ ґ
    pair(0xA8, 0xB8);  // Ё ё
    pair(0xAA, 0xBA);  // Є є
    pair(0xAF, 0xBF);  // Ї ї
    pair(0xB2, 0xB3);  // І і
    pair(0xBD, 0xBE);  // Ѕ ѕ
    return t;
}

// Retries when a signal interrupts the open. O_CLOEXEC keeps the descriptor from programs this
// process may start; the mode 0666, narrowed by the umask, matters only when O_CREAT makes a new
// file.
int openChecked(const std::string& path, int flags, std::string_view action) {
    int fd;
    do {
        fd = ::open(path.c_str(), flags | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        throw EInOutError(action, path, errno);
    }
    return fd;
}

// Takes an advisory lock without waiting; false only when another program holds a
// conflicting one (a file system without locks does not stop the work).
bool lockNow(int fd, int how) {
    int rc;
    do {
        rc = ::flock(fd, how | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    return rc == 0 || errno != EWOULDBLOCK;
}

}  // namespace

EInOutError::EInOutError(std::string_view action, std::string path, int code)
    : EInOutError(action, std::move(path), code, std::strerror(code)) {}

// The base class is initialised before path_, so describe() still sees the full path before it is
// moved from.
EInOutError::EInOutError(std::string_view action, std::string path, int code,
                         std::string_view reason)
    : std::runtime_error(describe(action, path, reason)), path_(std::move(path)), code_(code) {}

const std::array<unsigned char, 256> cp1251Lower = makeLowerTable();

// Folding maps one byte to one byte, so keys of different lengths can never match and the size
// test settles them early. "Ab|" equals "aB|".
bool sameKey(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (foldByte(a[i]) != foldByte(b[i])) {
            return false;
        }
    }
    return true;
}

std::string outputBasePath(std::string_view inputPath) {
    std::string out(inputPath);
    out += ".out";
    return out;
}

// stat() follows symbolic links, so a link and its target give the same identity. On failure `id`
// keeps its old value.
bool fileIdOf(const std::string& path, FileId& id) noexcept {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        return false;
    }
    id = {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
    return true;
}

// ---- LineReader ---------------------------------------------------------------------------

LineReader::LineReader(std::string path)
    : name_(std::move(path)), buf_(new char[kBlockSize]), cap_(kBlockSize) {
    fd_ = openChecked(name_, O_RDONLY, "open");
    owned_ = true;
    // The destructor does not run when a constructor throws, so the descriptor has to be closed
    // here by hand.
    if (!lockNow(fd_, LOCK_SH)) {
        ::close(std::exchange(fd_, -1));
        throw EInOutError("open", name_, EWOULDBLOCK, "it is being written by another program");
    }
}

// A block size of 0 is raised to 1, because fill() grows the buffer by doubling and zero would
// stay zero.
LineReader::LineReader(int fd, std::string name, std::size_t blockSize)
    : name_(std::move(name)),
      fd_(fd),
      buf_(new char[blockSize > 0 ? blockSize : 1]),
      cap_(blockSize > 0 ? blockSize : 1) {}

LineReader::~LineReader() {
    if (owned_ && fd_ >= 0) {
        ::close(fd_);
    }
}

void LineReader::close() {
    if (owned_ && fd_ >= 0) {
        // fd_ is cleared before the close, so the destructor cannot close the same number again,
        // even after a failure is raised.
        const int fd = std::exchange(fd_, -1);
        if (::close(fd) != 0 && errno != EINTR) {
            throw EInOutError("close", name_, errno);
        }
    }
}

// Moves the unread bytes to the front, then appends one read. Views into the buffer are invalid
// afterwards, but scanned_ stays right because it counts from pos_.
bool LineReader::fill() {
    if (ended_) {
        return false;
    }
    if (pos_ > 0) {
        std::memmove(buf_.get(), buf_.get() + pos_, end_ - pos_);
        end_ -= pos_;
        pos_ = 0;
    }
    if (end_ == cap_) {  // one line fills the whole buffer: make room for more of it
        const std::size_t cap = cap_ * 2;
        std::unique_ptr<char[]> bigger(new char[cap]);
        std::memcpy(bigger.get(), buf_.get(), end_);
        buf_ = std::move(bigger);
        cap_ = cap;
    }
    // There is always room here, so a read of 0 bytes can only mean the end of the file.
    ssize_t n;
    do {
        n = ::read(fd_, buf_.get() + end_, cap_ - end_);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        throw EInOutError("read", name_, errno);
    }
    if (n == 0) {
        ended_ = true;
        return false;
    }
    char* fresh = buf_.get() + end_;
    // Bytes before the Ctrl-Z are kept. If it comes first, n becomes 0 and the result is false, as
    // at the end of the file.
    if (const void* eot = std::memchr(fresh, 26, static_cast<std::size_t>(n))) {
        n = static_cast<const char*>(eot) - fresh;  // Ctrl-Z: the text ends here
        ended_ = true;
    }
    end_ += static_cast<std::size_t>(n);
    return n > 0;
}

// Without a stray CR the result points into the buffer and nothing is copied; otherwise it points
// into scratch_. "a\rb\r" gives "ab".
std::string_view LineReader::finish(const char* begin, const char* end) {
    std::size_t n = static_cast<std::size_t>(end - begin);
    if (n > 0 && begin[n - 1] == '\r') {
        --n;
    }
    if (n == 0 || std::memchr(begin, '\r', n) == nullptr) {
        return {begin, n};
    }
    scratch_.clear();
    for (std::size_t i = 0; i < n; ++i) {
        if (begin[i] != '\r') {
            scratch_.push_back(begin[i]);
        }
    }
    return scratch_;
}

bool LineReader::next(std::string_view& line) {
    for (;;) {
        const char* base = buf_.get();
        // Bytes searched in an earlier round are skipped, so a long line arriving over many reads
        // is not searched from its start each time.
        const std::size_t from = pos_ + scanned_;
        if (const void* lf = std::memchr(base + from, '\n', end_ - from)) {
            const char* b = base + pos_;
            const char* e = static_cast<const char*>(lf);
            pos_ = static_cast<std::size_t>(e - base) + 1;
            scanned_ = 0;
            line = finish(b, e);
            return true;
        }
        scanned_ = end_ - pos_;
        if (!fill()) {
            // With no more bytes to come, whatever is left is a last line without LF: "ab\ncd"
            // gives "ab", then "cd", then false.
            if (pos_ == end_) {
                line = {};
                return false;
            }
            // fill() may have moved the bytes or replaced the buffer, so the pointers are taken
            // afresh.
            base = buf_.get();
            const char* b = base + pos_;
            pos_ = end_;
            scanned_ = 0;
            line = finish(b, base + end_);
            return true;
        }
    }
}

std::string_view LineReader::readLine() {
    std::string_view line;
    next(line);
    return line;
}

// May read from the file to find out, which invalidates the line returned last.
bool LineReader::atEnd() {
    if (pos_ < end_) {
        return false;
    }
    return !fill();
}

// ---- OutFile ------------------------------------------------------------------------------

OutFile::OutFile(std::string path, const FileId* notThis)
    : name_(std::move(path)), buf_(new char[kBufferSize]) {
    // Opened without truncation first, so that a path that leads back to the input is
    // refused before any byte of it is lost.
    fd_ = openChecked(name_, O_WRONLY | O_CREAT, "create");
    owned_ = true;
    struct stat st {};
    if (::fstat(fd_, &st) != 0) {
        // errno is saved first, since abandon() makes system calls that can change it.
        const int code = errno;
        abandon();
        throw EInOutError("create", name_, code);
    }
    const FileId id{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
    if (notThis != nullptr && id == *notThis) {
        abandon();
        throw EInOutError("create", name_, EINVAL, "it is the input file");
    }
    if (!lockNow(fd_, LOCK_EX)) {
        abandon();
        throw EInOutError("create", name_, EWOULDBLOCK, "it is in use by another program");
    }
    // Truncation comes after the identity check and the lock, so a refused file keeps its
    // contents. Pipes and devices leave regular_ false and are never cut.
    regular_ = S_ISREG(st.st_mode);
    if (regular_ && st.st_size > 0 && ::ftruncate(fd_, 0) != 0) {
        const int code = errno;
        abandon();
        throw EInOutError("create", name_, code);
    }
}

OutFile::OutFile(int fd, std::string name)
    : name_(std::move(name)), fd_(fd), buf_(new char[kBufferSize]) {}

OutFile::~OutFile() {
    abandon();
}

// write() may take fewer bytes than asked, so the loop goes on from where it stopped. A result of
// 0 becomes EIO, since retrying could loop forever.
std::size_t OutFile::writeSome(const char* data, std::size_t size, int& error) noexcept {
    std::size_t done = 0;
    error = 0;
    while (done < size) {
        const ssize_t n = ::write(fd_, data + done, size - done);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            error = errno;
            break;
        }
        if (n == 0) {
            error = EIO;
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    return done;
}

// ftruncate() does not move the file position; without the seek, a later write would leave a gap
// of zero bytes.
void OutFile::cutBackTo(std::uint64_t offset) noexcept {
    if (regular_ && offset_ != offset) {
        // Best effort: the write error is what gets reported.
        if (::ftruncate(fd_, static_cast<off_t>(offset)) == 0) {
            ::lseek(fd_, static_cast<off_t>(offset), SEEK_SET);
            offset_ = offset;
        }
    }
}

// If 6 bytes of "ab\r\ncd\r\n" get written, `whole` is 4 and `count` is 1: one line is counted and
// the file is cut back to 4 bytes past its start offset.
void OutFile::commit(const char* data, std::size_t size, std::uint64_t lines) {
    int error;
    const std::size_t done = writeSome(data, size, error);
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
    throw EInOutError("write", name_, error);
}

// Reached when a line does not fit in the rest of the buffer. Flushing first keeps the lines in
// order and empties the buffer, so the writeLine() call below cannot come back here.
void OutFile::writeLong(std::string_view line) {
    flush();
    if (line.size() + 2 <= kBufferSize) {
        writeLine(line);
        return;
    }
    // Longer than the buffer: straight to the file, as one whole line or nothing.
    const std::uint64_t start = offset_;
    int error;
    const std::size_t done = writeSome(line.data(), line.size(), error);
    offset_ += done;
    if (error == 0) {
        offset_ += writeSome("\r\n", 2, error);
    }
    if (error != 0) {
        cutBackTo(start);
        throw EInOutError("write", name_, error);
    }
    ++linesWritten_;
}

void OutFile::flush() {
    if (fd_ < 0) {
        return;
    }
    // The buffer is given up before writing, so that a failed write is never repeated.
    const std::size_t n = std::exchange(used_, 0);
    // The line count is taken together with the bytes, so lines lost in a failed write are not
    // counted later.
    const std::uint64_t lines = std::exchange(linesBuffered_, 0);
    commit(buf_.get(), n, lines);
}

void OutFile::close() {
    if (fd_ < 0) {
        return;
    }
    try {
        flush();
    } catch (...) {
        // flush() has already emptied the buffer, so this only closes the descriptor before the
        // write error goes on to the caller.
        abandon();
        throw;
    }
    if (owned_) {
        const int fd = std::exchange(fd_, -1);
        if (::close(fd) != 0 && errno != EINTR) {
            throw EInOutError("close", name_, errno);
        }
    } else {
        fd_ = -1;
    }
}

// Also run by the destructor, where an exception must not escape; a caller that needs to learn of
// a failed last write has to call close() first.
void OutFile::abandon() noexcept {
    if (fd_ < 0) {
        return;
    }
    try {
        flush();
    } catch (...) {  // NOLINT(bugprone-empty-catch): the first failure is the one reported
    }
    if (owned_) {
        ::close(fd_);
    }
    fd_ = -1;
}

}  // namespace virudi
