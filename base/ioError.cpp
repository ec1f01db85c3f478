#include "ioError.h"

#include <cstdio>
#include <cstring>
#include <iterator>
#include <utility>

#include "language.h"

namespace virudi {

namespace {

// What cannot be done to a file, in the words of the message around it.
std::string_view actionText(std::string_view action) {
    // TRANSLATORS: each of these is what "cannot %1 '%2': %3" says cannot be done to a file
    // or folder, in the form that message needs.
    if (action == "create")
        return msgIn("cannot", "create");
    if (action == "open")
        return msgIn("cannot", "open");
    if (action == "read")
        return msgIn("cannot", "read");
    if (action == "write")
        return msgIn("cannot", "write");
    if (action == "close")
        return msgIn("cannot", "close");
    if (action == "build")
        return msgIn("cannot", "build");
    if (action == "create a temporary file in")
        return msgIn("cannot", "create a temporary file in");
    if (action == "write a temporary file in")
        return msgIn("cannot", "write a temporary file in");
    if (action == "read a temporary file in")
        return msgIn("cannot", "read a temporary file in");
    if (action == "look for similar keys in")
        return msgIn("cannot", "look for similar keys in");
    if (action == "keep the last line of each key of") {
        return msgIn("cannot", "keep the last line of each key of");
    }
    if (action == "count the lines of each key of") {
        return msgIn("cannot", "count the lines of each key of");
    }
    return action;
}

}  // namespace

std::string EInOutError::describe(std::string_view action, std::string_view path,
                                  std::string_view reason) {
    // TRANSLATORS: %1 what cannot be done (one of the "cannot" words), %2 the file, %3 why.
    return fill(msg("cannot %1 '%2': %3"), {actionText(action), path, reason});
}

EInOutError::EInOutError(std::string_view action, std::string path, int code)
    : EInOutError(action, std::move(path), code, std::strerror(code)) {}

// The base class is built before the members, so describe() reads the path while it is still
// whole; only then is it moved into path_.
EInOutError::EInOutError(std::string_view action, std::string path, int code,
                         std::string_view reason)
    : std::runtime_error(describe(action, path, reason)), path_(std::move(path)), code_(code) {}

std::string memoryText(std::uint64_t bytes) {
    if (bytes < 1024) {
        return fill(msgN("%1 byte", "%1 bytes", bytes), {std::to_string(bytes)});
    }
    // TRANSLATORS: units of memory: 1024 bytes, 1024 of those, ...
    const char* const units[] = {msg("KiB"), msg("MiB"), msg("GiB"), msg("TiB")};
    double value = static_cast<double>(bytes) / 1024;
    std::size_t unit = 0;
    while (value >= 1024 && unit + 1 < std::size(units)) {
        value /= 1024;
        ++unit;
    }
    // TRANSLATORS: a size: %1 the number, %2 its unit ("1.5 GiB").
    return fill(msg("%1 %2"), {decimalText(value, 1), units[unit]});
}

}  // namespace virudi
