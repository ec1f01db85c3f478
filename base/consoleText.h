// Text for a Windows console, which shows UTF-16 (WriteConsoleW) whatever its code page: the
// program writes UTF-8 bytes to std::cout and std::cerr, and where one of them is a console
// prepareProcess() puts this buffer behind it. Elsewhere (a pipe, a file) the bytes go out as
// they are.
#pragma once

#include <functional>
#include <streambuf>
#include <string>
#include <string_view>

namespace virudi {

// UTF-8 in, UTF-16 out, whole characters only: a character cut between two writes waits for
// the rest of it; a byte that cannot be part of UTF-8 becomes U+FFFD. The text is handed on
// at each new line and at each flush (std::cerr flushes after every output).
class WideConsoleBuffer final : public std::streambuf {
  public:
    using Sink = std::function<void(std::u16string_view)>;
    explicit WideConsoleBuffer(Sink sink) : sink_(std::move(sink)) {}
    WideConsoleBuffer(const WideConsoleBuffer&) = delete;
    WideConsoleBuffer& operator=(const WideConsoleBuffer&) = delete;
    ~WideConsoleBuffer() override;

  protected:
    int_type overflow(int_type c) override;
    std::streamsize xsputn(const char* s, std::streamsize n) override;
    int sync() override;

  private:
    void handOn(bool all);

    Sink sink_;
    std::string pending_;
    std::u16string wide_;
};

// The UTF-16 of `text`, with U+FFFD for each byte that is not part of a valid sequence.
std::u16string utf16FromUtf8(std::string_view text);

// Lines of bases as a console shows them (`-o -`, `-r -` on a console): each line, up to and
// with its LF, read as UTF-8 when it is valid UTF-8 and as Windows-1251 otherwise, the two
// encodings a base is in; the bytes themselves go unchanged to a pipe or a file.
std::u16string consoleLines(std::string_view lines);

}  // namespace virudi
