// Lines, keys and files of a base: one record per line, the key is the text up to and
// including the first '|', keys compare case-insensitively in the Windows-1251 code page.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace virudi {

// The one failure type of file operations: the OS error code and the file's path.
// what() reads like "cannot create 'x.out': Permission denied".
class EInOutError : public std::runtime_error {
  public:
    EInOutError(std::string_view action, std::string path, int code);
    // For a refusal that has no OS error of its own: `reason` replaces the OS text.
    EInOutError(std::string_view action, std::string path, int code, std::string_view reason);

    int code() const noexcept { return code_; }
    const std::string& path() const noexcept { return path_; }

  private:
    std::string path_;
    int code_;
};

// ---- keys ---------------------------------------------------------------------------------

// The key of a line: up to and including the first '|'; empty when the line has none.
inline std::string_view lineKey(std::string_view line) noexcept {
    const void* bar = line.empty() ? nullptr : std::memchr(line.data(), '|', line.size());
    if (bar == nullptr) {
        return {};
    }
    return line.substr(0,
                       static_cast<std::size_t>(static_cast<const char*>(bar) - line.data()) + 1);
}

// Windows-1251 byte -> its lower-case byte (every other byte maps to itself).
extern const std::array<unsigned char, 256> cp1251Lower;

inline unsigned char foldByte(char c) noexcept {
    return cp1251Lower[static_cast<unsigned char>(c)];
}

// Case-insensitive key equality over the whole length of both keys; a byte 0 is an ordinary
// byte here.
bool sameKey(std::string_view a, std::string_view b) noexcept;

// The output base of an input: the path with ".out" appended.
std::string outputBasePath(std::string_view inputPath);

// ---- reading ------------------------------------------------------------------------------

// Reads a base line by line:
//  - a line ends at LF or CR LF, the terminator is not part of it;
//  - any other CR is dropped from the line's text;
//  - Ctrl-Z (26) ends the text; nothing after it is read;
//  - the last line needs no terminator, and a final terminator adds no empty line;
//  - lines of any length; every other byte, 0 included, stays in the line.
class LineReader {
  public:
    static constexpr std::size_t kBlockSize = std::size_t{1} << 20;

    // Opens `path` for reading, with a shared lock (flock) that fails while another program
    // holds it for writing; raises EInOutError.
    explicit LineReader(std::string path);
    // Reads an already open descriptor (standard input); `name` appears in errors. The
    // descriptor is not closed. `blockSize` is how much one read asks for.
    LineReader(int fd, std::string name, std::size_t blockSize = kBlockSize);
    ~LineReader();
    LineReader(const LineReader&) = delete;
    LineReader& operator=(const LineReader&) = delete;

    // Next line into `line`, valid until the next call; false at the end of the text.
    bool next(std::string_view& line);
    // The next line, or the empty line at the end of the text.
    std::string_view readLine();
    // True at the end of the file or at a Ctrl-Z.
    bool atEnd();
    // Closes the file (if owned), raising EInOutError on failure.
    void close();

    int fd() const noexcept { return fd_; }
    const std::string& name() const noexcept { return name_; }

  private:
    bool fill();  // reads more bytes; false when there are none
    std::string_view finish(const char* begin, const char* end);

    std::string name_;
    int fd_ = -1;
    bool owned_ = false;
    bool ended_ = false;  // no more bytes will come (end of file or Ctrl-Z)
    std::unique_ptr<char[]> buf_;
    std::size_t cap_ = 0;
    std::size_t pos_ = 0;
    std::size_t end_ = 0;
    std::size_t scanned_ = 0;  // bytes from pos_ already known to hold no LF
    std::string scratch_;      // a line with stray CRs, without them
};

// ---- writing ------------------------------------------------------------------------------

// Identity of a file on disk, to tell when two paths name the same file.
struct FileId {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    friend bool operator==(const FileId&, const FileId&) = default;
};
// The identity of the file at `path`, or false when there is none.
bool fileIdOf(const std::string& path, FileId& id) noexcept;

// Writes lines, each as its bytes plus CR LF, through one large buffer. Every failure raises
// EInOutError naming the file.
class OutFile {
  public:
    static constexpr std::size_t kBufferSize = std::size_t{1} << 20;

    // Creates `path` (or empties it). `notThis`, when given, is a file that must not be the
    // one created: if `path` names the same file (a link to it, say), creation fails before
    // anything is truncated. The file is locked against other writers and readers that lock
    // (flock) while it is open; if one holds it, creation fails before truncating.
    explicit OutFile(std::string path, const FileId* notThis = nullptr);
    // Writes to an already open descriptor (standard output); not closed by close().
    OutFile(int fd, std::string name);
    ~OutFile();
    OutFile(const OutFile&) = delete;
    OutFile& operator=(const OutFile&) = delete;

    void writeLine(std::string_view line) {
        if (line.size() + 2 <= kBufferSize - used_) {
            char* p = buf_.get() + used_;
            if (!line.empty()) {  // an empty view may carry no pointer at all
                std::memcpy(p, line.data(), line.size());
            }
            p[line.size()] = '\r';
            p[line.size() + 1] = '\n';
            used_ += line.size() + 2;
            ++linesBuffered_;
            return;
        }
        writeLong(line);
    }
    // Writes out the buffer.
    void flush();
    // Flushes and closes, raising EInOutError on failure.
    void close();
    // After a failure elsewhere: writes out what it can and closes, raising nothing.
    void abandon() noexcept;

    const std::string& name() const noexcept { return name_; }

    // Lines wholly written so far. After a failed write a created file is cut back to the
    // end of its last whole line, so this is then the number of lines it holds.
    std::uint64_t wholeLines() const noexcept { return linesWritten_; }

  private:
    void writeLong(std::string_view line);
    // Writes `size` bytes holding `lines` whole lines; on failure keeps only whole lines.
    void commit(const char* data, std::size_t size, std::uint64_t lines);
    // Writes what it can; returns the bytes written, and the error (0 when none).
    std::size_t writeSome(const char* data, std::size_t size, int& error) noexcept;
    void cutBackTo(std::uint64_t offset) noexcept;

    std::string name_;
    int fd_ = -1;
    bool owned_ = false;
    bool regular_ = false;  // a file this object created, which can be cut back
    std::unique_ptr<char[]> buf_;
    std::size_t used_ = 0;
    std::uint64_t linesBuffered_ = 0;
    std::uint64_t linesWritten_ = 0;
    std::uint64_t offset_ = 0;  // bytes written to the file
};

}  // namespace virudi
