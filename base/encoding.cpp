#include "encoding.h"

#include <cstring>

#include "utf8.h"

namespace virudi {

std::optional<Encoding> encodingNamed(std::string_view name) {
    std::string lower(name);
    for (char& c : lower) {
        c = static_cast<char>(foldByte(c));
    }
    if (lower == "auto") {
        return Encoding::automatic;
    }
    if (lower == "cp1251" || lower == "windows-1251") {
        return Encoding::cp1251;
    }
    if (lower == "utf-8" || lower == "utf8") {
        return Encoding::utf8;
    }
    return std::nullopt;
}

const char* encodingName(Encoding encoding) noexcept {
    switch (encoding) {
        case Encoding::cp1251:
            return "Windows-1251";
        case Encoding::utf8:
            return "UTF-8";
        case Encoding::automatic:
            break;
    }
    return "auto";
}

const KeyFold& foldFor(Encoding encoding) noexcept {
    return encoding == Encoding::utf8 ? utf8Fold() : cp1251Fold();
}

namespace {

// Whether `text` shows the pattern of UTF-16 with the low byte of each unit at `low` (0 for
// little-endian, 1 for big-endian): a '|' or LF with a NUL as its unit's other byte (after a
// mark, a NUL there is enough: a one-line text needs neither), no '|' or LF beside a non-NUL
// there, and NULs in the other byte's place at least eight times as often as in the low
// byte's.
bool looksUtf16(std::string_view text, std::size_t low, bool marked = false) noexcept {
    const std::size_t high = 1 - low;
    std::size_t marks = 0;
    std::size_t nulsHigh = 0;
    std::size_t nulsLow = 0;
    for (std::size_t unit = 0; unit + 1 < text.size(); unit += 2) {
        const char lo = text[unit + low];
        const char hi = text[unit + high];
        nulsHigh += hi == '\0' ? 1 : 0;
        nulsLow += lo == '\0' ? 1 : 0;
        if (lo == '|' || lo == '\n') {
            if (hi != '\0') {
                return false;
            }
            ++marks;
        }
    }
    return (marks > 0 || (marked && nulsHigh > 0)) && nulsLow * 8 <= nulsHigh;
}

}  // namespace

WideText wideTextMark(std::string_view start) noexcept {
    using namespace std::literals;
    if (start.starts_with("\xFF\xFE\0\0"sv) || start.starts_with("\0\0\xFE\xFF"sv)) {
        return WideText::utf32;
    }
    if (start.starts_with("\xFF\xFE"sv)) {  // a mark, or "яю" in Windows-1251
        return looksUtf16(start.substr(2), 0, true) ? WideText::utf16 : WideText::none;
    }
    if (start.starts_with("\xFE\xFF"sv)) {
        return looksUtf16(start.substr(2), 1, true) ? WideText::utf16 : WideText::none;
    }
    return looksUtf16(start, 0) || looksUtf16(start, 1) ? WideText::utf16 : WideText::none;
}

void EncodingSniffer::feed(const unsigned char* bytes, std::size_t size) noexcept {
    static constexpr unsigned char kBom[] = {0xEF, 0xBB, 0xBF};
    const unsigned char* p = bytes;
    const unsigned char* const end = bytes + size;
    while (p < end && !decided()) {
        if (!inWindow_) {
            // Up to the first non-ASCII byte, eight bytes at a time.
            const unsigned char* from = p;
            std::uint64_t w;
            while (end - p >= 8 && (std::memcpy(&w, p, 8), (w & 0x8080808080808080ull) == 0)) {
                p += 8;
            }
            while (p < end && *p < 0x80) {
                ++p;
            }
            if (p != from) {
                bomMatched_ = kNoBom;  // the text begins with something else
            }
            if (p == end) {
                break;
            }
            inWindow_ = true;
        }
        if (windowLeft_ == 0) {  // the window ended inside a sequence, and the text goes on
            ++valid_;
            pending_ = 0;
            decideByCounts();
            break;
        }
        const unsigned char b = *p;
        if (pending_ > 0 && (b < low_ || b > high_)) {
            // A sequence cut short: its bytes so far are not UTF-8, and `b` begins afresh.
            invalid_ += taken_;
            pending_ = 0;
            if (utf8OutOfReach()) {
                decide(Encoding::cp1251);
                break;
            }
        }
        ++p;
        --windowLeft_;
        if (bomMatched_ != kNoBom) {
            bomMatched_ = b == kBom[bomMatched_] ? bomMatched_ + 1 : kNoBom;
            if (bomMatched_ == 3) {
                decide(Encoding::utf8);
                break;
            }
        }
        if (pending_ > 0) {
            --pending_;
            ++taken_;
            low_ = 0x80;
            high_ = 0xBF;
            valid_ += pending_ == 0 ? 1 : 0;
        } else if (const utf8::Lead l = utf8::lead(b); !l.valid) {
            ++invalid_;
            if (utf8OutOfReach()) {
                decide(Encoding::cp1251);
                break;
            }
        } else if (l.continuations > 0) {
            pending_ = l.continuations;
            taken_ = 1;
            low_ = l.low;
            high_ = l.high;
        }
        if (windowLeft_ == 0 && pending_ == 0) {
            decideByCounts();
        }
    }
}

bool EncodingSniffer::utf8OutOfReach() const noexcept {
    // Each sequence still to come takes two bytes of the window at least.
    return valid_ + 1 + windowLeft_ / 2 < kValidPerInvalid * invalid_;
}

void EncodingSniffer::decideByCounts() noexcept {
    decide(valid_ > 0 && valid_ >= kValidPerInvalid * invalid_ ? Encoding::utf8
                                                                : Encoding::cp1251);
}

void EncodingSniffer::finish() noexcept {
    if (decided()) {
        return;
    }
    if (!inWindow_) {
        decide(Encoding::cp1251);
        return;
    }
    if (pending_ > 0) {  // cut by the end of the text
        invalid_ += taken_;
        pending_ = 0;
    }
    decideByCounts();
}

}  // namespace virudi
