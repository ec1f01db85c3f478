// The one failure type of file operations.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace virudi {

// A file operation that failed: the OS error code and the file's path. what() reads like
// "cannot create 'x.out': Permission denied".
class EInOutError : public std::runtime_error {
  public:
    EInOutError(std::string_view action, std::string path, int code);
    // For a refusal that has no OS error text of its own: `reason` replaces it.
    EInOutError(std::string_view action, std::string path, int code, std::string_view reason);

    int code() const noexcept { return code_; }
    const std::string& path() const noexcept { return path_; }

    // "cannot ACTION 'PATH': REASON", the one spelling of every file message.
    static std::string describe(std::string_view action, std::string_view path,
                                std::string_view reason);

  private:
    std::string path_;
    int code_;
};

// A size in bytes for people, as messages name one: "1.0 GiB", "512.0 MiB", "900 bytes".
std::string memoryText(std::uint64_t bytes);

}  // namespace virudi
