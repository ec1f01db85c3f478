// The operating system behind one small file type and a few process-wide settings. Every
// opening lets others read the file and nothing else, and an opening that conflicts with how
// another program holds the file fails at once instead of waiting: on POSIX a reader holds a
// shared lock and a writer an exclusive one; on Windows every opening shares reading only.
// The platform's calls live in one file beside this one, chosen by the build
// (osFilePosix.cpp, osFileWindows.cpp); what is the same on every system is in osFile.cpp. Paths
// are UTF-8 on every system.
#pragma once

#include <atomic>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "ioError.h"

namespace virudi {

#ifdef _WIN32
using NativeFile = void*;  // a HANDLE
#else
using NativeFile = int;  // a file descriptor
#endif

// Identity of a file on disk, to tell when two paths or handles name the same file: device
// and inode, or volume serial number and file index.
struct FileId {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    friend bool operator==(const FileId&, const FileId&) = default;
};

// What a file is now, to tell whether it has changed since: its identity, size and time of
// last change (in the system's own units).
struct FileStamp {
    FileId id;
    std::uint64_t size = 0;
    std::int64_t modified = 0;
    friend bool operator==(const FileStamp&, const FileStamp&) = default;
};
std::optional<FileStamp> fileStampOf(const std::string& path) noexcept;
// The identity of the file at `path`, or nothing when there is none.
std::optional<FileId> fileIdOf(const std::string& path) noexcept;
// Whether `path` names the null device (/dev/null, NUL), which any number of outputs may share.
bool isNullDevice(const std::string& path) noexcept;
// Why `path` is no regular file to open for reading, as the error an opening would raise
// ("cannot open 'PATH': Not a directory", "...: Is a directory", "...: not a regular file"),
// or nothing when it is one; it opens nothing, so a FIFO does not block it.
std::optional<EInOutError> whyNotARegularFile(const std::string& path);
// Removes the file at `path` (one this program has just created and must not leave behind);
// false when it cannot.
bool removeFile(const std::string& path) noexcept;
// The folder for temporary files, in UTF-8 without a separator at its end: TMPDIR, or /tmp
// (POSIX); the system's (Windows: TMP, TEMP or the Windows folder's own).
std::string temporaryFolder();

// ---- the process --------------------------------------------------------------------------

// The program's arguments in UTF-8 (on Windows taken from the wide command line, so that any
// file name comes through).
std::vector<std::string> programArguments(int argc, char** argv);

// Sets the process up for file work: a write past the system's file-size limit fails with
// an error (EFBIG), and a write to a pipe whose reader has gone with EPIPE, that the writer
// reports instead of ending the process; the soft limit of open files is raised to the hard
// one, and a standard stream that was closed is held by the null device (POSIX); std::cout
// and std::cerr show their UTF-8 as wide text where they are a console (Windows).
void prepareProcess();
// How many files the process may have open at once (POSIX: the soft limit, which
// prepareProcess() raised to the hard one); SIZE_MAX where there is no such limit (Windows).
std::size_t openFileLimit() noexcept;
// The processors the process may run on (POSIX: its CPU affinity where the system has one;
// Windows: its affinity mask), at least 1.
unsigned availableProcessors() noexcept;
// The folder of the running executable (in UTF-8), or "" where it cannot be told.
std::string executableFolder();
// The user's display language as an ISO 639-1 code ("ru", "uk", "en"), or "" where the system
// keeps none of its own (POSIX: the locale's environment says it, through gettext).
std::string displayLanguage();
// Whether the process was started with its standard output closed (POSIX: prepareProcess()
// then puts the null device there, so that no file opened later takes its place; Windows: no
// handle was given).
bool standardOutputWasClosed() noexcept;
// The memory the system says a new program could take without swapping (Linux:
// MemAvailable; Windows: the available physical memory), in bytes; nothing where it will not
// say.
std::optional<std::uint64_t> availableMemory() noexcept;
// The bytes this process may still write to the disk that holds `folder` (what a user who is
// not the administrator may, where the system keeps some back for it); nothing where the
// system will not say.
std::optional<std::uint64_t> freeDiskSpace(const std::string& folder) noexcept;

// Memory aligned to `align` (a power of two that divides `bytes`), asking the system for large
// pages when `largePages` (a hint); null when there is none. Released by releaseAligned.
void* allocateAligned(std::size_t bytes, std::size_t align, bool largePages) noexcept;
void releaseAligned(void* p) noexcept;
// Gives the memory freed so far back to the system where the allocator keeps it (glibc: once
// a large block has been freed, blocks up to its size come from the heap, whose free pages,
// large pages among them, stay the process's until trimmed); nothing elsewhere.
void giveBackFreeMemory() noexcept;

// ---- stopping on request ------------------------------------------------------------------

// A request to stop a piece of work where it can stop cleanly: set by a signal handler, a
// console control handler or another thread, read by the work as it goes.
class StopRequest {
  public:
    // The signal that asked to stop (SIGINT for a user's Cancel as for Ctrl-C), 0 while none
    // has.
    int requested() const noexcept { return signal_.load(std::memory_order_relaxed); }
    void request(int signal) noexcept { signal_.store(signal, std::memory_order_relaxed); }
    void clear() noexcept { request(0); }

  private:
    // Set from signal handlers, where only lock-free atomics may be touched.
    static_assert(std::atomic<int>::is_always_lock_free);
    std::atomic<int> signal_ = 0;
};

// The process's own request, which the handlers of stopOnRequest() set; a build honours it
// unless it is given another (BuildSettings::stop), and a read waiting for input always does.
StopRequest& processStop() noexcept;

// Installs handlers for the requests to stop (POSIX: SIGINT, SIGTERM, SIGHUP; Windows: a
// console control handler, Ctrl-C as SIGINT, Ctrl-Break as SIGBREAK, closing the console as
// SIGTERM): they only note the request, which the work then honours at a point where it can
// stop cleanly.
void stopOnRequest();
// Raised where work stops on such a request; a read waiting for input stops too.
class Interrupted : public std::runtime_error {
  public:
    explicit Interrupted(int signal);
    int signal() const noexcept { return signal_; }
    // Whole lines the output holds after stopping, and every line handled (the first one
    // too), for whoever reports it.
    std::uint64_t outputLines = 0;
    std::uint64_t linesHandled = 0;

  private:
    int signal_;
};

// ---- files --------------------------------------------------------------------------------

// An open file, owned (closed by this object) or borrowed (standard input or output, left
// open). Failures raise EInOutError naming the file by `name()`; its code is an errno value
// on every system.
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
    // link, say) or another program holds it. A file it creates gets the permission bits
    // `newFileMode` less the umask (POSIX; Windows has none to give). `created` tells whether
    // it made the file.
    static File openWrite(const std::string& path, const std::optional<FileId>& notThis,
                          unsigned newFileMode = 0666, bool* created = nullptr);
    // A new file in `folder`, open for reading and writing by this process alone, that the
    // system removes once it is closed or the process ends, however it ends (POSIX: it has no
    // name from the start, or loses it at once; Windows: deleted on close). Named `folder` in
    // messages; raises EInOutError ("cannot create a temporary file in 'FOLDER': ...").
    static File createTemporary(const std::string& folder);
    // An already open file, named `name` in messages; never closed by this object.
    static File borrow(NativeFile handle, std::string name);
    // The process's standard input, output and error, borrowed, read and written as bytes.
    static File standardInput();
    static File standardOutput();
    static File standardError();

    // Reads up to `size` bytes; 0 at the end of the file. Raises Interrupted when a request
    // to stop comes while it waits.
    std::size_t read(char* into, std::size_t size);
    // Reads up to `size` bytes of a regular file from byte `offset`, leaving where read()
    // goes on unchanged; 0 past the end. Raises EInOutError.
    std::size_t readAt(char* into, std::size_t size, std::uint64_t offset);
    // Writes what it can of `size` bytes and returns how many went out; `error` is then the
    // OS error code, 0 when all went.
    std::size_t write(const char* data, std::size_t size, int& error) noexcept;
    // Reads (or writes) on from byte `offset` of a regular file; raises EInOutError.
    void seek(std::uint64_t offset);
    // Cuts the file to `size` bytes and writes on from there; false when it cannot.
    bool truncate(std::uint64_t size) noexcept;
    // A regular file (not a pipe or a terminal), which can be cut back.
    bool isRegular() const noexcept;
    // A device (a terminal, /dev/null, a disk): no file of a folder.
    bool isDevice() const noexcept;
    // A terminal (on Windows a console), where a line can be redrawn in place.
    bool isTerminal() const noexcept;
    // How many columns the terminal shows now; nothing when it is no terminal or will not say.
    std::optional<std::size_t> terminalColumns() const noexcept;
    // The size of the open file, if it is a regular one.
    std::optional<std::uint64_t> size() const noexcept;
    // The identity of the open file, if it is a regular one.
    std::optional<FileId> id() const noexcept;
    // What the open file is now (identity, size, time of last change), if it is a regular
    // one: a later stamp that differs means it was changed in between.
    std::optional<FileStamp> stamp() const noexcept;
    // Where the next write lands in a regular file (its end, for one opened to append).
    std::optional<std::uint64_t> writePosition() const noexcept;
    // The permission bits a copy of this file gets: its own for a regular file (POSIX), 0666
    // otherwise.
    unsigned permissionsForCopies() const noexcept;
    // Closes an owned file, raising EInOutError when the system reports a failure.
    void close();

    bool isOpen() const noexcept { return open_; }
    const std::string& name() const noexcept { return name_; }

  private:
    File(NativeFile handle, std::string name, bool owned)
        : name_(std::move(name)), handle_(handle), open_(true), owned_(owned) {}
    void release() noexcept;  // closes an owned file, errors ignored

    std::string name_;
    NativeFile handle_{};
    bool open_ = false;
    bool owned_ = false;
};

inline File::File(File&& other) noexcept
    : name_(std::move(other.name_)),
      handle_(other.handle_),
      open_(std::exchange(other.open_, false)),
      owned_(std::exchange(other.owned_, false)) {}

inline File& File::operator=(File&& other) noexcept {
    if (this != &other) {
        release();
        name_ = std::move(other.name_);
        handle_ = other.handle_;
        open_ = std::exchange(other.open_, false);
        owned_ = std::exchange(other.owned_, false);
    }
    return *this;
}

inline File::~File() {
    release();
}

// Closes the process's standard output once everything is written, so that a late failure
// of the device shows; raises EInOutError naming it.
void closeStandardOutput();

}  // namespace virudi
