#include "readAhead.h"

namespace virudi {

void ReadAhead::release() {
    Pending& p = ring_[head_];
    aheadBytes_ -= p.line.size();
    if (p.line.capacity() > kAheadBytes) {  // a long line's room is not kept
        std::string().swap(p.line);
        std::string().swap(p.folded);
    }
    head_ = (head_ + 1) % kAhead;
    --waiting_;
    handedOut_ = false;
}

bool ReadAhead::next(Line& line) {
    if (handedOut_) {
        release();
    }
    while (more_ && waiting_ < kAhead && (waiting_ == 0 || aheadBytes_ < kAheadBytes)) {
        std::string_view text;
        try {
            if (const int signal = stopRequested()) {  // stop reading; finish what was read
                throw Interrupted(signal);
            }
            more_ = in_.next(text);
        } catch (...) {  // the lines read before it are handed out first
            readFailure_ = std::current_exception();
            more_ = false;
        }
        if (!more_) {
            break;
        }
        if (!decided_ && in_.encoding() != Encoding::automatic) {
            index_.useFold(foldFor(in_.encoding()));
            decided_ = true;
        }
        Pending& p = ring_[(head_ + waiting_) % kAhead];
        p.line.assign(text);
        p.key = index_.stage(lineKey(p.line), p.folded);
        index_.prefetch(p.key);
        aheadBytes_ += p.line.size();
        ++waiting_;
    }
    if (waiting_ == 0) {
        if (readFailure_) {
            std::rethrow_exception(readFailure_);
        }
        return false;
    }
    if (waiting_ > kMatchAhead) {
        index_.prefetchMatch(ring_[(head_ + kMatchAhead) % kAhead].key);
    }
    const Pending& p = ring_[head_];
    line = {p.line, p.key};
    handedOut_ = true;
    return true;
}

}  // namespace virudi
