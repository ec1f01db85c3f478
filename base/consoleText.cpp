/*
 * Converts UTF-8 output to UTF-16 and passes it to a sink. Written bytes gather in pending_ until
 * a newline or a sync; handOn then converts them up to the last whole character, and the
 * destructor hands on whatever remains. consoleLines works apart from the buffer, on text whose
 * lines may differ in encoding.
 */
#include "consoleText.h"

#include "encoding.h"
#include "utf8.h"

namespace virudi {

namespace {

void appendUtf16(std::u16string& out, char32_t cp) {
    if (cp < 0x10000) {
        out.push_back(static_cast<char16_t>(cp));
    } else {
        // U+1F600 leaves 0xF600 here: its top ten bits, 0x3D, give 0xD83D and its low ten, 0x200,
        // give 0xDE00.
        cp -= 0x10000;
        out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
        out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    }
}

// How much of `text` ends at a whole character: a valid sequence cut short at the end is
// left for the next write.
std::size_t wholeCharacters(std::string_view text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    for (std::size_t back = 1; back <= 3 && back <= n; ++back) {
        const unsigned char b = p[n - back];
        if ((b & 0xC0) != 0x80) {  // the last lead (or ASCII) byte
            const utf8::Lead l = utf8::lead(b);
            // `back` counts the lead byte too, so a sequence is cut short when it needs at least
            // `back` continuations: E2 82 at the end has back 2 and needs 2, so both bytes wait.
            // Invalid bytes are not held back, or they would wait for a completion that cannot
            // come.
            return l.valid && l.continuations >= back ? n - back : n;
        }
    }
    return n;
}

}  // namespace

std::u16string utf16FromUtf8(std::string_view text) {
    std::u16string out;
    out.reserve(text.size());
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = p + text.size();
    while (p < end) {
        if (*p < 0x80) {
            out.push_back(*p++);
            continue;
        }
        char32_t cp = 0;
        const std::size_t length = utf8::decode(p, end, cp);
        if (length == 0) {
            // One bad byte costs one replacement character, and decoding resumes at the very next
            // byte.
            out.push_back(u'\uFFFD');
            ++p;
        } else {
            appendUtf16(out, cp);
            p += length;
        }
    }
    return out;
}

std::u16string consoleLines(std::string_view lines) {
    std::u16string out;
    out.reserve(lines.size());
    while (!lines.empty()) {
        const std::size_t end = lines.find('\n');
        const std::string_view line =
            lines.substr(0, end == std::string_view::npos ? lines.size() : end + 1);
        lines.remove_prefix(line.size());
        // Each line is judged whole: a single invalid sequence makes all of it read as
        // Windows-1251, without affecting its neighbours.
        bool valid = true;
        const auto* p = reinterpret_cast<const unsigned char*>(line.data());
        const auto* stop = p + line.size();
        for (char32_t cp = 0; p < stop && valid;) {
            const std::size_t length = *p < 0x80 ? 1 : utf8::decode(p, stop, cp);
            valid = length != 0;
            p += length;
        }
        if (valid) {
            out += utf16FromUtf8(line);
            continue;
        }
        for (const char c : line) {
            out.push_back(cp1251Character(static_cast<unsigned char>(c)));
        }
    }
    return out;
}

WideConsoleBuffer::~WideConsoleBuffer() {
    // No later write can complete a cut sequence now, so its bytes go out as replacement
    // characters.
    handOn(true);
}

WideConsoleBuffer::int_type WideConsoleBuffer::overflow(int_type c) {
    if (traits_type::eq_int_type(c, traits_type::eof())) {
        return traits_type::not_eof(c);
    }
    pending_.push_back(traits_type::to_char_type(c));
    if (c == '\n') {
        handOn(false);
    }
    return c;
}

std::streamsize WideConsoleBuffer::xsputn(const char* s, std::streamsize n) {
    const std::string_view text(s, static_cast<std::size_t>(n));
    pending_ += text;
    if (text.find('\n') != std::string_view::npos) {
        handOn(false);
    }
    return n;
}

int WideConsoleBuffer::sync() {
    handOn(false);
    return 0;
}

void WideConsoleBuffer::handOn(bool all) {
    const std::size_t whole = all ? pending_.size() : wholeCharacters(pending_);
    if (whole == 0) {
        return;
    }
    wide_ = utf16FromUtf8(std::string_view(pending_).substr(0, whole));
    pending_.erase(0, whole);
    sink_(wide_);
}

}  // namespace virudi
