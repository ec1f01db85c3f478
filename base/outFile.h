// Writing a base: each line as its bytes plus CR LF, through one reused buffer, every write
// and the close checked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "osFile.h"

namespace virudi {

// After a failed write the file holds only whole lines: a partly written line is cut off
// again, and wholeLines() says how many there are. Every failure raises EInOutError naming
// the file.
class OutFile {
  public:
    // Written out a buffer at a time (see LineReader::kBlockSize for the size).
    static constexpr std::size_t kBufferSize = std::size_t{256} << 10;

    // Creates `path`, or empties it, unless it is `notThis` or another program holds it
    // (File::openWrite); then nothing in it changes. A file it creates gets the permission
    // bits `newFileMode` less the umask. With `emptyNow` false it is opened (and locked) but
    // left as it is until empty(), so that other outputs can be checked first; a file it
    // created is removed again by discard().
    explicit OutFile(const std::string& path, const std::optional<FileId>& notThis = {},
                     unsigned newFileMode = 0666, bool emptyNow = true);
    // Writes to an open file (standard output, say), from where it stands; a regular file is
    // cut back to whole lines after a failed write as one it creates is.
    explicit OutFile(File file);
    // Writes nowhere, counting the lines it is given (a dry run).
    struct Discarding {};
    explicit OutFile(Discarding);

    // Empties a file opened with `emptyNow` false.
    void empty();
    // Gives up a file not yet written: closed, and removed when this object created it.
    void discard() noexcept;
    const File& file() const noexcept { return file_; }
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

    const std::string& name() const noexcept { return file_.name(); }

    // Lines wholly written so far; after a failed write, the number of lines the file holds.
    std::uint64_t wholeLines() const noexcept { return linesWritten_; }

  private:
    void writeLong(std::string_view line);
    // Writes `size` bytes holding `lines` whole lines; on failure keeps only whole lines.
    void commit(const char* data, std::size_t size, std::uint64_t lines);
    void cutBackTo(std::uint64_t offset) noexcept;

    File file_;
    bool regular_ = false;  // a file that can be cut back
    bool created_ = false;  // made by this object
    bool named_ = false;    // opened by its path (not standard output, say): empty() empties it
    bool discarding_ = false;
    std::unique_ptr<char[]> buf_;
    std::size_t used_ = 0;
    std::uint64_t linesBuffered_ = 0;
    std::uint64_t linesWritten_ = 0;
    std::uint64_t offset_ = 0;  // bytes written to the file
};

}  // namespace virudi
