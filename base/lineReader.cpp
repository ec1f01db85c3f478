#include "lineReader.h"

#include <algorithm>
#include <cstring>
#include <utility>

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

std::string_view LineReader::peek(std::size_t size) {
    while (end_ - pos_ < size && fill()) {
    }
    return {buf_.get() + pos_, std::min(size, end_ - pos_)};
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
    } else if (const void* eot = std::memchr(fresh, 26, n)) {
        n = static_cast<std::size_t>(static_cast<const char*>(eot) - fresh);  // the text ends
        ended_ = true;
    }
    if (sniffer_ && !sniffer_->decided()) {
        sniffer_->feed(reinterpret_cast<const unsigned char*>(fresh), n);
        if (ended_) {
            sniffer_->finish();
        }
    }
    end_ += n;
    return n > 0;
}

std::string_view LineReader::finish(const char* begin, const char* end) {
    std::size_t n = static_cast<std::size_t>(end - begin);
    if (n > 0 && begin[n - 1] == '\r') {
        --n;
    }
    if (n == 0 || std::memchr(begin, '\r', n) == nullptr) {
        return {begin, n};
    }
    scratch_.clear();
    for (std::size_t i = 0; i < n; ++i) {
        if (begin[i] != '\r') {
            scratch_.push_back(begin[i]);
        }
    }
    return scratch_;
}

bool LineReader::next(std::string_view& line) {
    for (;;) {
        // A non-ASCII byte has come: the encoding must be known before its line goes out.
        while (sniffer_ && sniffer_->waiting() && fill()) {
        }
        const char* base = buf_.get();
        const std::size_t from = pos_ + scanned_;
        if (const void* lf = std::memchr(base + from, '\n', end_ - from)) {
            const char* b = base + pos_;
            const char* e = static_cast<const char*>(lf);
            pos_ = static_cast<std::size_t>(e - base) + 1;
            scanned_ = 0;
            line = finish(b, e);
            return true;
        }
        scanned_ = end_ - pos_;
        if (!fill()) {
            if (pos_ == end_) {
                line = {};
                return false;
            }
            base = buf_.get();
            const char* b = base + pos_;
            pos_ = end_;
            scanned_ = 0;
            line = finish(b, base + end_);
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

}  // namespace virudi
