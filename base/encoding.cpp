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

WideText wideTextMark(std::string_view start) noexcept {
    using namespace std::literals;
    if (start.starts_with("\xFF\xFE\0\0"sv) || start.starts_with("\0\0\xFE\xFF"sv)) {
        return WideText::utf32;
    }
    if (start.starts_with("\xFF\xFE"sv) || start.starts_with("\xFE\xFF"sv)) {
        return WideText::utf16;
    }
    return WideText::none;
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
            decide(Encoding::utf8);
            break;
        }
        const unsigned char b = *p++;
        --windowLeft_;
        if (bomMatched_ != kNoBom) {
            bomMatched_ = b == kBom[bomMatched_] ? bomMatched_ + 1 : kNoBom;
            if (bomMatched_ == 3) {
                decide(Encoding::utf8);
                break;
            }
        }
        if (pending_ > 0) {
            if (b < low_ || b > high_) {
                decide(Encoding::cp1251);
                break;
            }
            --pending_;
            low_ = 0x80;
            high_ = 0xBF;
        } else {
            const utf8::Lead l = utf8::lead(b);
            if (!l.valid) {
                decide(Encoding::cp1251);
                break;
            }
            pending_ = l.continuations;
            low_ = l.low;
            high_ = l.high;
        }
        if (windowLeft_ == 0 && pending_ == 0) {
            decide(Encoding::utf8);
        }
    }
}

void EncodingSniffer::finish() noexcept {
    if (!decided()) {
        decide(inWindow_ && pending_ == 0 ? Encoding::utf8 : Encoding::cp1251);
    }
}

}  // namespace virudi
