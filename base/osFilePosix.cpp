// POSIX files: open/read/write with advisory locks (flock).
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "ioError.h"
#include "osFile.h"

namespace virudi {

namespace {

// Calls `op` again while it fails with EINTR: a signal came before it did anything.
template <class Op>
auto retryOnInterrupt(Op op) {
    for (;;) {
        const auto rc = op();
        if (rc != -1 || errno != EINTR) {
            return rc;
        }
    }
}

FileId idOf(const struct stat& st) {
    return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

int openChecked(const std::string& path, int flags, const char* action) {
    const int fd = retryOnInterrupt([&] { return ::open(path.c_str(), flags | O_CLOEXEC, 0666); });
    if (fd < 0) {
        throw EInOutError(action, path, errno);
    }
    return fd;
}

// Takes an advisory lock without waiting; false only when another program holds a
// conflicting one (a file system without locks does not stop the work).
bool lockNow(int fd, int how) {
    const int rc = retryOnInterrupt([&] { return ::flock(fd, how | LOCK_NB); });
    return rc == 0 || errno != EWOULDBLOCK;
}

extern "C" void noteStopRequest(int signal) {
    detail::stopSignal = signal;
}

}  // namespace

volatile std::sig_atomic_t detail::stopSignal = 0;

void reportOversizeWrites() {
    std::signal(SIGXFSZ, SIG_IGN);
}

void stopOnRequest() {
    struct sigaction action {};
    action.sa_handler = noteStopRequest;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: a read waiting for input returns with EINTR
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
        ::sigaction(signal, &action, nullptr);
    }
}

Interrupted::Interrupted(int signal)
    : std::runtime_error(std::string("interrupted by ") + ::strsignal(signal)), signal_(signal) {}

std::optional<FileId> fileIdOf(const std::string& path) noexcept {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        return std::nullopt;
    }
    return idOf(st);
}

File::File(File&& other) noexcept
    : name_(std::move(other.name_)),
      fd_(std::exchange(other.fd_, -1)),
      owned_(std::exchange(other.owned_, false)) {}

File& File::operator=(File&& other) noexcept {
    if (this != &other) {
        if (owned_ && fd_ >= 0) {
            ::close(fd_);
        }
        name_ = std::move(other.name_);
        fd_ = std::exchange(other.fd_, -1);
        owned_ = std::exchange(other.owned_, false);
    }
    return *this;
}

File::~File() {
    if (owned_ && fd_ >= 0) {
        ::close(fd_);
    }
}

File File::openRead(const std::string& path) {
    File file(openChecked(path, O_RDONLY, "open"), path, true);
    struct stat st {};
    if (::fstat(file.fd_, &st) == 0 && S_ISDIR(st.st_mode)) {
        throw EInOutError("open", path, EISDIR);  // a directory is no text to read
    }
    if (!lockNow(file.fd_, LOCK_SH)) {
        throw EInOutError("open", path, EWOULDBLOCK, "it is being written by another program");
    }
    return file;
}

File File::openWrite(const std::string& path, const std::optional<FileId>& notThis) {
    File file(openChecked(path, O_WRONLY | O_CREAT, "create"), path, true);
    struct stat st {};
    if (::fstat(file.fd_, &st) != 0) {
        throw EInOutError("create", path, errno);
    }
    if (notThis && idOf(st) == *notThis) {
        throw EInOutError("create", path, EINVAL, "it is the input file");
    }
    if (!lockNow(file.fd_, LOCK_EX)) {
        throw EInOutError("create", path, EWOULDBLOCK, "it is in use by another program");
    }
    return file;
}

File File::borrow(int fd, std::string name) {
    return File(fd, std::move(name), false);
}

std::size_t File::read(char* into, std::size_t size) {
    const ssize_t n = retryOnInterrupt([&] {
        if (const int signal = stopRequested()) {
            throw Interrupted(signal);
        }
        return ::read(fd_, into, size);
    });
    if (n < 0) {
        throw EInOutError("read", name_, errno);
    }
    return static_cast<std::size_t>(n);
}

std::size_t File::write(const char* data, std::size_t size, int& error) noexcept {
    std::size_t done = 0;
    error = 0;
    while (done < size) {
        const ssize_t n = retryOnInterrupt([&] { return ::write(fd_, data + done, size - done); });
        if (n <= 0) {
            error = n < 0 ? errno : EIO;
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    return done;
}

bool File::truncate(std::uint64_t size) noexcept {
    const auto at = static_cast<off_t>(size);
    return retryOnInterrupt([&] { return ::ftruncate(fd_, at); }) == 0 &&
           ::lseek(fd_, at, SEEK_SET) == at;
}

bool File::isRegular() const noexcept {
    struct stat st {};
    return ::fstat(fd_, &st) == 0 && S_ISREG(st.st_mode);
}

std::optional<std::uint64_t> File::size() const noexcept {
    struct stat st {};
    if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
        return std::nullopt;
    }
    return static_cast<std::uint64_t>(st.st_size);
}

std::optional<FileId> File::id() const noexcept {
    struct stat st {};
    if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
        return std::nullopt;
    }
    return idOf(st);
}

void File::close() {
    if (fd_ < 0) {
        return;
    }
    const int fd = std::exchange(fd_, -1);
    if (owned_ && ::close(fd) != 0 && errno != EINTR) {
        throw EInOutError("close", name_, errno);
    }
}

}  // namespace virudi
