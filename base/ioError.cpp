/*
 * Turns a failed file operation into an exception that carries its message, path and error code,
 * and words byte counts for messages.
 */
#include "ioError.h"

#include <cstdio>
#include <cstring>
#include <iterator>
#include <utility>

namespace virudi {

std::string EInOutError::describe(std::string_view action, std::string_view path,
                                  std::string_view reason) {
    std::string text = "cannot ";
    text.append(action);
    text.append(" '");
    text.append(path);
    text.append("': ");
    text.append(reason);
    return text;
}

EInOutError::EInOutError(std::string_view action, std::string path, int code)
    : EInOutError(action, std::move(path), code, std::strerror(code)) {}

// The base class is built before the members, so describe() reads the path while it is still
// whole; only then is it moved into path_.
EInOutError::EInOutError(std::string_view action, std::string path, int code,
                         std::string_view reason)
    : std::runtime_error(describe(action, path, reason)), path_(std::move(path)), code_(code) {}

std::string memoryText(std::uint64_t bytes) {
    static constexpr const char* kUnits[] = {"KiB", "MiB", "GiB", "TiB"};
    if (bytes < 1024) {
        return std::to_string(bytes) + " bytes";
    }
    double value = static_cast<double>(bytes) / 1024;
    std::size_t unit = 0;
    // 1,536 bytes come out as 1.5 KiB. The loop stops at TiB, so the largest count prints as
    // 16777216.0 TiB, which fits the buffer below.
    while (value >= 1024 && unit + 1 < std::size(kUnits)) {
        value /= 1024;
        ++unit;
    }
    char text[32];
    std::snprintf(text, sizeof text, "%.1f %s", value, kUnits[unit]);
    return text;
}

}  // namespace virudi
