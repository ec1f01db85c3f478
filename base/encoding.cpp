#include "encoding.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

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

namespace {

// 0x80..0xBF; from 0xC0 on the code page is U+0410..U+044F in order.
constexpr char16_t kCp1251High[64] = {
    0x0402, 0x0403, 0x201A, 0x0453, 0x201E, 0x2026, 0x2020, 0x2021,  // 80
    0x20AC, 0x2030, 0x0409, 0x2039, 0x040A, 0x040C, 0x040B, 0x040F,  // 88
    0x0452, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,  // 90
    0xFFFD, 0x2122, 0x0459, 0x203A, 0x045A, 0x045C, 0x045B, 0x045F,  // 98
    0x00A0, 0x040E, 0x045E, 0x0408, 0x00A4, 0x0490, 0x00A6, 0x00A7,  // A0
    0x0401, 0x00A9, 0x0404, 0x00AB, 0x00AC, 0x00AD, 0x00AE, 0x0407,  // A8
    0x00B0, 0x00B1, 0x0406, 0x0456, 0x0491, 0x00B5, 0x00B6, 0x00B7,  // B0
    0x0451, 0x2116, 0x0454, 0x00BB, 0x0458, 0x0405, 0x0455, 0x0457,  // B8
};

}  // namespace

char16_t cp1251Character(unsigned char byte) noexcept {
    if (byte < 0x80) {
        return byte;
    }
    if (byte < 0xC0) {
        return kCp1251High[byte - 0x80];
    }
    return static_cast<char16_t>(0x0410 + (byte - 0xC0));
}

namespace {

// A character of the Basic Multilingual Plane (all a code page holds) in UTF-8.
void appendUtf8(char16_t c, std::string& to) {
    unsigned char bytes[4];
    to.append(reinterpret_cast<const char*>(bytes), utf8::encode(c, bytes));
}

}  // namespace

std::string_view cp1251AsUtf8(std::string_view line, std::string& into, std::uint64_t& replaced) {
    const auto high = std::find_if(line.begin(), line.end(),
                                   [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
    if (high == line.end()) {
        return line;
    }
    into.assign(line.begin(), high);
    for (auto at = high; at != line.end(); ++at) {
        const auto byte = static_cast<unsigned char>(*at);
        replaced += byte == 0x98 ? 1 : 0;
        appendUtf8(cp1251Character(byte), into);
    }
    return into;
}

const KeyFold& foldFor(Encoding encoding) noexcept {
    return encoding == Encoding::utf8 ? utf8Fold() : cp1251Fold();
}

namespace {

// Windows-1251 folded as the same text in UTF-8 would be: each byte's folded form, made once
// by the UTF-8 fold itself from the byte's character, so that the two can never disagree.
class Cp1251TextFold final : public KeyFold {
  public:
    Cp1251TextFold() {
        std::string utf8;
        std::string folded;
        for (unsigned b = 0; b < 256; ++b) {
            const char16_t c = cp1251Character(static_cast<unsigned char>(b));
            utf8.clear();
            if (b == 0x98) {  // unassigned: a byte outside any character, as in UTF-8 text
                folded.assign("\xFE\x98");
            } else {
                appendUtf8(c, utf8);
                folded.assign(utf8Fold().fold(utf8, scratch_));
            }
            if (folded.size() > sizeof(bytes_[b].text)) {
                std::abort();  // no character of the code page folds to more than 4 bytes
            }
            bytes_[b].size = static_cast<unsigned char>(folded.size());
            std::memcpy(bytes_[b].text, folded.data(), folded.size());
        }
    }

    using KeyFold::fold;
    std::string_view fold(
        std::string_view key, std::string& buffer,
        std::uint64_t& /*strays: a byte 0x98 is one of the key's*/) const override {
        if (buffer.size() < key.size() * kMostBytes) {
            buffer.resize(std::max<std::size_t>(256, key.size() * kMostBytes));
        }
        char* out = buffer.data();
        for (const char c : key) {
            const Folded& f = bytes_[static_cast<unsigned char>(c)];
            std::memcpy(out, f.text, kMostBytes);
            out += f.size;
        }
        return {buffer.data(), static_cast<std::size_t>(out - buffer.data())};
    }

  private:
    static constexpr std::size_t kMostBytes = 4;
    struct Folded {
        char text[kMostBytes];
        unsigned char size;
    };
    Folded bytes_[256] = {};
    std::string scratch_;
};

}  // namespace

const KeyFold& cp1251TextFold() {
    static const Cp1251TextFold fold;
    return fold;
}

const KeyFold& foldFor(Encoding encoding, bool cp1251AsText, bool loose, char separator) noexcept {
    const bool asText = encoding != Encoding::utf8 && cp1251AsText;
    if (!loose) {
        return asText ? cp1251TextFold() : foldFor(encoding);
    }
    if (asText) {
        if (separator == kDefaultSeparator || !isKeySeparator(separator)) {
            static const std::unique_ptr<KeyFold> textLoose = compactLooseFold(cp1251TextFold());
            return *textLoose;
        }
        static const auto bySeparator =
            foldsBySeparator([](char c) { return compactLooseFold(cp1251TextFold(), c); });
        return *bySeparator[static_cast<unsigned char>(separator)];
    }
    return encoding == Encoding::utf8 ? utf8LooseFold(separator) : cp1251LooseFold(separator);
}

namespace {

// The bytes >= 0x80 of `text`: the valid multi-byte sequences, the bytes outside them.
struct HighBytes {
    std::size_t sequences = 0;
    std::size_t inSequences = 0;
    std::size_t invalid = 0;
};
HighBytes highBytesOf(std::string_view text) noexcept {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* const end = p + text.size();
    HighBytes high;
    while (p < end) {
        if (*p < 0x80) {
            ++p;
            continue;
        }
        char32_t cp;
        if (const std::size_t n = utf8::decode(p, end, cp)) {
            ++high.sequences;
            high.inSequences += n;
            p += n;
        } else {
            ++high.invalid;
            ++p;
        }
    }
    return high;
}

}  // namespace

Encoding encodingOfPiece(std::string_view text) noexcept {
    const HighBytes high = highBytesOf(text);
    if (high.sequences == 0 && high.invalid == 0) {
        return Encoding::automatic;
    }
    return high.sequences > 0 && high.sequences >= high.invalid * EncodingSniffer::kValidPerInvalid
               ? Encoding::utf8
               : Encoding::cp1251;
}

Encoding plainEncoding(std::string_view line) noexcept {
    const HighBytes high = highBytesOf(line);
    if (high.inSequences + high.invalid < kPlainBytes) {
        return Encoding::automatic;
    }
    return high.invalid == 0     ? Encoding::utf8
           : high.sequences == 0 ? Encoding::cp1251
                                 : Encoding::automatic;
}

Encoding lineEncoding(std::string_view line, char separator) noexcept {
    const Encoding key = encodingOfPiece(lineKey(line, separator));
    return key != Encoding::automatic ? key : encodingOfPiece(line);
}

namespace {

class MixedFold final : public KeyFold {
  public:
    MixedFold(const KeyFold& cp1251, const KeyFold& utf8) : cp1251_(cp1251), utf8_(utf8) {}
    using KeyFold::fold;
    std::string_view fold(std::string_view key, std::string& buffer,
                          std::uint64_t& strays) const override {
        return (encodingOfPiece(key) == Encoding::utf8 ? utf8_ : cp1251_).fold(key, buffer, strays);
    }

  private:
    const KeyFold& cp1251_;
    const KeyFold& utf8_;
};

}  // namespace

const KeyFold& mixedFold(bool loose, char separator) noexcept {
    static const MixedFold exact(cp1251TextFold(), utf8Fold());
    if (!loose) {
        return exact;
    }
    // The loose fold works on what the fold under it gives: the compact code either way.
    if (separator == kDefaultSeparator || !isKeySeparator(separator)) {
        static const std::unique_ptr<KeyFold> looseFold = compactLooseFold(exact);
        return *looseFold;
    }
    static const auto bySeparator =
        foldsBySeparator([](char c) { return compactLooseFold(exact, c); });
    return *bySeparator[static_cast<unsigned char>(separator)];
}

namespace {

bool isMark(char c) noexcept {
    return c == '|' || c == '\n';
}

// Whether `text` shows the pattern of UTF-16 with the low byte of each unit at `low` (0 for
// little-endian, 1 for big-endian): every '|' and LF, on either side of a unit, is a low byte
// beside a NUL; there are two of them at least, one an LF (after a mark, a NUL in a high byte
// is enough: a one-line text needs neither); NULs are in the high byte's place at least eight
// times as often as in the low byte's; and a whole text has whole units.
bool looksUtf16(std::string_view text, bool whole, std::size_t low, bool marked = false) noexcept {
    if (whole && text.size() % 2 != 0) {
        return false;
    }
    const std::size_t high = 1 - low;
    std::size_t marks = 0;
    std::size_t lineEnds = 0;
    std::size_t nulsHigh = 0;
    std::size_t nulsLow = 0;
    for (std::size_t unit = 0; unit + 1 < text.size(); unit += 2) {
        const char lo = text[unit + low];
        const char hi = text[unit + high];
        nulsHigh += hi == '\0' ? 1 : 0;
        nulsLow += lo == '\0' ? 1 : 0;
        if (isMark(hi) || (isMark(lo) && hi != '\0')) {
            return false;
        }
        if (isMark(lo)) {
            ++marks;
            lineEnds += lo == '\n' ? 1 : 0;
        }
    }
    const bool evidence = (marks >= 2 && lineEnds >= 1) || (marked && nulsHigh > 0);
    return evidence && nulsLow * 8 <= nulsHigh;
}

// Whether `text`, after a UTF-32 byte-order mark, is UTF-32 (`little` endian): whole units
// in a whole text, one at least, each a Unicode scalar value.
bool looksUtf32(std::string_view text, bool whole, bool little) noexcept {
    if (text.size() < 4 || (whole && text.size() % 4 != 0)) {
        return false;
    }
    for (std::size_t unit = 0; unit + 3 < text.size(); unit += 4) {
        std::uint32_t c = 0;
        for (std::size_t i = 0; i < 4; ++i) {
            const auto b = static_cast<unsigned char>(text[unit + (little ? 3 - i : i)]);
            c = (c << 8) | b;
        }
        if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
            return false;
        }
    }
    return true;
}

}  // namespace

WideText wideTextMark(std::string_view start) noexcept {
    using namespace std::literals;
    const bool whole = start.size() < kWideMarkBytes;
    // Every mark is also text of Windows-1251 ("яю", "юя"), or of UTF-16 with a NUL after
    // its mark: it counts only when what follows it has the pattern it announces.
    if (start.starts_with("\xFF\xFE\0\0"sv) && looksUtf32(start.substr(4), whole, true)) {
        return WideText::utf32;
    }
    if (start.starts_with("\0\0\xFE\xFF"sv) && looksUtf32(start.substr(4), whole, false)) {
        return WideText::utf32;
    }
    if (start.starts_with("\xFF\xFE"sv)) {
        return looksUtf16(start.substr(2), whole, 0, true) ? WideText::utf16 : WideText::none;
    }
    if (start.starts_with("\xFE\xFF"sv)) {
        return looksUtf16(start.substr(2), whole, 1, true) ? WideText::utf16 : WideText::none;
    }
    return looksUtf16(start, whole, 0) || looksUtf16(start, whole, 1) ? WideText::utf16
                                                                      : WideText::none;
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
    decide(valid_ > 0 && valid_ >= kValidPerInvalid * invalid_ ? Encoding::utf8 : Encoding::cp1251);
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
