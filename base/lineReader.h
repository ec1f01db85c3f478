// Reading a base line by line, through one reused buffer.
#pragma once

#include <algorithm>
#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "cpu.h"
#include "encoding.h"
#include "osFile.h"

namespace virudi {

// The line rules, stated once:
//  - a line ends at LF or CR LF, the terminator is not part of it;
//  - any other CR is dropped from the line's text;
//  - Ctrl-Z (26) ends the text; nothing after it is read;
//  - the last line needs no terminator, and a final terminator adds no empty line;
//  - lines of any length; every other byte, 0 included, stays in the line.
// A reader has cache lines of its own: a second thread may read with it while the caller's
// thread writes what lies beside it.
class alignas(cpu::kCacheLine) LineReader {
  public:
    // Read a block at a time. Each new 4 KiB of a buffer costs a page fault the first time it
    // is written, and larger blocks save only system calls that cost less (docs/performance.md,
    // "Changes, one by one": this size and the output buffer's, against 1 MiB).
    static constexpr std::size_t kBlockSize = std::size_t{256} << 10;

    // Opens `path` for reading (File::openRead); raises EInOutError.
    explicit LineReader(const std::string& path);
    // Reads an open file; `blockSize` is how much one read asks for.
    explicit LineReader(File file, std::size_t blockSize = kBlockSize);
    LineReader(const LineReader&) = delete;
    LineReader& operator=(const LineReader&) = delete;

    // Next line into `line`, valid until the next call; false at the end of the text.
    bool next(std::string_view& line);
    // The whole lines after those handed out, as many as have been read and fit in `most`
    // bytes (at least one), as they are in the file, each with its terminator, the text's
    // last one perhaps without: valid until the next call, lineStart() where they begin;
    // false at the end of the text.
    // Given once the encoding of the text up to their end is known, as next() gives a line.
    // splitLines() cuts them into lines; next() may go on after them.
    bool nextLines(std::string_view& lines, std::size_t most);
    // The lines of `lines` (from nextLines()), by the line rules, with keys ending at
    // `separator`: f(offset, text, key) for each, `offset` where it begins in `lines`; a
    // line with a CR to drop is made in `scratch`, valid until the next line. True when some
    // line had such a CR (strayCrs()).
    template <class F>
    static bool splitLines(std::string_view lines, char separator, std::string& scratch, F&& f);
    // Some line split from nextLines() had a CR that was dropped (strayCrs()).
    void noteStrayCrs() noexcept { strayCrs_ = true; }
    // The key of the line last handed out by next(), which is lineKey() of it, found in the
    // same pass over the bytes as the line's end; valid as long as the line is.
    std::string_view key() const noexcept { return key_; }
    // Keys end at `separator` (isKeySeparator) from the next line on, not at '|'.
    void keysEndAt(char separator) noexcept { separator_ = separator; }
    char separator() const noexcept { return separator_; }
    // Where in the file the line last handed out by next() begins, in bytes.
    std::uint64_t lineStart() const noexcept { return lineStart_; }
    // The next line, or the empty line at the end of the text.
    std::string_view readLine();
    // True at the end of the file or at a Ctrl-Z.
    bool atEnd();
    // Closes the file (if owned), raising EInOutError on failure.
    void close() { file_.close(); }
    // Reads again from byte `offset` of a regular file, where a line begins (lineStart() of a
    // line handed out before), as a text of `encoding`: what reading it to its end decided
    // (Encoding::automatic for one that is all ASCII). The lines after come as they came the
    // first time. Raises EInOutError.
    void restartAt(std::uint64_t offset, Encoding encoding);

    // The text's encoding, to be told apart by the rule of `auto` (Encoding::automatic) or
    // as given. Call before anything is read. With `auto`, a line is handed out only once the
    // encoding of the text up to its end is known.
    void readAs(Encoding encoding);
    // The encoding; Encoding::automatic while `auto` has not decided, which means that every
    // line handed out so far is ASCII.
    Encoding encoding() const noexcept { return sniffer_ ? sniffer_->result() : encoding_; }
    // What `auto` will decide for this text, found now by reading on ahead of the reader
    // (through the same open file, without moving it), from where the reader's own reading
    // has got to, up to the decision: Encoding::automatic for a text with no byte >= 0x80,
    // which reads alike either way (the whole text is read ahead then); nothing when that
    // cannot be known before the lines are read (a pipe not decided by what came so far).
    // Raises Interrupted between blocks once `stop` is requested. For a reader that began at
    // the file's start.
    std::optional<Encoding> encodingAhead(const StopRequest* stop = nullptr);
    // Whether the text mixes encodings (virudi::mixesEncodings), judged by the whole lines of
    // kMixedSamples samples spread over a regular file, each of mixedSampleBytes(its size),
    // or by every line when it is no larger; read through the open file without moving it.
    // A pipe is not judged: false. For a reader that began at the file's start, under `auto`.
    bool mixesEncodings();
    static constexpr std::size_t kMixedSamples = 32;
    // A sample's bytes: a 1,024th of the file shared out (so that judging costs a small part
    // of reading it), from 4 KiB (a few dozen lines each) to 32 KiB.
    static constexpr std::size_t mixedSampleBytes(std::uint64_t size) noexcept {
        return static_cast<std::size_t>(std::clamp<std::uint64_t>(
            size / 1024 / kMixedSamples, std::uint64_t{4} << 10, std::uint64_t{32} << 10));
    }
    // From now on, each line is read in its own encoding (lineEncoding): its key folds by
    // mixedFold(), whatever encoding() says; kept through restartAt().
    void readMixed() noexcept { mixed_ = true; }
    bool mixed() const noexcept { return mixed_; }
    // The first `size` bytes of what is left to read (fewer when the text ends sooner).
    std::string_view peek(std::size_t size);
    // Before anything is handed out: the file's first `size` bytes as they are, past a
    // Ctrl-Z too (those bytes are never text), fewer when the file ends sooner.
    std::string_view peekBytes(std::size_t size);

    // True once a request to stop has cut short a wait for more bytes (peekBytes, or `auto`'s
    // decision): the lines already read are still to be handed out, then next() raises it.
    bool stopping() const noexcept { return stopped_ != nullptr; }

    // Where a Ctrl-Z ended the text: the number of bytes of text before it; nothing while no
    // Ctrl-Z has been met.
    std::optional<std::uint64_t> ctrlZAt() const noexcept { return ctrlZAt_; }
    // Whether some line held a CR that was not its end's, and was left out of it.
    bool strayCrs() const noexcept { return strayCrs_; }

    const File& file() const noexcept { return file_; }
    const std::string& name() const noexcept { return file_.name(); }

  private:
    static constexpr std::size_t kNone = ~std::size_t{0};
    // Looks on from `at` in `line` for the LF that ends it, noting in `bar` and `cr` the first
    // separator and the first CR on the way (unless noted before); the LF's offset, or kNone.
    static std::size_t scanLine(const char* line, std::size_t size, std::size_t at, char separator,
                                std::size_t& bar, std::size_t& cr) noexcept;
    // The line at `begin` of `length` bytes (its LF not counted) whose first separator and
    // first CR are at `bar` and `cr`, and its key: the line as it is, or without its CRs in
    // `scratch` (then `strays` is set).
    static std::string_view cutLine(const char* begin, std::size_t length, std::size_t bar,
                                    std::size_t cr, char separator, std::string& scratch,
                                    std::string_view& key, bool& strays);
    // Reads on while `auto` waits to decide what came (a stop meanwhile is held, and raised
    // once what came is handed out).
    void waitForEncoding();
    bool fill();  // reads more bytes; false when there are none
    // Looks on from pos_ + scanned_ for the LF that ends the line, noting the first separator and
    // the first CR on the way; the LF's offset from pos_, or kNone when there is none yet.
    std::size_t scan() noexcept;
    // The line from pos_ of `length` bytes (its LF not counted), with its key.
    std::string_view finish(std::size_t length);

    File file_;
    Encoding encoding_ = Encoding::cp1251;
    std::optional<EncodingSniffer> sniffer_;  // while `auto` decides
    bool mixed_ = false;                      // readMixed()
    bool ended_ = false;                      // no more bytes will come (end of file or Ctrl-Z)
    bool fileEnded_ = false;                  // the file itself has ended
    std::size_t afterText_ = 0;               // bytes read past a Ctrl-Z, in the buffer from end_
    std::uint64_t textRead_ = 0;              // bytes of text read from the file so far
    std::optional<std::uint64_t> ctrlZAt_;
    std::unique_ptr<char[]> buf_;
    std::size_t cap_ = 0;
    std::size_t pos_ = 0;
    std::size_t end_ = 0;
    std::size_t scanned_ = 0;  // bytes from pos_ already known to hold no LF
    std::size_t bar_ = kNone;  // offset from pos_ of the first separator in those bytes
    char separator_ = kDefaultSeparator;
    std::size_t cr_ = kNone;  // offset from pos_ of the first CR in those bytes
    std::string scratch_;     // a line with stray CRs, without them
    bool strayCrs_ = false;   // some line had one
    // A request to stop that came while `auto` was deciding: raised once the lines read
    // before it have been handed out.
    std::exception_ptr stopped_;
    std::string_view key_;
    std::uint64_t lineStart_ = 0;
};

template <class F>
bool LineReader::splitLines(std::string_view lines, char separator, std::string& scratch, F&& f) {
    bool strays = false;
    for (std::size_t at = 0; at < lines.size();) {
        std::size_t bar = kNone;
        std::size_t cr = kNone;
        const std::size_t size = lines.size() - at;
        const std::size_t lf = scanLine(lines.data() + at, size, 0, separator, bar, cr);
        const std::size_t length = lf == kNone ? size : lf;
        std::string_view key;
        const std::string_view text =
            cutLine(lines.data() + at, length, bar, cr, separator, scratch, key, strays);
        f(at, text, key);
        at += length + 1;
    }
    return strays;
}

// Line `line` (from 1) of the base at `path`, found by reading on from byte `from`, where
// line `fromLine` begins; empty when the base is shorter. Raises EInOutError.
std::string lineOfBase(const std::string& path, std::uint64_t from, std::uint64_t fromLine,
                       std::uint64_t line);

}  // namespace virudi
