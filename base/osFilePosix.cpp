// POSIX: open/read/write with advisory locks (flock), signals, madvise.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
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

int openChecked(const std::string& path, int flags, const char* action, unsigned mode = 0666) {
    const int fd = retryOnInterrupt(
        [&] { return ::open(path.c_str(), flags | O_CLOEXEC, static_cast<mode_t>(mode)); });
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
    processStop().request(signal);
}

}  // namespace

namespace {
// Initialised before anything runs, so that a handler never meets it half made.
constinit StopRequest theProcessStop;
}  // namespace

StopRequest& processStop() noexcept {
    return theProcessStop;
}

std::vector<std::string> programArguments(int argc, char** argv) {
    return {argv, argv + argc};
}

void prepareProcess() {
    std::signal(SIGXFSZ, SIG_IGN);
}

void* allocateAligned(std::size_t bytes, std::size_t align, bool largePages) noexcept {
    void* p = std::aligned_alloc(align, bytes);
    if (p != nullptr && largePages) {
        ::madvise(p, bytes, MADV_HUGEPAGE);  // a hint; without it the pages are small
    }
    return p;
}

void releaseAligned(void* p) noexcept {
    std::free(p);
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

void File::release() noexcept {
    if (open_ && owned_) {
        ::close(handle_);
    }
    open_ = false;
}

File File::openRead(const std::string& path) {
    File file(openChecked(path, O_RDONLY, "open"), path, true);
    struct stat st {};
    if (::fstat(file.handle_, &st) == 0 && S_ISDIR(st.st_mode)) {
        throw EInOutError("open", path, EISDIR);  // a directory is no text to read
    }
    if (!lockNow(file.handle_, LOCK_SH)) {
        throw EInOutError("open", path, EWOULDBLOCK, "it is being written by another program");
    }
    return file;
}

File File::openWrite(const std::string& path, const std::optional<FileId>& notThis,
                     unsigned newFileMode, bool* created) {
    // Made only here, when it was missing: O_EXCL tells which of the two happened.
    int fd = retryOnInterrupt([&] {
        return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                      static_cast<mode_t>(newFileMode & 0777));
    });
    const bool made = fd >= 0;
    if (!made && errno == EEXIST) {
        fd = openChecked(path, O_WRONLY, "create");
    } else if (!made) {
        throw EInOutError("create", path, errno);
    }
    if (created != nullptr) {
        *created = made;
    }
    File file(fd, path, true);
    struct stat st {};
    if (::fstat(file.handle_, &st) != 0) {
        throw EInOutError("create", path, errno);
    }
    if (notThis && idOf(st) == *notThis) {
        throw EInOutError("create", path, EINVAL, "it is the input file");
    }
    if (!lockNow(file.handle_, LOCK_EX)) {
        throw EInOutError("create", path, EWOULDBLOCK, "it is in use by another program");
    }
    return file;
}

File File::borrow(NativeFile handle, std::string name) {
    return File(handle, std::move(name), false);
}

File File::standardInput() {
    return borrow(STDIN_FILENO, "standard input");
}

File File::standardOutput() {
    return borrow(STDOUT_FILENO, "standard output");
}

File File::standardError() {
    return borrow(STDERR_FILENO, "standard error");
}

void closeStandardOutput() {
    if (::close(STDOUT_FILENO) != 0 && errno != EINTR) {
        throw EInOutError("write", "standard output", errno);
    }
}

std::size_t File::read(char* into, std::size_t size) {
    const ssize_t n = retryOnInterrupt([&] {
        if (const int signal = processStop().requested()) {
            throw Interrupted(signal);
        }
        return ::read(handle_, into, size);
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
        const ssize_t n =
            retryOnInterrupt([&] { return ::write(handle_, data + done, size - done); });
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
    return retryOnInterrupt([&] { return ::ftruncate(handle_, at); }) == 0 &&
           ::lseek(handle_, at, SEEK_SET) == at;
}

std::optional<std::uint64_t> File::writePosition() const noexcept {
    if (!isRegular()) {
        return std::nullopt;
    }
    const int flags = ::fcntl(handle_, F_GETFL);
    if (flags >= 0 && (flags & O_APPEND) != 0) {
        return size();
    }
    const off_t at = ::lseek(handle_, 0, SEEK_CUR);
    if (at < 0) {
        return std::nullopt;
    }
    return static_cast<std::uint64_t>(at);
}

unsigned File::permissionsForCopies() const noexcept {
    struct stat st {};
    if (::fstat(handle_, &st) != 0 || !S_ISREG(st.st_mode)) {
        return 0666;
    }
    return static_cast<unsigned>(st.st_mode & 0777);
}

bool removeFile(const std::string& path) noexcept {
    return ::unlink(path.c_str()) == 0;
}

bool File::isRegular() const noexcept {
    struct stat st {};
    return ::fstat(handle_, &st) == 0 && S_ISREG(st.st_mode);
}

bool File::isTerminal() const noexcept {
    return ::isatty(handle_) == 1;
}

std::optional<std::uint64_t> File::size() const noexcept {
    struct stat st {};
    if (::fstat(handle_, &st) != 0 || !S_ISREG(st.st_mode)) {
        return std::nullopt;
    }
    return static_cast<std::uint64_t>(st.st_size);
}

std::optional<FileId> File::id() const noexcept {
    struct stat st {};
    if (::fstat(handle_, &st) != 0 || !S_ISREG(st.st_mode)) {
        return std::nullopt;
    }
    return idOf(st);
}

void File::close() {
    if (!std::exchange(open_, false)) {
        return;
    }
    if (owned_ && ::close(handle_) != 0 && errno != EINTR) {
        throw EInOutError("close", name_, errno);
    }
}

}  // namespace virudi
