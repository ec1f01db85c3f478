// The operating system's files behind one small type. Every opening lets others read the
// file and nothing else: a reader holds a shared lock, a writer an exclusive one, and an
// opening that another program's lock stands against fails at once instead of waiting. The
// platform's calls live in one file beside this one (osFilePosix.cpp).
#pragma once

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

namespace virudi {

// Identity of a file on disk, to tell when two paths or descriptors name the same file.
struct FileId {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    friend bool operator==(const FileId&, const FileId&) = default;
};

// The identity of the file at `path`, or nothing when there is none.
std::optional<FileId> fileIdOf(const std::string& path) noexcept;

// ---- stopping on request ------------------------------------------------------------------

namespace detail {
extern volatile std::sig_atomic_t stopSignal;
}

// A write past the system's file-size limit then fails with an error (EFBIG) that the
// writer reports, instead of ending the process.
void reportOversizeWrites();

// Installs handlers for the requests to stop (SIGINT, SIGTERM, SIGHUP): they only note the
// request, which the work then honours at a point where it can stop cleanly.
void stopOnRequest();
// The signal that asked to stop, 0 while none has.
inline int stopRequested() noexcept {
    return detail::stopSignal;
}
// Raised where work stops on such a request; a read waiting for input stops too.
class Interrupted : public std::runtime_error {
  public:
    explicit Interrupted(int signal);
    int signal() const noexcept { return signal_; }
    // Whole lines the output holds after stopping, for whoever reports it.
    std::uint64_t outputLines = 0;

  private:
    int signal_;
};

// ---- files --------------------------------------------------------------------------------

// An open file, owned (closed by this object) or borrowed (standard input or output, left
// open). Failures raise EInOutError naming the file by `name()`.
class File {
  public:
    File() = default;
    File(File&& other) noexcept;
    File& operator=(File&& other) noexcept;
    ~File();  // closes an owned file; close() first to see its errors

    // Opens an existing file for reading; a directory is refused.
    static File openRead(const std::string& path);
    // Opens `path` for writing, creating it when missing but not emptying it: it is refused,
    // before anything in it changes, when it is the file `notThis` (the same file through a
    // link, say) or another program holds it.
    static File openWrite(const std::string& path, const std::optional<FileId>& notThis);
    // An already open descriptor, named `name` in messages; never closed by this object.
    static File borrow(int fd, std::string name);

    // Reads up to `size` bytes; 0 at the end of the file. Raises Interrupted when a request
    // to stop comes while it waits.
    std::size_t read(char* into, std::size_t size);
    // Writes what it can of `size` bytes and returns how many went out; `error` is then the
    // OS error code, 0 when all went.
    std::size_t write(const char* data, std::size_t size, int& error) noexcept;
    // Cuts the file to `size` bytes and writes on from there; false when it cannot.
    bool truncate(std::uint64_t size) noexcept;
    // A regular file (not a pipe or a terminal), which can be cut back.
    bool isRegular() const noexcept;
    // The size of the open file, if it is a regular one.
    std::optional<std::uint64_t> size() const noexcept;
    // The identity of the open file, if it is a regular one.
    std::optional<FileId> id() const noexcept;
    // Closes an owned file, raising EInOutError when the system reports a failure.
    void close();

    bool isOpen() const noexcept { return fd_ >= 0; }
    const std::string& name() const noexcept { return name_; }

  private:
    File(int fd, std::string name, bool owned) : name_(std::move(name)), fd_(fd), owned_(owned) {}

    std::string name_;
    int fd_ = -1;
    bool owned_ = false;
};

}  // namespace virudi
