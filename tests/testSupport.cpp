#include "testSupport.h"

#include <fcntl.h>
#include <grp.h>
#include <iconv.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <cwctype>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

namespace testing_support {

TempDir::TempDir() {
    std::string pattern = (fs::temp_directory_path() / "virudi-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ec;
    // Restore permissions a test may have taken away, then remove everything.
    for (auto it = fs::recursive_directory_iterator(path_, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
    fs::remove_all(path_, ec);
}

void writeFile(const std::string& path, std::string_view bytes) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!f) {
        throw std::runtime_error("cannot write " + path);
    }
}

std::string readFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    if (!f) {
        throw std::runtime_error("cannot read " + path);
    }
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

namespace {

// One Windows-1251 byte to its Unicode code point through iconv; 0 when unmapped.
std::uint32_t toUnicode(iconv_t cd, unsigned char byte) {
    char in[1] = {static_cast<char>(byte)};
    std::uint32_t out = 0;
    char* inp = in;
    std::size_t inLeft = 1;
    char* outp = reinterpret_cast<char*>(&out);
    std::size_t outLeft = sizeof out;
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    if (iconv(cd, &inp, &inLeft, &outp, &outLeft) == static_cast<std::size_t>(-1)) {
        return 0;
    }
    return out;
}

std::array<unsigned char, 256> buildIconvLower() {
    iconv_t cd = iconv_open("UTF-32LE", "CP1251");
    if (cd == reinterpret_cast<iconv_t>(-1)) {
        throw std::runtime_error("iconv has no CP1251");
    }
    const char* previous = std::setlocale(LC_CTYPE, nullptr);
    const std::string saved = previous ? previous : "C";
    if (std::setlocale(LC_CTYPE, "C.UTF-8") == nullptr) {
        throw std::runtime_error("no C.UTF-8 locale");
    }
    std::array<std::uint32_t, 256> code{};
    for (int b = 0; b < 256; ++b) {
        code[static_cast<std::size_t>(b)] = toUnicode(cd, static_cast<unsigned char>(b));
    }
    std::array<unsigned char, 256> lower{};
    for (int b = 0; b < 256; ++b) {
        lower[static_cast<std::size_t>(b)] = static_cast<unsigned char>(b);
        const std::uint32_t c = code[static_cast<std::size_t>(b)];
        if (c == 0) {
            continue;
        }
        const auto l = static_cast<std::uint32_t>(std::towlower(static_cast<wint_t>(c)));
        for (int t = 0; t < 256 && l != c; ++t) {
            if (code[static_cast<std::size_t>(t)] == l) {
                lower[static_cast<std::size_t>(b)] = static_cast<unsigned char>(t);
            }
        }
    }
    std::setlocale(LC_CTYPE, saved.c_str());
    iconv_close(cd);
    return lower;
}

// Whether `prefix` (1 to 3 bytes, cut short) can be completed into a valid UTF-8 sequence.
bool validUtf8Prefix(std::string_view prefix) {
    for (int second = 0x80; second <= 0xBF; ++second) {
        std::string whole(prefix);
        whole += static_cast<char>(second);
        while (whole.size() < 4) {
            whole += '\x80';
        }
        const auto* s = reinterpret_cast<const std::uint8_t*>(whole.data());
        std::int32_t i = 0;
        UChar32 c;
        U8_NEXT(s, i, static_cast<std::int32_t>(whole.size()), c);
        if (c >= 0 && static_cast<std::size_t>(i) > prefix.size()) {
            return true;
        }
    }
    return false;
}

std::string modelKey(std::string_view line) {
    std::string key;
    for (char c : line) {
        key.push_back(c);
        if (c == '|') {
            return key;
        }
    }
    return {};
}

bool modelSameKey(std::string_view a, std::string_view b, virudi::Encoding encoding) {
    if (encoding == virudi::Encoding::utf8) {
        return icuFold(a) == icuFold(b);
    }
    const auto& lower = iconvLowerTable();
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (lower[static_cast<unsigned char>(a[i])] != lower[static_cast<unsigned char>(b[i])]) {
            return false;
        }
    }
    return true;
}

}  // namespace

std::string icuFold(std::string_view key) {
    std::string out;
    const auto* s = reinterpret_cast<const std::uint8_t*>(key.data());
    const auto n = static_cast<std::int32_t>(key.size());
    for (std::int32_t i = 0; i < n;) {
        const std::int32_t start = i;
        UChar32 c;
        U8_NEXT(s, i, n, c);
        if (c < 0) {
            for (std::int32_t j = start; j < i; ++j) {
                out += '\xFF';
                out += static_cast<char>(s[j]);
            }
            continue;
        }
        UChar from[2];
        std::int32_t fromLength = 0;
        U16_APPEND_UNSAFE(from, fromLength, c);
        UChar to[8];
        UErrorCode error = U_ZERO_ERROR;
        const std::int32_t toLength =
            u_strFoldCase(to, 8, from, fromLength, U_FOLD_CASE_DEFAULT, &error);
        if (U_FAILURE(error)) {
            throw std::runtime_error("u_strFoldCase failed");
        }
        for (std::int32_t k = 0; k < toLength;) {
            UChar32 d;
            U16_NEXT(to, k, toLength, d);
            std::uint8_t bytes[4];
            std::int32_t length = 0;
            U8_APPEND_UNSAFE(bytes, length, d);
            out.append(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(length));
        }
    }
    return out;
}

virudi::Encoding modelEncoding(std::string_view bytes) {
    const std::string_view text = bytes.substr(0, bytes.find('\x1A'));
    if (text.starts_with("\xEF\xBB\xBF")) {
        return virudi::Encoding::utf8;
    }
    std::size_t first = 0;
    while (first < text.size() && static_cast<unsigned char>(text[first]) < 0x80) {
        ++first;
    }
    if (first == text.size()) {
        return virudi::Encoding::cp1251;
    }
    const std::string_view window = text.substr(first, 65536);
    const bool goesOn = text.size() > first + window.size();
    const auto* s = reinterpret_cast<const std::uint8_t*>(window.data());
    const auto n = static_cast<std::int32_t>(window.size());
    for (std::int32_t i = 0; i < n;) {
        const std::int32_t start = i;
        UChar32 c;
        U8_NEXT(s, i, n, c);
        if (c < 0) {
            const bool cutByTheWindow =
                goesOn && n - start < 4 && validUtf8Prefix(window.substr(start));
            return cutByTheWindow ? virudi::Encoding::utf8 : virudi::Encoding::cp1251;
        }
    }
    return virudi::Encoding::utf8;
}

const std::array<unsigned char, 256>& iconvLowerTable() {
    static const std::array<unsigned char, 256> table = buildIconvLower();
    return table;
}

std::vector<std::string> modelLines(std::string_view bytes) {
    std::vector<std::string> lines;
    std::string current;
    bool pending = false;  // bytes seen since the last line end
    for (char c : bytes) {
        if (c == 26) {
            break;
        }
        if (c == '\n') {
            lines.push_back(current);
            current.clear();
            pending = false;
        } else {
            if (c != '\r') {
                current.push_back(c);
            }
            pending = true;
        }
    }
    if (pending) {
        lines.push_back(current);
    }
    return lines;
}

ModelResult modelBuild(std::string_view input, virudi::Encoding encoding) {
    if (encoding == virudi::Encoding::automatic) {
        encoding = modelEncoding(input);
    }
    ModelResult r;
    const std::vector<std::string> lines = modelLines(input);
    r.output = (lines.empty() ? std::string() : lines[0]) + "\r\n";
    const bool markedUtf8 = encoding == virudi::Encoding::utf8 && !lines.empty() &&
                            lines[0].starts_with("\xEF\xBB\xBF");
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const std::string key = modelKey(lines[i]);
        bool found = false;
        bool firstWritten = true;
        for (const std::string& written : modelLines(r.output)) {
            // In UTF-8 the byte-order mark before the first line is not part of its key.
            const std::string_view text = firstWritten && markedUtf8
                                              ? std::string_view(written).substr(3)
                                              : std::string_view(written);
            firstWritten = false;
            if (modelSameKey(modelKey(text), key, encoding)) {
                found = true;
                break;
            }
        }
        if (found) {
            r.removed.push_back(lines[i]);
        } else {
            r.output += lines[i] + "\r\n";
            ++r.kept;
        }
        ++r.processed;
    }
    return r;
}

bool waitUntilHeldByAnother(const std::string& path) {
    for (int i = 0; i < 500; ++i) {
        const int fd = ::open(path.c_str(), O_RDONLY);
        const bool held = fd >= 0 && ::flock(fd, LOCK_SH | LOCK_NB) != 0;
        if (fd >= 0) {
            ::close(fd);
        }
        if (held) {
            return true;
        }
        ::usleep(10000);
    }
    return false;
}

RunResult run(const std::vector<std::string>& argv, const std::string& stdinPath,
              const std::vector<Limit>& limits, const RunExtras& extras) {
    TempDir dir;
    if (extras.withoutRoot) {  // nobody must be able to write the program's output there
        fs::permissions(dir.path(), fs::perms::all);
    }
    const std::string outPath = dir.file("stdout");
    const std::string errPath = dir.file("stderr");
    std::vector<char*> args;
    for (const std::string& a : argv) {
        args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);
    const std::string in = stdinPath.empty() ? "/dev/null" : stdinPath;
    const pid_t pid = ::fork();
    if (pid < 0) {
        throw std::runtime_error("fork failed");
    }
    if (pid == 0) {  // the child: only async-signal-safe calls from here
        const int fdIn = ::open(in.c_str(), O_RDONLY);
        const int fdOut = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int fdErr = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fdIn < 0 || fdOut < 0 || fdErr < 0 || ::dup2(fdIn, 0) < 0 || ::dup2(fdOut, 1) < 0 ||
            ::dup2(fdErr, 2) < 0) {
            ::_exit(126);
        }
        if (extras.withoutRoot && ::geteuid() == 0 &&
            (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)) {
            ::_exit(126);
        }
        for (const Limit& l : limits) {
            const struct rlimit r = {l.value, l.value};
            if (::setrlimit(l.resource, &r) != 0) {
                ::_exit(126);
            }
        }
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    if (extras.whileRunning) {
        extras.whileRunning(pid);
    }
    int status = 0;
    struct rusage usage {};
    while (::wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
    }
    RunResult r;
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.out = readFile(outPath);
    r.err = readFile(errPath);
    r.peakKb = usage.ru_maxrss;
    return r;
}

}  // namespace testing_support
