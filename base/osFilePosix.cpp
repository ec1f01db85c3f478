// POSIX: open/read/write with advisory locks (flock), signals, madvise.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif
#include <sched.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <utility>

#include "ioError.h"
#include "language.h"
#include "osFile.h"

namespace virudi {

namespace {

// Calls `op` again while it fails with EINTR: a signal came before it did anything. A
// request to stop is looked at first: a call that can wait for ever (an open of a FIFO, a
// read or a write of a pipe) is not made again once one has come, and fails with EINTR.
template <class Op>
auto retryOnInterrupt(Op op) {
    for (;;) {
        const auto rc = op();
        if (rc != -1 || errno != EINTR || processStop().requested() != 0) {
            return rc;
        }
    }
}

FileId idOf(const struct stat& st) {
    return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

// Raises the stop as Interrupted when a call failed with EINTR because one was requested.
void raiseStopOnInterrupt() {
    if (errno == EINTR) {
        if (const int signal = processStop().requested()) {
            throw Interrupted(signal);
        }
    }
}

int openChecked(const std::string& path, int flags, const char* action, unsigned mode = 0666) {
    const int fd = retryOnInterrupt(
        [&] { return ::open(path.c_str(), flags | O_CLOEXEC, static_cast<mode_t>(mode)); });
    if (fd < 0) {
        raiseStopOnInterrupt();  // a FIFO that no program opens for writing
        throw EInOutError(action, path, errno);
    }
    return fd;
}

// Whether an output may be written at `st`: a regular file, /dev/null or /dev/full (which
// never wait), or what the process's standard output is. Anything else (a FIFO, a socket, a
// terminal, a disk or another device) could hold a run up for ever or is no file to make a
// base in.
bool isNullDevice(const struct stat& st) noexcept {
    struct stat null {};
    return S_ISCHR(st.st_mode) && ::stat("/dev/null", &null) == 0 && S_ISCHR(null.st_mode) &&
           st.st_rdev == null.st_rdev;
}

bool writableOutput(const struct stat& st) {
    if (S_ISREG(st.st_mode)) {
        return true;
    }
    struct stat other {};
    for (const char* device : {"/dev/null", "/dev/full"}) {
        if (S_ISCHR(st.st_mode) && ::stat(device, &other) == 0 && S_ISCHR(other.st_mode) &&
            other.st_rdev == st.st_rdev) {
            return true;
        }
    }
    return ::fstat(STDOUT_FILENO, &other) == 0 && other.st_dev == st.st_dev &&
           other.st_ino == st.st_ino;
}

// Takes an advisory lock without waiting; false only when another program holds a
// conflicting one (a file system without locks does not stop the work).
bool lockNow(int fd, int how) {
    const int rc = retryOnInterrupt([&] { return ::flock(fd, how | LOCK_NB); });
    return rc == 0 || errno != EWOULDBLOCK;
}

// The thread waiting in a read, if one is (0 otherwise): the signal comes to whichever thread
// the system chooses, and is passed on to it, so that its read is cut short with EINTR. It runs
// the handler again, itself the waiting thread then.
std::atomic<pthread_t> waitingReader{0};
static_assert(std::atomic<pthread_t>::is_always_lock_free, "read in a signal handler");

extern "C" void noteStopRequest(int signal) {
    const int savedErrno = errno;
    processStop().request(signal);
    const pthread_t reader = waitingReader.load();
    if (reader != 0 && ::pthread_equal(reader, ::pthread_self()) == 0) {
        ::pthread_kill(reader, signal);
    }
    errno = savedErrno;
}

}  // namespace

std::vector<std::string> programArguments(int argc, char** argv) {
    return {argv, argv + argc};
}

namespace {
bool stdoutClosedAtStart = false;
}  // namespace

void prepareProcess() {
    std::signal(SIGXFSZ, SIG_IGN);
    // A reader that goes away (`| head`) fails the write with EPIPE, which stops the run as
    // the signal would, with every output cut back to whole lines.
    std::signal(SIGPIPE, SIG_IGN);
    // A run holds every base open from its checks to its end: as many files as the system
    // lets this process have, not only the soft limit's few.
    struct rlimit files {};
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &files);
    }
    // A closed standard stream would be taken by the next file opened (the base, say), and
    // what was meant for it would go there.
    for (const int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
        if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
            const int held = ::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
            if (held >= 0 && held != fd) {  // the lowest free descriptor: `fd` itself
                ::close(held);
            }
            stdoutClosedAtStart = stdoutClosedAtStart || fd == STDOUT_FILENO;
        }
    }
}

bool standardOutputWasClosed() noexcept {
    return stdoutClosedAtStart;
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

void giveBackFreeMemory() noexcept {
#ifdef __GLIBC__
    ::malloc_trim(0);
#endif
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

std::size_t openFileLimit() noexcept {
    struct rlimit files {};
    if (::getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur == RLIM_INFINITY ||
        files.rlim_cur >= SIZE_MAX) {
        return SIZE_MAX;
    }
    return static_cast<std::size_t>(files.rlim_cur);
}

unsigned availableProcessors() noexcept {
#if defined(__linux__)
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof(set), &set) == 0 && CPU_COUNT(&set) > 0) {
        return static_cast<unsigned>(CPU_COUNT(&set));
    }
#endif
    return std::max(std::thread::hardware_concurrency(), 1u);
}

std::string executableFolder() {
    std::string path(4096, '\0');
    const ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size());
    if (n <= 0 || static_cast<std::size_t>(n) >= path.size()) {
        return {};
    }
    path.resize(static_cast<std::size_t>(n));
    return path.substr(0, path.rfind('/'));
}

std::string displayLanguage() {
    return {};
}

std::optional<std::uint64_t> freeDiskSpace(const std::string& folder) noexcept {
    struct statvfs disk {};
    if (::statvfs(folder.c_str(), &disk) != 0) {
        return std::nullopt;
    }
    return std::uint64_t{disk.f_bavail} * disk.f_frsize;
}

std::optional<std::uint64_t> availableMemory() noexcept {
    // "MemAvailable:   12345678 kB" in /proc/meminfo (Linux 3.14 on).
    const int fd = ::open("/proc/meminfo", O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return std::nullopt;
    }
    char text[4096];
    const ssize_t n = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (n <= 0) {
        return std::nullopt;
    }
    text[n] = '\0';
    const char* at = std::strstr(text, "MemAvailable:");
    if (at == nullptr) {
        return std::nullopt;
    }
    char* end = nullptr;
    const unsigned long long kib = std::strtoull(at + std::strlen("MemAvailable:"), &end, 10);
    if (end == at + std::strlen("MemAvailable:")) {
        return std::nullopt;
    }
    return std::uint64_t{kib} * 1024;
}

bool isNullDevice(const std::string& path) noexcept {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && isNullDevice(st);
}

std::optional<EInOutError> whyNotARegularFile(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        return EInOutError("open", path, errno);
    }
    if (S_ISDIR(st.st_mode)) {
        return EInOutError("open", path, EISDIR);
    }
    if (!S_ISREG(st.st_mode)) {
        return EInOutError("open", path, EINVAL, msg("not a regular file"));
    }
    return std::nullopt;
}

std::optional<FileStamp> fileStampOf(const std::string& path) noexcept {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        return std::nullopt;
    }
    return FileStamp{idOf(st), static_cast<std::uint64_t>(st.st_size),
                     std::int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec};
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
        throw EInOutError("open", path, EWOULDBLOCK, msg("it is being written by another program"));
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
        // Without waiting: a FIFO with no reader fails at once (ENXIO) instead of blocking.
        fd = retryOnInterrupt(
            [&] { return ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC); });
        if (fd < 0 && errno == ENXIO) {
            throw EInOutError("create", path, ENXIO, msg("not a regular file"));
        }
        struct stat link {};
        if (fd < 0 && errno == ENOENT && ::lstat(path.c_str(), &link) == 0 &&
            S_ISLNK(link.st_mode)) {  // not followed: where it points is not for this run to make
            throw EInOutError("create", path, ENOENT,
                              msg("it is a symbolic link to a file that does not exist"));
        }
        if (fd < 0) {
            raiseStopOnInterrupt();
            throw EInOutError("create", path, errno);
        }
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
    if (!writableOutput(st)) {
        throw EInOutError("create", path, EINVAL, msg("not a regular file"));
    }
    const int flags = ::fcntl(file.handle_, F_GETFL);
    if (flags < 0 || ::fcntl(file.handle_, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        throw EInOutError("create", path, errno);
    }
    if (notThis && idOf(st) == *notThis) {
        throw EInOutError("create", path, EINVAL, msg("it is the input file"));
    }
    // The null device keeps nothing: any number of outputs, of this run or others, may share it.
    if (!isNullDevice(st) && !lockNow(file.handle_, LOCK_EX)) {
        throw EInOutError("create", path, EWOULDBLOCK, msg("it is in use by another program"));
    }
    return file;
}

File File::standardInput() {
    return borrow(STDIN_FILENO, msg("standard input"));
}

File File::standardOutput() {
    return borrow(STDOUT_FILENO, msg("standard output"));
}

File File::standardError() {
    return borrow(STDERR_FILENO, msg("standard error"));
}

void closeStandardOutput() {
    if (::close(STDOUT_FILENO) != 0 && errno != EINTR) {
        throw EInOutError("write", msg("standard output"), errno);
    }
}

std::size_t File::read(char* into, std::size_t size) {
    const ssize_t n = retryOnInterrupt([&] {
        if (const int signal = processStop().requested()) {
            throw Interrupted(signal);
        }
        waitingReader.store(::pthread_self());
        const ssize_t got = ::read(handle_, into, size);
        waitingReader.store(0);
        return got;
    });
    if (n < 0) {
        raiseStopOnInterrupt();
        throw EInOutError("read", name_, errno);
    }
    return static_cast<std::size_t>(n);
}

std::size_t File::readAt(char* into, std::size_t size, std::uint64_t offset) {
    const ssize_t n =
        retryOnInterrupt([&] { return ::pread(handle_, into, size, static_cast<off_t>(offset)); });
    if (n < 0) {
        throw EInOutError("read", name_, errno);
    }
    return static_cast<std::size_t>(n);
}

std::size_t File::write(const char* data, std::size_t size, int& error) noexcept {
    std::size_t done = 0;
    error = 0;
    while (done < size) {
        std::size_t most = size - done;
        if (processStop().requested() != 0) {
            // After a request to stop, nothing may wait: only what the file takes at once
            // goes out, a pipe's atomic share at a time (a regular file is always ready).
            struct pollfd ready {
                handle_, POLLOUT, 0
            };
            if (::poll(&ready, 1, 0) != 1 || (ready.revents & POLLOUT) == 0) {
                error = EINTR;
                break;
            }
            most = std::min<std::size_t>(most, PIPE_BUF);
        }
        const ssize_t n = retryOnInterrupt([&] { return ::write(handle_, data + done, most); });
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

void File::seek(std::uint64_t offset) {
    const auto at = static_cast<off_t>(offset);
    if (::lseek(handle_, at, SEEK_SET) != at) {
        throw EInOutError("read", name_, errno);
    }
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

std::string temporaryFolder() {
    const char* folder = std::getenv("TMPDIR");
    std::string path = folder != nullptr && *folder != '\0' ? folder : "/tmp";
    while (path.size() > 1 && path.back() == '/') {
        path.pop_back();
    }
    return path;
}

File File::createTemporary(const std::string& folder) {
    constexpr const char* kAction = "create a temporary file in";
#ifdef O_TMPFILE
    const int unnamed = retryOnInterrupt(
        [&] { return ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600); });
    if (unnamed >= 0) {
        return File(unnamed, folder, true);
    }
    // A file system without unnamed files says EOPNOTSUPP (or EISDIR, on older kernels); any
    // other failure is the folder's, and a named file would fail the same way.
    if (errno != EOPNOTSUPP && errno != EISDIR) {
        throw EInOutError(kAction, folder, errno);
    }
#endif
    std::string name = folder + "/virudi-XXXXXX";
    const int fd = retryOnInterrupt([&] { return ::mkostemp(name.data(), O_CLOEXEC); });
    if (fd < 0) {
        throw EInOutError(kAction, folder, errno);
    }
    ::unlink(name.c_str());
    return File(fd, folder, true);
}

bool File::isRegular() const noexcept {
    struct stat st {};
    return ::fstat(handle_, &st) == 0 && S_ISREG(st.st_mode);
}

bool File::isDevice() const noexcept {
    struct stat st {};
    return ::fstat(handle_, &st) == 0 && (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode));
}

bool File::isTerminal() const noexcept {
    return ::isatty(handle_) == 1;
}

std::optional<std::size_t> File::terminalColumns() const noexcept {
    struct winsize size {};
    if (::ioctl(handle_, TIOCGWINSZ, &size) != 0 || size.ws_col == 0) {
        return std::nullopt;
    }
    return size.ws_col;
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

std::optional<FileStamp> File::stamp() const noexcept {
    struct stat st {};
    if (::fstat(handle_, &st) != 0 || !S_ISREG(st.st_mode)) {
        return std::nullopt;
    }
    return FileStamp{idOf(st), static_cast<std::uint64_t>(st.st_size),
                     std::int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec};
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
