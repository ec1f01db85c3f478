// Windows: CreateFileW with FILE_SHARE_READ as the sharing rule, ReadFile/WriteFile, a
// console control handler, wide paths and arguments, wide text on a console.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
// after windows.h
#include <shellapi.h>

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <bitset>
#include <cerrno>
#include <iostream>
#include <optional>
#include <thread>
#include <utility>

#include "consoleText.h"
#include "ioError.h"
#include "language.h"
#include "osFile.h"

namespace virudi {

namespace {

// Windows errors as the errno values the rest of the program tells apart (the words of a
// message are the system's own: systemError).
int errnoOf(DWORD error) {
    switch (error) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_INVALID_DRIVE:
        case ERROR_BAD_NETPATH:
        case ERROR_BAD_NET_NAME:
            return ENOENT;
        case ERROR_ACCESS_DENIED:
        case ERROR_NETWORK_ACCESS_DENIED:
            return EACCES;
        case ERROR_WRITE_PROTECT:
            return EROFS;
        case ERROR_SHARING_VIOLATION:
        case ERROR_LOCK_VIOLATION:
            return EWOULDBLOCK;
        case ERROR_DISK_FULL:
        case ERROR_HANDLE_DISK_FULL:
            return ENOSPC;
        case ERROR_FILE_TOO_LARGE:
            return EFBIG;
        case ERROR_BROKEN_PIPE:
        case ERROR_NO_DATA:
            return EPIPE;
        case ERROR_INVALID_NAME:
        case ERROR_DIRECTORY:
        case ERROR_INVALID_PARAMETER:
            return EINVAL;
        case ERROR_FILENAME_EXCED_RANGE:
            return ENAMETOOLONG;
        case ERROR_NOT_ENOUGH_MEMORY:
        case ERROR_OUTOFMEMORY:
            return ENOMEM;
        case ERROR_TOO_MANY_OPEN_FILES:
            return EMFILE;
        default:
            return EIO;
    }
}

std::string narrow(const wchar_t* text);

// The system's own words for `error` ("The system cannot find the file specified."), in the
// user's language, without the line break they end with; empty when it has none.
std::string systemWords(DWORD error) {
    wchar_t* words = nullptr;
    const DWORD length = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, error, 0, reinterpret_cast<wchar_t*>(&words), 0, nullptr);
    if (length == 0 || words == nullptr) {
        return {};
    }
    std::wstring text(words, length);
    ::LocalFree(words);
    while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' ')) {
        text.pop_back();
    }
    return narrow(text.c_str());
}

// A failed call of the system, named as every file message is, with the system's own words
// for why (its errno kind kept for the callers that tell errors apart).
EInOutError systemError(std::string_view action, std::string path, DWORD error) {
    const std::string words = systemWords(error);
    return words.empty() ? EInOutError(action, std::move(path), errnoOf(error))
                         : EInOutError(action, std::move(path), errnoOf(error), words);
}

std::wstring widen(const std::string& text) {
    if (text.empty()) {
        return {};
    }
    const int n =
        ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(n), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), n);
    return wide;
}

std::string narrow(const wchar_t* text) {
    const int n = ::WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (n <= 1) {
        return {};
    }
    std::string utf8(static_cast<std::size_t>(n), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, text, -1, utf8.data(), n, nullptr, nullptr);
    utf8.pop_back();  // the terminating zero
    return utf8;
}

// A path in UTF-8 that holds a zero byte names no file; it must not name a shorter one.
bool holdsZero(const std::string& path) {
    return path.find('\0') != std::string::npos;
}

// What the disk file `handle` is (no directory, no device).
std::optional<FileStamp> stampOf(HANDLE handle) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (::GetFileType(handle) != FILE_TYPE_DISK || !::GetFileInformationByHandle(handle, &info) ||
        (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        return std::nullopt;
    }
    const auto joined = [](DWORD high, DWORD low) { return (std::uint64_t{high} << 32) | low; };
    return FileStamp{
        FileId{info.dwVolumeSerialNumber, joined(info.nFileIndexHigh, info.nFileIndexLow)},
        joined(info.nFileSizeHigh, info.nFileSizeLow),
        static_cast<std::int64_t>(
            joined(info.ftLastWriteTime.dwHighDateTime, info.ftLastWriteTime.dwLowDateTime))};
}

std::optional<FileId> idOf(HANDLE handle) {
    const auto stamp = stampOf(handle);
    return stamp ? std::optional(stamp->id) : std::nullopt;
}

// Opens with the one sharing rule: others may read, nothing else.
HANDLE openShared(const std::string& path, DWORD access, DWORD disposition) {
    if (holdsZero(path)) {
        ::SetLastError(ERROR_INVALID_NAME);
        return INVALID_HANDLE_VALUE;
    }
    return ::CreateFileW(widen(path).c_str(), access, FILE_SHARE_READ, nullptr, disposition,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
}

bool isDirectory(const std::string& path) {
    const DWORD attributes = ::GetFileAttributesW(widen(path).c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// The thread waiting in ReadFile, if one is (its id; 0 for none): a request to stop cuts its
// wait short, as a signal does a POSIX read. Its handle is opened only then: a thread_local
// one, closed at the thread's exit, could be freed before its destructor ran (threadScratch.h).
std::atomic<DWORD> waitingReader{0};

void noteStop(int signal) {
    processStop().request(signal);
    if (const DWORD reader = waitingReader.load()) {
        if (const HANDLE thread = ::OpenThread(THREAD_TERMINATE, FALSE, reader)) {
            ::CancelSynchronousIo(thread);
            ::CloseHandle(thread);
        }
    }
}

BOOL WINAPI noteStopRequest(DWORD event) {
    switch (event) {
        case CTRL_C_EVENT:
            noteStop(SIGINT);
            return TRUE;
        case CTRL_BREAK_EVENT:
            noteStop(SIGBREAK);
            return TRUE;
        case CTRL_CLOSE_EVENT:
        case CTRL_LOGOFF_EVENT:
        case CTRL_SHUTDOWN_EVENT:
            noteStop(SIGTERM);
            // The process ends when this returns: give the work a moment to finish its lines
            // (the system allows a few seconds; the work's own exit ends this wait).
            ::Sleep(4000);
            return TRUE;
        default:
            return FALSE;
    }
}

}  // namespace

std::vector<std::string> programArguments(int argc, char** argv) {
    int count = 0;
    LPWSTR* wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    if (wide == nullptr) {
        return {argv, argv + argc};
    }
    std::vector<std::string> arguments;
    arguments.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        arguments.push_back(narrow(wide[i]));
    }
    ::LocalFree(wide);
    return arguments;
}

namespace {

// A standard stream that is a console gets wide text: a console shows UTF-8 bytes through its
// code page (866 or 1251 for Cyrillic), which turns file names into mojibake. The stream's
// own buffer is put back, after a last flush, before the standard streams are flushed at
// exit.
class WideConsole {
  public:
    WideConsole(std::ostream& stream, DWORD which) : stream_(stream) {
        const HANDLE console = ::GetStdHandle(which);
        DWORD mode = 0;
        if (console == nullptr || console == INVALID_HANDLE_VALUE ||
            ::GetConsoleMode(console, &mode) == 0) {
            return;  // a pipe or a file: UTF-8 bytes
        }
        buffer_.emplace([console](std::u16string_view text) {
            static_assert(sizeof(wchar_t) == sizeof(char16_t));
            const auto* p = reinterpret_cast<const wchar_t*>(text.data());
            std::size_t left = text.size();
            while (left > 0) {
                DWORD written = 0;
                const DWORD n = static_cast<DWORD>(std::min<std::size_t>(left, 1u << 14));
                if (::WriteConsoleW(console, p, n, &written, nullptr) == 0 || written == 0) {
                    return;  // a console that went away: nothing to tell it
                }
                p += written;
                left -= written;
            }
        });
        stream_.flush();
        original_ = stream_.rdbuf(&*buffer_);
    }
    WideConsole(const WideConsole&) = delete;
    WideConsole& operator=(const WideConsole&) = delete;
    ~WideConsole() {
        if (original_ != nullptr) {
            stream_.flush();
            stream_.rdbuf(original_);
        }
    }

  private:
    std::ostream& stream_;
    std::optional<WideConsoleBuffer> buffer_;
    std::streambuf* original_ = nullptr;
};

}  // namespace

void prepareProcess() {
    ::SetConsoleOutputCP(CP_UTF8);  // for what reaches the console other than through these
    static WideConsole output(std::cout, STD_OUTPUT_HANDLE);
    static WideConsole error(std::cerr, STD_ERROR_HANDLE);
}

bool standardOutputWasClosed() noexcept {
    const HANDLE handle = ::GetStdHandle(STD_OUTPUT_HANDLE);
    return handle == nullptr || handle == INVALID_HANDLE_VALUE;
}

void* allocateAligned(std::size_t bytes, std::size_t align, bool) noexcept {
    // Large pages need a privilege that ordinary users lack; plain pages it is.
    return ::_aligned_malloc(bytes, align);
}

void releaseAligned(void* p) noexcept {
    ::_aligned_free(p);
}

void stopOnRequest() {
    ::SetConsoleCtrlHandler(noteStopRequest, TRUE);
}

std::size_t openFileLimit() noexcept {
    return SIZE_MAX;  // handles are limited by memory alone
}

unsigned availableProcessors() noexcept {
    DWORD_PTR process = 0;
    DWORD_PTR system = 0;
    if (::GetProcessAffinityMask(::GetCurrentProcess(), &process, &system) && process != 0) {
        return static_cast<unsigned>(std::bitset<sizeof(DWORD_PTR) * 8>(process).count());
    }
    return std::max(std::thread::hardware_concurrency(), 1u);
}

void giveBackFreeMemory() noexcept {}

std::string executableFolder() {
    std::wstring path(32768, L'\0');
    const DWORD n = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0 || n >= path.size()) {
        return {};
    }
    path.resize(n);
    return narrow(path.substr(0, path.find_last_of(L"\\/")).c_str());
}

std::string displayLanguage() {
    switch (PRIMARYLANGID(::GetUserDefaultUILanguage())) {
        case LANG_RUSSIAN:
            return "ru";
        case LANG_UKRAINIAN:
            return "uk";
        case LANG_ENGLISH:
            return "en";
        default:
            return {};
    }
}

std::optional<std::uint64_t> freeDiskSpace(const std::string& folder) noexcept {
    ULARGE_INTEGER available{};
    try {
        if (!::GetDiskFreeSpaceExW(widen(folder).c_str(), &available, nullptr, nullptr)) {
            return std::nullopt;
        }
    } catch (...) {  // no memory for the wide name
        return std::nullopt;
    }
    return available.QuadPart;
}

std::optional<std::uint64_t> availableMemory() noexcept {
    MEMORYSTATUSEX status{};
    status.dwLength = sizeof status;
    if (!::GlobalMemoryStatusEx(&status)) {
        return std::nullopt;
    }
    return status.ullAvailPhys;
}

std::optional<EInOutError> whyNotARegularFile(const std::string& path) {
    if (holdsZero(path)) {
        return systemError("open", path, ERROR_INVALID_NAME);
    }
    const DWORD attributes = ::GetFileAttributesW(widen(path).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        return systemError("open", path, ::GetLastError());
    }
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        return EInOutError("open", path, EISDIR);
    }
    if ((attributes & FILE_ATTRIBUTE_DEVICE) != 0) {
        return EInOutError("open", path, EINVAL, msg("not a regular file"));
    }
    return std::nullopt;
}

std::optional<FileStamp> fileStampOf(const std::string& path) noexcept {
    if (holdsZero(path)) {
        return std::nullopt;
    }
    // No access asked and every sharing allowed: this looks at the file without opening it
    // for anything, so it works while others hold it.
    const HANDLE handle = ::CreateFileW(
        widen(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
        OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        return std::nullopt;
    }
    const auto stamp = stampOf(handle);
    ::CloseHandle(handle);
    return stamp;
}

void File::release() noexcept {
    if (open_ && owned_) {
        ::CloseHandle(handle_);
    }
    open_ = false;
}

File File::openRead(const std::string& path) {
    const HANDLE handle = openShared(path, GENERIC_READ, OPEN_EXISTING);
    if (handle == INVALID_HANDLE_VALUE) {
        const DWORD error = ::GetLastError();
        if (error == ERROR_SHARING_VIOLATION) {
            throw EInOutError("open", path, EWOULDBLOCK,
                              msg("it is being written by another program"));
        }
        if (error == ERROR_ACCESS_DENIED && isDirectory(path)) {
            throw EInOutError("open", path, EISDIR);  // a directory is no text to read
        }
        throw systemError("open", path, error);
    }
    File file(handle, path, true);
    if (::GetFileType(handle) == FILE_TYPE_CHAR) {  // NUL, AUX, CON...: no text of their own
        throw EInOutError("open", path, EINVAL, msg("it is a device, not a file"));
    }
    return file;
}

File File::openWrite(const std::string& path, const std::optional<FileId>& notThis, unsigned,
                     bool* created) {
    const HANDLE handle = openShared(path, GENERIC_WRITE, OPEN_ALWAYS);
    const DWORD opened = ::GetLastError();  // ERROR_ALREADY_EXISTS when it was there
    if (handle == INVALID_HANDLE_VALUE) {
        const DWORD error = ::GetLastError();
        if (error == ERROR_SHARING_VIOLATION) {
            // The input itself is held by this program, so it is refused as being in use;
            // say what it is.
            if (notThis && fileIdOf(path) == notThis) {
                throw EInOutError("create", path, EINVAL, msg("it is the input file"));
            }
            throw EInOutError("create", path, EWOULDBLOCK, msg("it is in use by another program"));
        }
        if (error == ERROR_ACCESS_DENIED && isDirectory(path)) {
            throw EInOutError("create", path, EISDIR);
        }
        throw systemError("create", path, error);
    }
    File file(handle, path, true);
    if (created != nullptr) {
        *created = opened != ERROR_ALREADY_EXISTS;
    }
    // NUL takes any output and keeps none, as /dev/null does; the other devices are refused.
    if (::GetFileType(handle) == FILE_TYPE_CHAR && !isNullDevice(path)) {
        throw EInOutError("create", path, EINVAL, msg("it is a device, not a file"));
    }
    if (::GetFileType(handle) == FILE_TYPE_PIPE) {  // a named pipe could hold a run up
        throw EInOutError("create", path, EINVAL, msg("not a regular file"));
    }
    if (notThis && idOf(handle) == notThis) {
        throw EInOutError("create", path, EINVAL, msg("it is the input file"));
    }
    return file;
}

File File::standardInput() {
    return borrow(::GetStdHandle(STD_INPUT_HANDLE), msg("standard input"));
}

File File::standardOutput() {
    return borrow(::GetStdHandle(STD_OUTPUT_HANDLE), msg("standard output"));
}

File File::standardError() {
    return borrow(::GetStdHandle(STD_ERROR_HANDLE), msg("standard error"));
}

void closeStandardOutput() {
    const HANDLE handle = ::GetStdHandle(STD_OUTPUT_HANDLE);
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE) {
        return;
    }
    if (::GetFileType(handle) == FILE_TYPE_DISK && !::FlushFileBuffers(handle)) {
        throw systemError("write", msg("standard output"), ::GetLastError());
    }
    ::SetStdHandle(STD_OUTPUT_HANDLE, nullptr);
    if (!::CloseHandle(handle)) {
        throw systemError("write", msg("standard output"), ::GetLastError());
    }
}

std::size_t File::read(char* into, std::size_t size) {
    if (const int signal = processStop().requested()) {
        throw Interrupted(signal);
    }
    DWORD got = 0;
    const DWORD ask = size > 0x40000000 ? 0x40000000 : static_cast<DWORD>(size);
    waitingReader.store(::GetCurrentThreadId());
    const BOOL read = ::ReadFile(handle_, into, ask, &got, nullptr);
    waitingReader.store(0);
    if (!read) {
        const DWORD error = ::GetLastError();
        if (const int signal = processStop().requested()) {
            throw Interrupted(signal);  // a wait for input that the request cut short
        }
        if (error == ERROR_BROKEN_PIPE || error == ERROR_HANDLE_EOF) {
            return 0;  // the writing end is closed: the end of the text
        }
        throw systemError("read", name_, error);
    }
    if (got == 0) {
        if (const int signal = processStop().requested()) {
            throw Interrupted(signal);  // the writer ended on the same request
        }
    }
    return got;
}

std::size_t File::readAt(char* into, std::size_t size, std::uint64_t offset) {
    // A read at an offset moves a synchronous handle's position: it is put back after.
    LARGE_INTEGER here{};
    if (!::SetFilePointerEx(handle_, LARGE_INTEGER{}, &here, FILE_CURRENT)) {
        throw systemError("read", name_, ::GetLastError());
    }
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD got = 0;
    const DWORD ask = size > 0x40000000 ? 0x40000000 : static_cast<DWORD>(size);
    const BOOL read = ::ReadFile(handle_, into, ask, &got, &at);
    const DWORD error = read ? ERROR_SUCCESS : ::GetLastError();
    if (!::SetFilePointerEx(handle_, here, nullptr, FILE_BEGIN)) {
        throw systemError("read", name_, ::GetLastError());
    }
    if (!read && error != ERROR_HANDLE_EOF) {
        throw systemError("read", name_, error);
    }
    return got;
}

std::size_t File::write(const char* data, std::size_t size, int& error) noexcept {
    std::size_t done = 0;
    error = 0;
    // Lines to a console are shown as text, each in its base's encoding; the bytes go
    // unchanged anywhere else.
    if (isTerminal()) {
        try {
            const std::u16string wide = consoleLines(std::string_view(data, size));
            DWORD wrote = 0;
            for (std::size_t at = 0; at < wide.size(); at += wrote) {
                const DWORD ask =
                    static_cast<DWORD>(std::min<std::size_t>(wide.size() - at, 1 << 14));
                if (!::WriteConsoleW(handle_, wide.data() + at, ask, &wrote, nullptr) ||
                    wrote == 0) {
                    error = errnoOf(::GetLastError());
                    return 0;
                }
            }
            return size;
        } catch (const std::bad_alloc&) {
            error = ENOMEM;
            return 0;
        }
    }
    while (done < size) {
        const std::size_t left = size - done;
        const DWORD ask = left > 0x40000000 ? 0x40000000 : static_cast<DWORD>(left);
        DWORD wrote = 0;
        if (!::WriteFile(handle_, data + done, ask, &wrote, nullptr)) {
            error = errnoOf(::GetLastError());
            break;
        }
        if (wrote == 0) {
            error = EIO;
            break;
        }
        done += wrote;
    }
    return done;
}

bool File::truncate(std::uint64_t size) noexcept {
    LARGE_INTEGER at{};
    at.QuadPart = static_cast<LONGLONG>(size);
    return ::SetFilePointerEx(handle_, at, nullptr, FILE_BEGIN) && ::SetEndOfFile(handle_);
}

void File::seek(std::uint64_t offset) {
    LARGE_INTEGER at{};
    at.QuadPart = static_cast<LONGLONG>(offset);
    if (!::SetFilePointerEx(handle_, at, nullptr, FILE_BEGIN)) {
        throw systemError("read", name_, ::GetLastError());
    }
}

bool File::isRegular() const noexcept {
    return idOf(handle_).has_value();
}

bool File::isDevice() const noexcept {
    return ::GetFileType(handle_) == FILE_TYPE_CHAR;
}

std::optional<std::size_t> File::terminalColumns() const noexcept {
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (!::GetConsoleScreenBufferInfo(handle_, &info)) {
        return std::nullopt;
    }
    const int columns = info.srWindow.Right - info.srWindow.Left + 1;
    return columns > 0 ? std::optional<std::size_t>(static_cast<std::size_t>(columns))
                       : std::nullopt;
}

bool File::isTerminal() const noexcept {
    DWORD mode = 0;  // a character device that takes console modes is a console
    return ::GetFileType(handle_) == FILE_TYPE_CHAR && ::GetConsoleMode(handle_, &mode) != 0;
}

std::optional<std::uint64_t> File::writePosition() const noexcept {
    if (!isRegular()) {
        return std::nullopt;
    }
    LARGE_INTEGER zero{};
    LARGE_INTEGER at{};
    if (!::SetFilePointerEx(handle_, zero, &at, FILE_CURRENT)) {
        return std::nullopt;
    }
    return static_cast<std::uint64_t>(at.QuadPart);
}

unsigned File::permissionsForCopies() const noexcept {
    return 0666;  // Windows gives a new file the folder's permissions
}

bool isNullDevice(const std::string& path) noexcept {
    if (holdsZero(path) || path.empty()) {
        return false;
    }
    // As Windows itself reads the name: NUL in any case, with a folder or an extension
    // ("C:\\work\\nul.txt") where this Windows still takes those for the device, is its full
    // path \\.\NUL.
    wchar_t full[16] = {};
    const DWORD length = ::GetFullPathNameW(widen(path).c_str(), 16, full, nullptr);
    if (length != 7) {
        return false;
    }
    const std::wstring_view name(full, 7);
    return name.substr(0, 4) == L"\\\\.\\" && (name[4] | 0x20) == L'n' &&
           (name[5] | 0x20) == L'u' && (name[6] | 0x20) == L'l';
}

bool removeFile(const std::string& path) noexcept {
    return ::DeleteFileW(widen(path).c_str()) != 0;
}

std::string temporaryFolder() {
    wchar_t path[MAX_PATH + 1];
    const DWORD length = ::GetTempPathW(MAX_PATH + 1, path);
    if (length == 0 || length > MAX_PATH) {
        return ".";
    }
    std::string folder = narrow(path);
    while (folder.size() > 3 && (folder.back() == '\\' || folder.back() == '/')) {
        folder.pop_back();
    }
    return folder;
}

File File::createTemporary(const std::string& folder) {
    // A name no other file has: the process, a count and the time, made again on a clash.
    static std::atomic<unsigned> count{0};
    DWORD error = ERROR_FILE_EXISTS;
    for (int attempt = 0; attempt < 100 && error == ERROR_FILE_EXISTS; ++attempt) {
        const std::string name = folder + "\\virudi-" + std::to_string(::GetCurrentProcessId()) +
                                 "-" + std::to_string(count++) + "-" +
                                 std::to_string(::GetTickCount64()) + ".tmp";
        const HANDLE handle =
            ::CreateFileW(widen(name).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                          FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
        if (handle != INVALID_HANDLE_VALUE) {
            return File(handle, folder, true);
        }
        error = ::GetLastError();
    }
    throw systemError("create a temporary file in", folder, error);
}

std::optional<std::uint64_t> File::size() const noexcept {
    LARGE_INTEGER size{};
    if (!isRegular() || !::GetFileSizeEx(handle_, &size)) {
        return std::nullopt;
    }
    return static_cast<std::uint64_t>(size.QuadPart);
}

std::optional<FileId> File::id() const noexcept {
    return idOf(handle_);
}

std::optional<FileStamp> File::stamp() const noexcept {
    if (!isRegular()) {
        return std::nullopt;
    }
    return stampOf(handle_);
}

void File::close() {
    if (!std::exchange(open_, false)) {
        return;
    }
    if (owned_ && !::CloseHandle(handle_)) {
        throw systemError("close", name_, ::GetLastError());
    }
}

}  // namespace virudi
