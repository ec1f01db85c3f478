#include "ioError.h"

#include <cstring>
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

EInOutError::EInOutError(std::string_view action, std::string path, int code,
                         std::string_view reason)
    : std::runtime_error(describe(action, path, reason)), path_(std::move(path)), code_(code) {}

}  // namespace virudi
