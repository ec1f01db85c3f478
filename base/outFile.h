// Writing a base: each line as its bytes plus CR LF, through one reused buffer, every write
// and the close checked.
#pragma once

#include <array>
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

    // Empties a file opened with `emptyNow` false (once: later calls do nothing); a parked
    // file is opened again first, and refused when its path names another file by then.
    void empty();
    // Closes a file opened with `emptyNow` false, and checked, until empty() (a run of more
    // files than it may hold open at once); its lock goes with it.
    void park();
    // Whether it has been emptied, or was never to be (standard output, a dry run): a run
    // that never reaches an output leaves it as it was.
    bool reached() const noexcept { return reached_; }
    // Gives up a file not yet written: closed, and removed when this object created it.
    void discard() noexcept;
    const File& file() const noexcept { return file_; }
    // Whether this object made the file (it was not there before).
    bool created() const noexcept { return created_; }
    ~OutFile();
    OutFile(const OutFile&) = delete;
    OutFile& operator=(const OutFile&) = delete;

    void writeLine(std::string_view line) {
        if (line.size() + 2 <= kBufferSize - used_) {
            put(line);
            return;
        }
        writeLong(line);
    }

    // ---- lines with their place in the base ----
    // The build gives each line a tag, its place in the base (rising, the first line 0), so
    // that after a failed write the place where an output stops is known, and a second output
    // can be made to stop at the same place. Every line of a tagged file comes through the
    // tagged writeLine. A pair of outputs (the new base and the removed lines, with the --why
    // rows when asked for) is flushed together, each time one's buffer is full: no file of it
    // ever holds a line from further on in the base than another's buffer starts, so that after
    // a failure of any all are cut back to the lines before the first one lost, by what their
    // buffers still hold.
    static constexpr std::uint64_t kNoTag = ~std::uint64_t{0};
    void tagLines();
    // Pairs `a` and `b`, and `c` and `d` when given (the --why rows, a line for each removed
    // line; the counts, a line for each kept one), flushed together as a pair is; a file paired
    // before with others (the removed lines, with the output of the base before) leaves them,
    // and they must be flushed by then.
    static void pair(OutFile& a, OutFile& b, OutFile* c = nullptr, OutFile* d = nullptr);
    void writeLine(std::string_view line, std::uint64_t tag) {
        if (line.size() + 2 <= kBufferSize - used_) {
            tags_[linesBuffered_] = tag;
            put(line);
            return;
        }
        writeLongTagged(line, tag);
    }
    // Makes room for `bytes` in the buffer, flushing it (with its pair) when they do not fit:
    // the parts of one record (a removed line and its --why row) then go out in one flush.
    void makeRoom(std::size_t bytes) {
        if (bytes > kBufferSize - used_) {
            flush();
        }
    }
    // After a failed write: the tag of the first line that is not wholly in the file; kNoTag
    // while nothing has been lost.
    std::uint64_t firstLostTag() const noexcept { return firstLost_; }
    // Writes out the buffer.
    void flush();
    // Flushes and closes, raising EInOutError on failure.
    void close();
    // After a failure elsewhere: writes out what it can and closes, raising nothing.
    void abandon() noexcept;

    const std::string& name() const noexcept { return parked_ ? path_ : file_.name(); }

    // Lines wholly written so far; after a failed write, the number of lines the file holds.
    std::uint64_t wholeLines() const noexcept { return linesWritten_; }

  private:
    void put(std::string_view line) noexcept {
        char* p = buf_.get() + used_;
        if (!line.empty()) {  // an empty view may carry no pointer at all
            std::memcpy(p, line.data(), line.size());
        }
        p[line.size()] = '\r';
        p[line.size() + 1] = '\n';
        used_ += line.size() + 2;
        ++linesBuffered_;
    }
    void writeLong(std::string_view line);
    void writeLongTagged(std::string_view line, std::uint64_t tag);
    // A line longer than the buffer, straight to the file (the buffer written out before).
    void writeStraight(std::string_view line);
    void flushOwn();
    void flushPair();
    void leaveGroup() noexcept;
    // Keeps only the lines tagged below `tag`: writes out those buffered (best effort), cuts
    // back those of the flush since the pair's last one; raises nothing.
    void keepBefore(std::uint64_t tag) noexcept;
    // The bytes of the first `lines` lines of the buffer.
    std::size_t bytesOfLines(std::uint64_t lines) const noexcept;
    // Writes `size` bytes holding `lines` whole lines; on failure keeps only whole lines.
    void commit(const char* data, std::size_t size, std::uint64_t lines);
    void cutBackTo(std::uint64_t offset) noexcept;

    File file_;
    bool regular_ = false;  // a file that can be cut back
    bool created_ = false;  // made by this object
    bool named_ = false;    // opened by its path (not standard output, say): empty() empties it
    bool discarding_ = false;
    bool reached_ = false;  // emptied, or never to be
    // Parked: closed until empty() opens `path_` again, which must still be the file `id_`.
    bool parked_ = false;
    std::string path_;
    std::optional<FileId> id_;
    std::optional<FileId> notThis_;
    unsigned newFileMode_ = 0666;
    std::unique_ptr<char[]> buf_;
    std::size_t used_ = 0;
    std::uint64_t linesBuffered_ = 0;
    std::uint64_t linesWritten_ = 0;
    std::uint64_t offset_ = 0;  // bytes written to the file
    // Tagged lines: a tag for each buffered line; the others of its pair; the first lost.
    std::unique_ptr<std::uint64_t[]> tags_;
    static constexpr std::size_t kMostPartners = 3;
    std::array<OutFile*, kMostPartners> partners_{};  // the others flushed with it, or null
    std::uint64_t firstLost_ = kNoTag;
    bool settled_ = false;  // a pair that failed: all cut back, nothing more is written
    // The last flush, while the buffer still holds its bytes and tags (in a pair, until the
    // partner's flush has gone out too): where it began in the file, and what it wrote.
    struct Flushed {
        std::uint64_t offset = 0;
        std::uint64_t linesBefore = 0;
        std::uint64_t lines = 0;
        bool inBuffer = false;
    } flushed_;
};

}  // namespace virudi
