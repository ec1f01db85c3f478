// The tests' Windows side: the Windows-1251 reference from the Windows API, pipes, and running
// a program with its outputs collected.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <stdexcept>

#include "testSupport.h"

namespace testing_support {

namespace {

std::wstring widen(const std::string& utf8) {
    return utf8Path(utf8).wstring();
}

std::array<unsigned char, 256> buildWindowsLower() {
    std::array<unsigned char, 256> lower{};
    std::array<wchar_t, 256> code{};
    for (int b = 0; b < 256; ++b) {
        const char byte = static_cast<char>(b);
        wchar_t c = 0;
        // With this flag an undefined byte is an error rather than a substitute character, and it
        // is recorded as 0. The table must be complete before the second loop, which searches it
        // backwards.
        if (::MultiByteToWideChar(1251, MB_ERR_INVALID_CHARS, &byte, 1, &c, 1) != 1) {
            c = 0;  // unmapped
        }
        code[static_cast<std::size_t>(b)] = c;
        lower[static_cast<std::size_t>(b)] = static_cast<unsigned char>(b);
    }
    for (int b = 0; b < 256; ++b) {
        // CharLowerBuffW changes the character in place, so the original stays in `code` for
        // comparison.
        wchar_t l[2] = {code[static_cast<std::size_t>(b)], 0};
        if (l[0] == 0) {
            continue;
        }
        ::CharLowerBuffW(l, 1);
        // C0 (А, U+0410) lowers to U+0430, found at E0. A character that does not change, or whose
        // lower case has no byte here, keeps its own byte.
        for (int t = 0; t < 256 && l[0] != code[static_cast<std::size_t>(b)]; ++t) {
            if (code[static_cast<std::size_t>(t)] == l[0]) {
                lower[static_cast<std::size_t>(b)] = static_cast<unsigned char>(t);
            }
        }
    }
    return lower;
}

// One argument quoted for CommandLineToArgvW and the C runtime: backslashes double only
// before a quote.
std::wstring quoted(const std::wstring& arg) {
    // An empty argument has to be quoted, or it would vanish from the command line. Backslashes
    // alone need no quotes.
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
        return arg;
    }
    std::wstring out = L"\"";
    // Backslashes are held back until the next character shows whether they must be doubled.
    std::size_t backslashes = 0;
    for (const wchar_t c : arg) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        // Before a quote, n backslashes become 2n+1, the last one escaping the quote: a\"b is
        // written as "a\\\"b". Before any other character they stay as they are.
        out.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
        backslashes = 0;
        out += c;
    }
    out.append(backslashes * 2, L'\\');
    out += L'"';
    return out;
}

HANDLE openInherited(const std::string& path, bool forWriting) {
    // The TRUE makes the handle inheritable, without which the started program could not use it as
    // a standard stream. The caller has to close it.
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    const HANDLE h =
        ::CreateFileW(widen(path).c_str(), forWriting ? GENERIC_WRITE : GENERIC_READ,
                      FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                      forWriting ? CREATE_ALWAYS : OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        throw std::runtime_error("cannot open " + path + " for the program");
    }
    return h;
}

std::string withLfEnds(std::string text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // A carriage return is dropped when a line feed follows directly; a lone one stays. Two of
        // them before a line feed leave one.
        if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) {
            out += text[i];
        }
    }
    return out;
}

}  // namespace

const std::array<unsigned char, 256>& referenceCp1251Lower() {
    static const std::array<unsigned char, 256> table = buildWindowsLower();
    return table;
}

// Returns 0 for an undefined byte and also for NUL, as the POSIX side does, so callers check the
// byte itself.
std::uint32_t referenceCp1251Character(unsigned char byte) {
    const char in = static_cast<char>(byte);
    wchar_t c = 0;
    if (::MultiByteToWideChar(1251, MB_ERR_INVALID_CHARS, &in, 1, &c, 1) != 1) {
        return 0;
    }
    return c;
}

TestPipe::TestPipe() {
    HANDLE r = nullptr;
    HANDLE w = nullptr;
    // Without security attributes neither end is inherited, so a program started meanwhile cannot
    // hold the writing end open and delay the end of input.
    if (!::CreatePipe(&r, &w, nullptr, 0)) {
        throw std::runtime_error("CreatePipe failed");
    }
    read_ = r;
    write_ = w;
}

TestPipe::~TestPipe() {
    closeWriting();
    ::CloseHandle(read_);
}

virudi::File TestPipe::reader() const {
    // The handle stays the pipe's and is closed in its destructor, so the returned file must not
    // be used after that.
    return virudi::File::borrow(read_, "pipe");
}

bool TestPipe::write(std::string_view bytes) {
    while (!bytes.empty()) {
        DWORD wrote = 0;
        // The rest is offered again after a partial write. A write that succeeds with no bytes
        // counts as failure, or the loop might never end.
        if (!::WriteFile(write_, bytes.data(), static_cast<DWORD>(bytes.size()), &wrote, nullptr) ||
            wrote == 0) {
            return false;
        }
        bytes.remove_prefix(wrote);
    }
    return true;
}

void TestPipe::closeWriting() {
    // The destructor calls this too, so the flag keeps the handle from being closed twice.
    if (writeOpen_) {
        ::CloseHandle(write_);
        writeOpen_ = false;
    }
}

RunResult run(const std::vector<std::string>& argv, const std::string& stdinPath,
              const std::vector<Limit>& limits, const RunExtras& extras) {
    // Refused outright, so a test that relies on these settings cannot pass here without them.
    if (!limits.empty() || extras.withoutRoot) {
        throw std::logic_error("limits and users are POSIX matters");
    }
    TempDir dir;
    const std::string outPath = dir.file("stdout");
    const std::string errPath = dir.file("stderr");
    std::wstring commandLine;
    for (const std::string& a : argv) {
        // Windows passes one string, not a list, so each argument is quoted for the program to
        // split it back the same way.
        commandLine += (commandLine.empty() ? L"" : L" ") + quoted(widen(a));
    }
    // NUL gives the program an empty input when the caller names none.
    const HANDLE in = openInherited(stdinPath.empty() ? "NUL" : stdinPath, false);
    HANDLE out = INVALID_HANDLE_VALUE;
    if (extras.stdoutPath.empty()) {
        out = openInherited(outPath, true);
    } else {  // as cmd opens `> FILE` and `>> FILE`: shared for reading and writing
        SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
        // Append access without general write access puts each write at the file's current end,
        // even if another process is writing to it. OPEN_ALWAYS keeps the old contents, and
        // CREATE_ALWAYS clears them.
        out = ::CreateFileW(widen(extras.stdoutPath).c_str(),
                            extras.appendToStdout ? FILE_APPEND_DATA : GENERIC_WRITE,
                            FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                            extras.appendToStdout ? OPEN_ALWAYS : CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
        if (out == INVALID_HANDLE_VALUE) {
            throw std::runtime_error("cannot open " + extras.stdoutPath + " for the program");
        }
    }
    const HANDLE err = openInherited(errPath, true);
    STARTUPINFOW start{};
    start.cb = sizeof start;
    // Without this flag the three handles below would be ignored.
    start.dwFlags = STARTF_USESTDHANDLES;
    start.hStdInput = in;
    start.hStdOutput = out;
    start.hStdError = err;
    PROCESS_INFORMATION process{};
    // An empty `argv` throws here. The program is named separately from the command line, so it is
    // not worked out from the quoted text.
    const std::wstring program = widen(argv.at(0));
    // Under wine a start has failed once in CI for no reason of the program's, with the
    // machine busy: a start is tried a few times. A program that cannot start fails each time.
    BOOL started = FALSE;
    DWORD error = 0;
    for (int attempt = 0; attempt < 5 && !started; ++attempt) {
        if (attempt > 0) {
            ::Sleep(200);
        }
        std::wstring line = commandLine;  // CreateProcessW may write into it
        started = ::CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr,
                                   nullptr, &start, &process);
        // Read straight after the failed start, before another Windows call can replace the error
        // code.
        error = started ? 0 : ::GetLastError();
    }
    ::CloseHandle(in);
    ::CloseHandle(out);
    ::CloseHandle(err);
    // This process's copies of the three handles are closed by now, whether the start worked or
    // not; the program has its own.
    if (!started) {
        throw std::runtime_error("cannot start " + argv[0] + ": Windows error " +
                                 std::to_string(error));
    }
    if (extras.whileRunning) {
        // The process handle is still open, so the id cannot be given to another process during
        // the callback.
        extras.whileRunning(static_cast<int>(process.dwProcessId));
    }
    ::WaitForSingleObject(process.hProcess, INFINITE);
    DWORD code = 0;
    RunResult r;
    if (::GetExitCodeProcess(process.hProcess, &code)) {
        r.status = static_cast<int>(code);
    }
    ::CloseHandle(process.hThread);
    ::CloseHandle(process.hProcess);
    // Standard output is returned byte for byte, so line ends can be tested; a file named by the
    // caller is left for the caller to read.
    r.out = extras.stdoutPath.empty() ? readFile(outPath) : std::string();
    r.err = withLfEnds(readFile(errPath));
    return r;
}

std::string missingWords(bool folder) {
    wchar_t* words = nullptr;
    // The system allocates the text and stores its address in `words`, hence the cast. It is
    // copied into a string before LocalFree releases it.
    const DWORD length = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, folder ? ERROR_PATH_NOT_FOUND : ERROR_FILE_NOT_FOUND, 0,
        reinterpret_cast<wchar_t*>(&words), 0, nullptr);
    std::wstring text(words, length);
    ::LocalFree(words);
    // System messages end in a line break, which is not part of the words.
    while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' ')) {
        text.pop_back();
    }
    // The first call measures and the second fills. With the length given, no terminator is
    // counted, so the string has exactly the bytes of the text.
    const int n = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                        nullptr, 0, nullptr, nullptr);
    std::string utf8(static_cast<std::size_t>(n), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), utf8.data(), n,
                          nullptr, nullptr);
    return utf8;
}

}  // namespace testing_support
