/*
 * Turns a line's raw bytes into display text, cutting the bytes before decoding so that a very
 * long line costs no more than its visible start.
 */
#include "decodedLine.h"

#include <QStringDecoder>
#include <cstddef>

namespace virudi::ui {

QString decodedLine(std::string_view bytes, Encoding encoding, qsizetype most) {
    const bool utf8 = encoding == Encoding::utf8;
    // No character takes more than four bytes: the start decodes to enough of them.
    const std::size_t enough = static_cast<std::size_t>(most) * (utf8 ? 4 : 1) + 4;
    const bool cutBytes = bytes.size() > enough;
    if (cutBytes) {
        // This may split a UTF-8 character, but with `most` 10 the 44 bytes kept hold at least ten
        // whole characters before the broken one, so truncation drops it.
        bytes = bytes.substr(0, enough);
    }
    QString text;
    if (utf8) {
        // Stateless turns an unfinished sequence at the end into U+FFFD instead of holding it for
        // another call.
        QStringDecoder decoder(QStringDecoder::Utf8, QStringConverter::Flag::Stateless);
        text = decoder(QByteArrayView(bytes.data(), static_cast<qsizetype>(bytes.size())));
    } else {
        text.resize(static_cast<qsizetype>(bytes.size()));
        QChar* out = text.data();
        for (const char c : bytes) {
            *out++ = QChar(cp1251Character(static_cast<unsigned char>(c)));
        }
    }
    text.replace(QChar(u'\0'), QChar(0x2400));
    if (cutBytes || text.size() > most) {
        text.truncate(most);
        text += QChar(0x2026);
    }
    return text;
}

}  // namespace virudi::ui
