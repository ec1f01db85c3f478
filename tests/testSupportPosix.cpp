// The tests' POSIX side: the Windows-1251 reference from iconv, pipes, locks seen from
// outside, and running a program with its outputs collected.
#include <fcntl.h>
#include <grp.h>
#include <iconv.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cstring>

#include <algorithm>
#include <cerrno>
#include <clocale>
#include <csignal>
#include <cstdlib>
#include <cwctype>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "testSupport.h"

namespace testing_support {

namespace {

// One Windows-1251 byte to its Unicode code point through iconv; 0 when unmapped.
std::uint32_t toUnicode(iconv_t cd, unsigned char byte) {
    char in[1] = {static_cast<char>(byte)};
    // iconv writes the four bytes straight into this integer. UTF-32LE puts the lowest byte first,
    // as a little-endian host does, and its explicit byte order means no mark comes before the
    // character.
    std::uint32_t out = 0;
    char* inp = in;
    std::size_t inLeft = 1;
    char* outp = reinterpret_cast<char*>(&out);
    std::size_t outLeft = sizeof out;
    // Resets the descriptor, which the table builder uses for 256 bytes in turn, so nothing left
    // by one conversion affects the next.
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    if (iconv(cd, &inp, &inLeft, &outp, &outLeft) == static_cast<std::size_t>(-1)) {
        // NUL converts to zero as well, so a caller that must tell the two apart has to look at
        // the byte.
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
    // Copied, because the next setlocale call may overwrite the string it returned.
    const std::string saved = previous ? previous : "C";
    // towlower follows LC_CTYPE, and the plain C locale need not know Cyrillic. The setting
    // belongs to the whole process, so it is put back once the table is done.
    if (std::setlocale(LC_CTYPE, "C.UTF-8") == nullptr) {
        throw std::runtime_error("no C.UTF-8 locale");
    }
    // All code points are gathered first, because the second loop searches this table backwards,
    // from a lower-case character to its byte.
    std::array<std::uint32_t, 256> code{};
    for (int b = 0; b < 256; ++b) {
        code[static_cast<std::size_t>(b)] = toUnicode(cd, static_cast<unsigned char>(b));
    }
    std::array<unsigned char, 256> lower{};
    for (int b = 0; b < 256; ++b) {
        // Each byte starts as its own lower case. That stands for unmapped bytes and for
        // characters whose lower case has no byte in the code page.
        lower[static_cast<std::size_t>(b)] = static_cast<unsigned char>(b);
        const std::uint32_t c = code[static_cast<std::size_t>(b)];
        if (c == 0) {
            continue;
        }
        const auto l = static_cast<std::uint32_t>(std::towlower(static_cast<wint_t>(c)));
        // For C0 (А, U+0410) towlower gives U+0430, which is found at E0. A character that does
        // not change skips the search.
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

}  // namespace

const std::array<unsigned char, 256>& referenceCp1251Lower() {
    // Built on the first call and shared afterwards, so the locale is switched once and not on
    // every lookup.
    static const std::array<unsigned char, 256> table = buildIconvLower();
    return table;
}

// Returns 0 for an undefined byte and for NUL alike. Each call opens and closes its own
// descriptor, so no state is shared between calls.
std::uint32_t referenceCp1251Character(unsigned char byte) {
    iconv_t cd = iconv_open("UTF-32LE", "CP1251");
    if (cd == reinterpret_cast<iconv_t>(-1)) {
        throw std::runtime_error("iconv has no CP1251");
    }
    const std::uint32_t c = toUnicode(cd, byte);
    iconv_close(cd);
    return c;
}

TestPipe::TestPipe() {
    int fds[2];
    if (::pipe(fds) != 0) {
        throw std::runtime_error("pipe failed");
    }
    read_ = fds[0];
    write_ = fds[1];
}

TestPipe::~TestPipe() {
    // Goes through the flag, so a test that has already closed the writing end does not have its
    // descriptor number closed a second time.
    closeWriting();
    ::close(read_);
}

virudi::File TestPipe::reader() const {
    // The pipe keeps ownership and closes the descriptor in its destructor, so the returned file
    // must not be used after the pipe is gone.
    return virudi::File::borrow(read_, "pipe");
}

bool TestPipe::write(std::string_view bytes) {
    while (!bytes.empty()) {
        // A pipe may take only part of the bytes, so the rest is offered again. The call can block
        // while the pipe is full, which means something must be reading if much is written.
        const ssize_t n = ::write(write_, bytes.data(), bytes.size());
        if (n <= 0) {
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

void TestPipe::closeWriting() {
    // Closing this end is what lets the reader see the end of input once the pipe is drained; the
    // flag makes repeated calls harmless.
    if (writeOpen_) {
        ::close(write_);
        writeOpen_ = false;
    }
}

bool waitUntilHeldByAnother(const std::string& path) {
    // Up to 500 tries 10 ms apart, about five seconds. A file that does not exist yet counts as
    // not held and is tried again.
    for (int i = 0; i < 500; ++i) {
        const int fd = ::open(path.c_str(), O_RDONLY);
        // A shared lock is refused while someone holds an exclusive one. If it is granted instead,
        // closing the descriptor gives it up at once.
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
    const std::string outPath = extras.stdoutPath.empty() ? dir.file("stdout") : extras.stdoutPath;
    // Appending keeps what the file holds; otherwise it starts empty.
    const int outFlags = O_WRONLY | O_CREAT | (extras.appendToStdout ? O_APPEND : O_TRUNC);
    const std::string errPath = extras.stderrPath.empty() ? dir.file("stderr") : extras.stderrPath;
    // Run through peakMemory, so that the peak is the program's own, unless the caller needs
    // the program's own process id (to send it a signal, say).
    const std::string peakPath = dir.file("peak");
    // These pointers refer to the strings of `argv` and to `peakPath`, which must stay unchanged
    // until execve. The lists are built before the fork because the child may not allocate memory.
    std::vector<char*> args;
#ifdef VIRUDI_PEAK_MEMORY
    const bool throughHelper = !extras.whileRunning;
    if (throughHelper) {
        // The helper's own arguments come first: its path, the file for the peak, then the
        // program's whole command.
        args.push_back(const_cast<char*>(VIRUDI_PEAK_MEMORY));
        args.push_back(const_cast<char*>(peakPath.c_str()));
    }
#else
    const bool throughHelper = false;  // a build without the helper (the fuzz targets')
#endif
    for (const std::string& a : argv) {
        args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);
    const std::string in = stdinPath.empty() ? "/dev/null" : stdinPath;
    // Its environment: this process's, but for the names given.
    std::vector<char*> env;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string_view entry(*e);
        const auto given = [&](const std::string& set) {
            // Names are compared with their equals sign, so setting PATH= replaces PATH but leaves
            // PATHEXT alone.
            return entry.substr(0, entry.find('=') + 1) == set.substr(0, set.find('=') + 1);
        };
        if (std::none_of(extras.environment.begin(), extras.environment.end(), given)) {
            env.push_back(*e);
        }
    }
    for (const std::string& set : extras.environment) {
        env.push_back(const_cast<char*>(set.c_str()));
    }
    env.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) {
        throw std::runtime_error("fork failed");
    }
    if (pid == 0) {  // the child: only async-signal-safe calls from here
        const int fdIn = ::open(in.c_str(), O_RDONLY);
        ::umask(static_cast<mode_t>(extras.umask));
        // Opened after the umask is set, so the caller's mask applies to a newly created file, and
        // before root is given up, so the descriptors stay usable afterwards.
        const int fdOut = ::open(outPath.c_str(), outFlags, 0600);
        const int fdErr = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // Status 126 marks a failed preparation and 127 a failed execve, which keeps both apart
        // from an ordinary success.
        if (fdIn < 0 || fdOut < 0 || fdErr < 0 || ::dup2(fdIn, 0) < 0 || ::dup2(fdOut, 1) < 0 ||
            ::dup2(fdErr, 2) < 0) {
            ::_exit(126);
        }
        if (extras.closedStdout) {
            ::close(1);
        }
        // Groups go first, then the group id, then the user id; once the user id has changed, the
        // process may no longer change the others. Without root there is nothing to give up.
        if (extras.withoutRoot && ::geteuid() == 0 &&
            (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)) {
            ::_exit(126);
        }
        // Applied last, so they do not hinder the opening of files above. Soft and hard values are
        // both set, so an unprivileged program cannot raise them again.
        for (const Limit& l : limits) {
            const struct rlimit r = {l.value, l.value};
            if (::setrlimit(l.resource, &r) != 0) {
                ::_exit(126);
            }
        }
        ::execve(args[0], args.data(), env.data());
        ::_exit(127);
    }
    // The child has not been waited for yet, so its process id cannot pass to another process
    // while the callback uses it.
    if (extras.whileRunning) {
        extras.whileRunning(pid);
    }
    int status = 0;
    struct rusage usage {};
    // A signal to the test process can interrupt the wait, which is then simply resumed. wait4
    // also reports this child's own resource use.
    while (::wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
    }
    RunResult r;
    // A program ended by a signal has no exit status and is reported as -1.
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.out = extras.stdoutPath.empty() ? readFile(outPath) : std::string();
    r.err = extras.stderrPath.empty() ? readFile(errPath) : std::string();
    r.peakKb = usage.ru_maxrss;
    // The helper's figure replaces the one from wait4 when it can be read; otherwise the latter
    // stands.
    if (long kb = 0; throughHelper && (std::ifstream(peakPath) >> kb)) {
        r.peakKb = kb;
    }
    return r;
}

// Waits (up to 20 s) until the program `pid` has its signal handlers in place and has read
// everything written to `feed`, its pipe, and sleeps waiting for more: a signal sent then
// meets a program blocked in a read with every line sent before it in hand.
void waitUntilWaitingForInput(int feed, int pid) {
    const auto ready = [&] {
        int unread = -1;
        // Asked on the writing end, this gives the bytes still lying in the pipe; zero means the
        // program has taken them all.
        if (::ioctl(feed, FIONREAD, &unread) != 0 || unread != 0) {
            return false;
        }
        const std::string status = readFile("/proc/" + std::to_string(pid) + "/status");
        const std::size_t caught = status.find("SigCgt:");
        // The mask is hexadecimal with bit n-1 for signal n. SIGINT is 2, so a mask ending in 2
        // has its handler in place.
        if (caught == std::string::npos ||
            (std::stoull(status.substr(caught + 7), nullptr, 16) & (1ull << (SIGINT - 1))) == 0) {
            return false;
        }
        // Every thread of it asleep: the one reading waits for more, and none is still busy
        // with what was read before.
        std::error_code error;
        for (const auto& task :
             std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
            const std::string stat = readFile(task.path().string() + "/stat");
            // The command name stands in brackets and may itself contain spaces or brackets, so
            // the state is looked for after the last one.
            const std::size_t name = stat.rfind(')');
            if (name == std::string::npos || stat.compare(name + 1, 3, " S ") != 0) {
                return false;
            }
        }
        // If the folder cannot be listed, say because the program has ended, the loop has nothing
        // to check, and without this test that would pass for ready.
        return !error;
    };
    for (int wait = 0; wait < 2000 && !ready(); ++wait) {
        ::usleep(10000);
    }
}

// With SIGXFSZ ignored, a write beyond the limit fails with an error instead of killing the test
// process. The signal stays ignored afterwards.
void withFileSizeLimit(std::uint64_t bytes, const std::function<void()>& work) {
    ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit saved {};
    if (::getrlimit(RLIMIT_FSIZE, &saved) != 0) {
        throw std::runtime_error("cannot read the file-size limit");
    }
    struct rlimit small = saved;
    // Lowering just the soft limit leaves the hard one in place, so the old value can be restored
    // without privileges.
    small.rlim_cur = static_cast<rlim_t>(bytes);
    if (::setrlimit(RLIMIT_FSIZE, &small) != 0) {
        throw std::runtime_error("cannot set the file-size limit");
    }
    // Restores the limit when `work` throws as well. It refers to `saved`, which is declared
    // earlier and so outlives it.
    struct PutBack {
        const struct rlimit& limit;
        ~PutBack() { ::setrlimit(RLIMIT_FSIZE, &limit); }
    } putBack{saved};
    work();
}

FullDeviceTurn::FullDeviceTurn()
    : handle_(::open("/tmp/virudi-tests-dev-full.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0666)) {
    // Blocks until the current holder lets go. Close-on-exec keeps started programs from
    // inheriting the descriptor and holding the lock longer than this object does.
    if (handle_ < 0 || ::flock(handle_, LOCK_EX) != 0) {
        throw std::runtime_error("cannot take the turn at /dev/full");
    }
}

FullDeviceTurn::~FullDeviceTurn() {
    ::close(handle_);
}

std::string missingWords(bool /*folder*/) {
    // POSIX has one error for a missing file and a missing folder, so the argument makes no
    // difference here.
    return std::strerror(ENOENT);
}

}  // namespace testing_support
