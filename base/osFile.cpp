// The parts of the OS layer that are the same on every system; the platform's calls are in
// osFilePosix.cpp and osFileWindows.cpp.
#include "osFile.h"

#include <utility>

namespace virudi {

namespace {
// Initialised before anything runs, so that a handler never meets it half made.
constinit StopRequest theProcessStop;
}  // namespace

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
