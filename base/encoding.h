// The encodings a base can be read in, and how `auto` decides between them.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "keys.h"

namespace virudi {

enum class Encoding {
    automatic,  // decided from the text itself (EncodingSniffer)
    cp1251,
    utf8,
};

// "auto", "cp1251" or "windows-1251", "utf-8" or "utf8", in any letter case.
std::optional<Encoding> encodingNamed(std::string_view name);
// "UTF-8", "Windows-1251", "auto".
const char* encodingName(Encoding encoding) noexcept;
// The Unicode character of a Windows-1251 byte; U+FFFD for 0x98, which the code page leaves
// unassigned. The same on every system, whatever its own code pages.
char16_t cp1251Character(unsigned char byte) noexcept;
// `line`, Windows-1251, as UTF-8: itself when it is ASCII, otherwise made in `into` (0x98
// becomes U+FFFD, counted in `replaced`).
std::string_view cp1251AsUtf8(std::string_view line, std::string& into, std::uint64_t& replaced);
// How keys fold in `encoding`; until `auto` has decided, only ASCII has been seen, which
// folds alike in both, so it folds as Windows-1251.
const KeyFold& foldFor(Encoding encoding) noexcept;
// Windows-1251 keys folded as the same text in UTF-8 is (Unicode full case folding, in the
// UTF-8 fold's code), for comparing them with UTF-8 keys: "Ёж|" in Windows-1251 is the same
// key as "ЁЖ|" or "ёж|" in UTF-8. Two Windows-1251 keys are the same under it exactly when
// they are under cp1251Fold(). The unassigned byte 0x98 stays a byte of its own, as a stray
// byte of UTF-8 text does.
const KeyFold& cp1251TextFold();
// foldFor(encoding), with Windows-1251 (and ASCII so far) folded by cp1251TextFold() when
// `cp1251AsText`: the fold of a base in a run whose bases differ in encoding; with `loose`,
// the loose fold over it (keys.h) for keys that end at `separator`.
const KeyFold& foldFor(Encoding encoding, bool cp1251AsText, bool loose = false,
                       char separator = kDefaultSeparator) noexcept;

// A base that mixes encodings (two bases of two encodings run together into one file) is read
// a line at a time, each line in its own encoding, decided by the rule of `auto` for that
// line: UTF-8 when its valid multi-byte sequences are at least one and at least four times
// its bytes that are not valid UTF-8, Windows-1251 when it has some other byte >= 0x80;
// Encoding::automatic for an ASCII line, which reads alike either way. The key decides when it
// has a byte >= 0x80 (the key is what is compared), the whole line otherwise.
Encoding encodingOfPiece(std::string_view text) noexcept;
Encoding lineEncoding(std::string_view line, char separator = kDefaultSeparator) noexcept;
// The lines of a base by their encoding, as far as they were counted.
struct MixedLines {
    std::uint64_t cp1251 = 0;
    std::uint64_t utf8 = 0;
    void add(Encoding e) noexcept {
        cp1251 += e == Encoding::cp1251 ? 1 : 0;
        utf8 += e == Encoding::utf8 ? 1 : 0;
    }
};
// How the lines of a base were read: all in `encoding`, or with `lineByLine` each in its own
// (lineEncoding, keys ending at `separator`).
struct LinesRead {
    Encoding encoding = Encoding::automatic;
    bool lineByLine = false;
    char separator = kDefaultSeparator;
    // The encoding `line` is shown and converted in: Windows-1251 for an ASCII line read line
    // by line, which reads alike either way.
    Encoding of(std::string_view line) const noexcept {
        if (!lineByLine) {
            return encoding;
        }
        const Encoding e = lineEncoding(line, separator);
        return e == Encoding::automatic ? Encoding::cp1251 : e;
    }
};
// What tells a base that mixes encodings from a base of one with a stray byte here and there
// (a Windows-1251 "é" in a UTF-8 base): lines that are plainly of one encoding, with at
// least kPlainBytes bytes >= 0x80, all of them in valid multi-byte sequences (UTF-8) or none
// (Windows-1251); Encoding::automatic for any other line.
constexpr std::size_t kPlainBytes = 3;
Encoding plainEncoding(std::string_view line) noexcept;
// A base mixes encodings when at least kMixedAtLeast of its lines are plainly of each, the
// fewer kind at least one in kMixedOneIn of the other.
constexpr std::uint64_t kMixedAtLeast = 2;
constexpr std::uint64_t kMixedOneIn = 1000;
inline bool mixesEncodings(const MixedLines& plain) noexcept {
    const std::uint64_t fewer = std::min(plain.cp1251, plain.utf8);
    return fewer >= kMixedAtLeast && fewer * kMixedOneIn >= std::max(plain.cp1251, plain.utf8);
}
// The keys of a base read a line at a time: each key as cp1251TextFold() or the UTF-8 fold
// folds it, by encodingOfPiece() of the key; with `loose`, the loose fold over it.
const KeyFold& mixedFold(bool loose = false, char separator = kDefaultSeparator) noexcept;

// UTF-16 or UTF-32 text, known from the file's first kWideMarkBytes bytes as they are (past
// a Ctrl-Z too: in UTF-16 the byte 26 is part of letters such as "К"), or all of them when it
// is shorter. Read as bytes it would give a corrupted output, so `auto` refuses it. UTF-32 is
// known by its byte-order mark followed by valid UTF-32. UTF-16 is known by its pattern: its
// characters of the ASCII range are a byte beside a NUL, the '|' and the line ends among
// them, so that every '|' and LF stands beside a NUL, always on the same side of it, with two
// of them at least, one an LF, and NULs are on that side only (or nearly: byte 0 is an
// ordinary character of a base); a whole text of odd length is no UTF-16. A UTF-16 byte-order
// mark counts only when the text after it shows that pattern (a NUL beside a byte is enough
// there): the bytes FF FE and FE FF are also "яю" and "юя" in Windows-1251.
enum class WideText { none, utf16, utf32 };
WideText wideTextMark(std::string_view start) noexcept;
constexpr std::size_t kWideMarkBytes = 4096;

// The rule of `auto`, fed with the text (the bytes before the first Ctrl-Z) as it comes:
//  - a UTF-8 byte-order mark at the start: UTF-8;
//  - no byte >= 0x80 in the whole text: Windows-1251 (ASCII folds alike either way);
//  - otherwise the 65,536 bytes of text from the first byte >= 0x80 (fewer if the text ends
//    sooner) decide: UTF-8 when the valid multi-byte sequences there are at least one and at
//    least four times the bytes that are not valid UTF-8, Windows-1251 otherwise. A stray
//    byte (a Windows-1251 "é" in a UTF-8 base) does not turn a UTF-8 text into Windows-1251,
//    whose words read as UTF-8 give almost no valid sequence. A sequence cut short counts
//    its bytes as invalid (the byte that cut it begins afresh), except one cut only by the
//    end of the window where the text goes on, which counts as valid.
// It decides once and never changes its mind; it needs no more than the window past the
// first non-ASCII byte, and decides for Windows-1251 as soon as UTF-8 is out of reach.
class EncodingSniffer {
  public:
    static constexpr std::size_t kWindow = 65536;
    // Valid sequences needed for each byte that is not valid UTF-8.
    static constexpr std::size_t kValidPerInvalid = 4;

    // The next bytes of text.
    void feed(const unsigned char* bytes, std::size_t size) noexcept;
    // There is no more text.
    void finish() noexcept;

    bool decided() const noexcept { return result_ != Encoding::automatic; }
    // True once a non-ASCII byte has been seen and the window has not decided yet: the lines
    // from there on must wait for the decision.
    bool waiting() const noexcept { return inWindow_ && !decided(); }
    // Whether a byte >= 0x80 has been seen: without one, the text reads alike either way.
    bool sawNonAscii() const noexcept { return inWindow_; }
    // The decision, or Encoding::automatic before it.
    Encoding result() const noexcept { return result_; }

  private:
    void decide(Encoding e) noexcept { result_ = e; }
    void decideByCounts() noexcept;
    bool utf8OutOfReach() const noexcept;

    static constexpr unsigned kNoBom = 4;

    Encoding result_ = Encoding::automatic;
    unsigned bomMatched_ = 0;  // bytes of the byte-order mark seen at the start, or kNoBom
    bool inWindow_ = false;
    std::size_t windowLeft_ = kWindow;
    std::size_t valid_ = 0;    // multi-byte sequences seen whole
    std::size_t invalid_ = 0;  // bytes that are not valid UTF-8
    unsigned pending_ = 0;     // continuation bytes the current sequence still needs
    unsigned taken_ = 0;       // bytes of the current sequence seen so far
    unsigned low_ = 0x80;
    unsigned high_ = 0xBF;  // the range of the next continuation byte
};

}  // namespace virudi
