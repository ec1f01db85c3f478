// The parts of the OS layer that are the same on every system; the platform's calls are in
// osFilePosix.cpp and osFileWindows.cpp.
#include "osFile.h"

#include <csignal>
#include <string>
#include <utility>

#include "language.h"

namespace virudi {

namespace {
// Initialised before anything runs, so that a handler never meets it half made.
constinit StopRequest theProcessStop;

// What stopped a run, in the words its messages begin with.
std::string stopWords(int signal) {
    switch (signal) {
        case SIGINT:
            return msg("interrupted (Ctrl-C)");
        case SIGTERM:
            return msg("stopped by a request to end (SIGTERM)");
#ifdef SIGBREAK
        case SIGBREAK:
            return msg("interrupted (Ctrl-Break)");
#endif
#ifdef SIGHUP
        case SIGHUP:
            return msg("stopped: its terminal was closed (SIGHUP)");
#endif
#ifdef SIGPIPE
        case SIGPIPE:
            return msg("stopped: the reader of standard output went away (SIGPIPE)");
#endif
        default:
            return fill(msg("stopped by signal %1"), {std::to_string(signal)});
    }
}

}  // namespace

Interrupted::Interrupted(int signal) : std::runtime_error(stopWords(signal)), signal_(signal) {}

StopRequest& processStop() noexcept {
    return theProcessStop;
}

std::optional<FileId> fileIdOf(const std::string& path) noexcept {
    const auto stamp = fileStampOf(path);
    return stamp ? std::optional(stamp->id) : std::nullopt;
}

File File::borrow(NativeFile handle, std::string name) {
    return File(handle, std::move(name), false);
}

}  // namespace virudi
