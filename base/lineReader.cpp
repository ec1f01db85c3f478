#include "lineReader.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <utility>

#include "keys.h"

#if defined(__SSE2__)
#include <emmintrin.h>  // part of every x86-64 CPU: no runtime check needed
#endif

namespace virudi {

LineReader::LineReader(const std::string& path) : LineReader(File::openRead(path)) {}

LineReader::LineReader(File file, std::size_t blockSize)
    : file_(std::move(file)),
      buf_(new char[blockSize > 0 ? blockSize : 1]),
      cap_(blockSize > 0 ? blockSize : 1) {}

void LineReader::readAs(Encoding encoding) {
    encoding_ = encoding;
    if (encoding == Encoding::automatic) {
        sniffer_.emplace();
    } else {
        sniffer_.reset();
    }
}

void LineReader::restartAt(std::uint64_t offset, Encoding encoding) {
    encoding_ = encoding;
    sniffer_.reset();
    file_.seek(offset);
    ended_ = false;
    fileEnded_ = false;
    afterText_ = 0;
    textRead_ = offset;
    ctrlZAt_.reset();  // met again where it was
    pos_ = 0;
    end_ = 0;
    scanned_ = 0;
    bar_ = kNone;
    cr_ = kNone;
    stopped_ = nullptr;
    key_ = {};
    lineStart_ = offset;
}

std::string_view LineReader::peek(std::size_t size) {
    while (end_ - pos_ < size && fill()) {
    }
    return {buf_.get() + pos_, std::min(size, end_ - pos_)};
}

std::string_view LineReader::peekBytes(std::size_t size) {
    try {
        while (end_ - pos_ < size && fill()) {
        }
    } catch (const Interrupted&) {
        // Stopped while waiting for more: what has come is judged, and its whole lines are
        // handed out before the stop is raised (by the next read, or at the end of the text).
        stopped_ = std::current_exception();
        return {buf_.get() + pos_, end_ - pos_};
    }
    // The text ended at a Ctrl-Z: the bytes after it are read on into the buffer's room.
    while (!fileEnded_ && end_ + afterText_ - pos_ < size) {
        const std::size_t held = end_ + afterText_;
        if (held == cap_) {
            std::unique_ptr<char[]> bigger(new char[cap_ * 2]);
            std::memcpy(bigger.get(), buf_.get(), held);
            buf_ = std::move(bigger);
            cap_ *= 2;
        }
        const std::size_t n = file_.read(buf_.get() + held, cap_ - held);
        fileEnded_ = n == 0;
        afterText_ += n;
    }
    return {buf_.get() + pos_, std::min(size, end_ + afterText_ - pos_)};
}

bool LineReader::fill() {
    if (ended_) {
        return false;
    }
    if (pos_ > 0) {
        std::memmove(buf_.get(), buf_.get() + pos_, end_ - pos_);
        end_ -= pos_;
        pos_ = 0;
    }
    if (end_ == cap_) {  // one line fills the whole buffer: make room for more of it
        const std::size_t cap = cap_ * 2;
        std::unique_ptr<char[]> bigger(new char[cap]);
        std::memcpy(bigger.get(), buf_.get(), end_);
        buf_ = std::move(bigger);
        cap_ = cap;
    }
    char* fresh = buf_.get() + end_;
    std::size_t n = file_.read(fresh, cap_ - end_);
    if (n == 0) {
        ended_ = true;
        fileEnded_ = true;
    } else if (const void* eot = std::memchr(fresh, 26, n)) {
        const std::size_t read = n;
        n = static_cast<std::size_t>(static_cast<const char*>(eot) - fresh);  // the text ends
        afterText_ = read - n;
        ended_ = true;
        ctrlZAt_ = textRead_ + n;
    }
    textRead_ += n;
    if (sniffer_ && !sniffer_->decided()) {
        sniffer_->feed(reinterpret_cast<const unsigned char*>(fresh), n);
        if (ended_) {
            sniffer_->finish();
        }
    }
    end_ += n;
    return n > 0;
}

std::size_t LineReader::scanLine(const char* line, std::size_t size, std::size_t at, char separator,
                                 std::size_t& bar, std::size_t& cr) noexcept {
    const auto note = [&](std::size_t& first, std::size_t offset) {
        if (first == kNone) {
            first = offset;
        }
    };
#if defined(__SSE2__)
    // Sixteen bytes at a time, one pass for LF, CR and the separator.
    const __m128i separators = _mm_set1_epi8(separator);
    for (; at + 16 <= size; at += 16) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(line + at));
        const auto lf =
            static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, _mm_set1_epi8('\n'))));
        auto crs = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, _mm_set1_epi8('\r'))));
        auto bars = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, separators)));
        if (lf != 0) {  // only what comes before the LF is the line's
            const unsigned before = (lf & (0u - lf)) - 1;
            crs &= before;
            bars &= before;
        }
        if (crs != 0) {
            note(cr, at + static_cast<std::size_t>(std::countr_zero(crs)));
        }
        if (bars != 0) {
            note(bar, at + static_cast<std::size_t>(std::countr_zero(bars)));
        }
        if (lf != 0) {
            return at + static_cast<std::size_t>(std::countr_zero(lf));
        }
    }
#endif
    for (; at < size; ++at) {
        const char c = line[at];
        if (c == '\n') {
            return at;
        }
        if (c == '\r') {
            note(cr, at);
        } else if (c == separator) {
            note(bar, at);
        }
    }
    return kNone;
}

std::size_t LineReader::scan() noexcept {
    const std::size_t size = end_ - pos_;
    const std::size_t lf = scanLine(buf_.get() + pos_, size, scanned_, separator_, bar_, cr_);
    if (lf == kNone) {
        scanned_ = size;
    }
    return lf;
}

std::string_view LineReader::cutLine(const char* begin, std::size_t length, std::size_t bar,
                                     std::size_t cr, char separator, std::string& scratch,
                                     std::string_view& key, bool& strays) {
    // A CR only at the very end (before the LF) is the terminator's.
    const bool onlyAtTheEnd = cr != kNone && cr + 1 == length;
    const std::size_t n = onlyAtTheEnd ? length - 1 : length;
    if (cr == kNone || onlyAtTheEnd) {
        key = bar == kNone ? std::string_view() : std::string_view(begin, bar + 1);
        return {begin, n};
    }
    strays = true;
    scratch.clear();
    for (std::size_t i = 0; i < n; ++i) {
        if (begin[i] != '\r') {
            scratch.push_back(begin[i]);
        }
    }
    key = lineKey(scratch, separator);
    return scratch;
}

std::string_view LineReader::finish(std::size_t length) {
    const char* const begin = buf_.get() + pos_;
    lineStart_ = textRead_ - (end_ - pos_);
    const std::size_t bar = bar_;
    const std::size_t cr = cr_;
    pos_ += length;
    scanned_ = 0;
    bar_ = kNone;
    cr_ = kNone;
    return cutLine(begin, length, bar, cr, separator_, scratch_, key_, strayCrs_);
}

void LineReader::waitForEncoding() {
    // A non-ASCII byte has come: the encoding must be known before its line goes out.
    while (sniffer_ && sniffer_->waiting()) {
        try {
            if (!fill()) {
                break;
            }
        } catch (const Interrupted&) {
            // Stopped while waiting for more text: what has come is decided on as at the
            // end of the text and handed out; the stop is raised after it.
            stopped_ = std::current_exception();
            ended_ = true;
            sniffer_->finish();
        }
    }
}

bool LineReader::next(std::string_view& line) {
    for (;;) {
        waitForEncoding();
        const std::size_t lf = scan();
        if (lf != kNone) {
            line = finish(lf);
            ++pos_;  // past the LF
            return true;
        }
        if (!fill()) {
            if (pos_ == end_) {
                line = {};
                key_ = {};
                if (stopped_) {
                    std::rethrow_exception(std::exchange(stopped_, nullptr));
                }
                return false;
            }
            line = finish(end_ - pos_);
            return true;
        }
    }
}

bool LineReader::nextLines(std::string_view& lines, std::size_t most) {
    for (;;) {
        waitForEncoding();
        const std::string_view held(buf_.get() + pos_, end_ - pos_);
        std::size_t lastLf = held.substr(0, most).rfind('\n');
        if (lastLf == std::string_view::npos && held.size() > most) {
            lastLf = held.find('\n', most);  // one line of more than `most` bytes
        }
        const bool ended = lastLf == std::string_view::npos && !fill();
        if (lastLf != std::string_view::npos || ended) {
            // The bytes may have moved: taken again from where the lines begin.
            const std::size_t size = lastLf != std::string_view::npos ? lastLf + 1 : end_ - pos_;
            if (size == 0) {
                lines = {};
                key_ = {};
                if (stopped_) {
                    std::rethrow_exception(std::exchange(stopped_, nullptr));
                }
                return false;
            }
            lineStart_ = textRead_ - (end_ - pos_);
            lines = std::string_view(buf_.get() + pos_, size);
            pos_ += size;
            scanned_ = 0;
            bar_ = kNone;
            cr_ = kNone;
            key_ = {};
            return true;
        }
    }
}

std::string_view LineReader::readLine() {
    std::string_view line;
    next(line);
    return line;
}

bool LineReader::atEnd() {
    if (pos_ < end_) {
        return false;
    }
    return !fill();
}

std::string lineOfBase(const std::string& path, std::uint64_t from, std::uint64_t fromLine,
                       std::uint64_t line) {
    File file = File::openRead(path);
    file.seek(from);
    LineReader in(std::move(file), std::size_t{64} << 10);
    std::string_view text;
    for (std::uint64_t at = fromLine; at <= line; ++at) {
        if (!in.next(text)) {
            return {};
        }
    }
    return std::string(text);
}

std::optional<Encoding> LineReader::encodingAhead(const StopRequest* stop) {
    if (!sniffer_) {
        return encoding_;
    }
    EncodingSniffer ahead = *sniffer_;  // goes on from what the reader has seen
    if (!ahead.decided()) {
        if (!file_.isRegular()) {
            return std::nullopt;
        }
        const std::unique_ptr<char[]> block(new char[kBlockSize]);
        // No Ctrl-Z met yet: the text read so far is every byte read so far.
        std::uint64_t at = textRead_;
        while (!ahead.decided()) {
            if (const int signal = stop != nullptr ? stop->requested() : 0) {
                throw Interrupted(signal);
            }
            const std::size_t n = file_.readAt(block.get(), kBlockSize, at);
            const void* z = std::memchr(block.get(), 26, n);  // the text ends at a Ctrl-Z
            const std::size_t text =
                z ? static_cast<std::size_t>(static_cast<const char*>(z) - block.get()) : n;
            ahead.feed(reinterpret_cast<const unsigned char*>(block.get()), text);
            at += n;
            if (n == 0 || z != nullptr) {
                ahead.finish();
            }
        }
    }
    const Encoding e = ahead.result();
    return e == Encoding::utf8 || ahead.sawNonAscii() ? e : Encoding::automatic;
}

bool LineReader::mixesEncodings() {
    const std::optional<std::uint64_t> size = file_.size();
    if (!file_.isRegular() || !size || *size == 0) {
        return false;
    }
    // A file no larger than the samples would be is read whole, in one piece: no line is lost
    // between two samples.
    const std::uint64_t whole = std::uint64_t{kMixedSamples} * mixedSampleBytes(*size);
    const std::size_t sampleBytes =
        *size <= whole ? static_cast<std::size_t>(*size) : mixedSampleBytes(*size);
    const std::unique_ptr<char[]> block(new char[sampleBytes]);
    const std::uint64_t step = *size <= whole ? *size : *size / kMixedSamples;
    MixedLines plain;
    for (std::uint64_t at = 0; at < *size; at += step) {
        const std::size_t n = file_.readAt(block.get(), sampleBytes, at);
        std::string_view sample(block.get(), n);
        const std::size_t z = sample.find('\x1A');  // the text ends at a Ctrl-Z
        const bool textEnds = z != std::string_view::npos;
        sample = sample.substr(0, z);
        // Whole lines only: a sample that does not begin the file begins after a line end.
        if (at > 0) {
            const std::size_t lf = sample.find('\n');
            sample.remove_prefix(lf == std::string_view::npos ? sample.size() : lf + 1);
        }
        if (!textEnds && at + n < *size) {
            sample = sample.substr(0, sample.rfind('\n') + 1);  // none: npos + 1 is 0
        }
        for (std::size_t from = 0; from < sample.size();) {
            const std::size_t lf = std::min(sample.find('\n', from), sample.size());
            plain.add(plainEncoding(sample.substr(from, lf - from)));
            from = lf + 1;
        }
        if (textEnds) {
            break;
        }
    }
    return virudi::mixesEncodings(plain);
}

}  // namespace virudi
