/*
 * Turns a line's bytes into display text, then measures and paints that text. Decoding puts U+2400
 * in place of each zero byte, and the painting side looks for that character to draw a framed mark
 * instead. Measuring and drawing both split the text with forEachPart() and take the mark's width
 * from markWidth(), so the two agree on where each run ends. Nothing is kept between calls.
 */
#include "decodedLine.h"

#include <QFont>
#include <QFontMetrics>
#include <QPainter>
#include <QRect>
#include <QStringDecoder>
#include <algorithm>
#include <cstddef>

namespace virudi::ui {

QString decodedLine(std::string_view bytes, Encoding encoding, qsizetype most) {
    const bool utf8 = encoding == Encoding::utf8;
    // No character takes more than four bytes: the start decodes to enough of them.
    const std::size_t enough = static_cast<std::size_t>(most) * (utf8 ? 4 : 1) + 4;
    // With `most` at 100, UTF-8 keeps 404 bytes and Windows-1251 104. The spare four put a
    // character split by this cut past `most`, where truncate() below drops it.
    const bool cutBytes = bytes.size() > enough;
    if (cutBytes) {
        bytes = bytes.substr(0, enough);
    }
    QString text;
    if (utf8) {
        // Stateless makes a sequence left incomplete at the end come out as U+FFFD instead of
        // being held back for a next call.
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
    // `most` counts UTF-16 units without the ellipsis, so a cut text holds most + 1.
    if (cutBytes || text.size() > most) {
        text.truncate(most);
        text += QChar(0x2026);
    }
    return text;
}

namespace {

constexpr QChar kNul(0x2400);
constexpr QChar kEllipsis(0x2026);

// The mark's face: the line's, smaller.
QFont markFont(const QFont& font) {
    QFont small = font;
    // pointSizeF() is -1 for a font sized in pixels, hence the fixed size.
    small.setPointSizeF(font.pointSizeF() > 0 ? font.pointSizeF() * 0.8 : 7.0);
    return small;
}

int markWidth(const QFont& font) {
    return QFontMetrics(markFont(font)).horizontalAdvance(QStringLiteral("NUL")) + 4;
}

// Each run of text between marks, and whether a mark follows it, in order.
template <class Part>
void forEachPart(const QString& text, Part&& part) {
    qsizetype from = 0;
    // "ab", U+2400, "c" gives "ab" with a mark, then "c" without; a text ending in a mark still
    // gives a last, empty run.
    for (qsizetype at = text.indexOf(kNul); at >= 0; at = text.indexOf(kNul, from)) {
        part(QStringView(text).mid(from, at - from), true);
        from = at + 1;
    }
    part(QStringView(text).mid(from), false);
}

}  // namespace

int markedLineWidth(const QString& text, const QFont& font) {
    const QFontMetrics metrics(font);
    const int mark = markWidth(font);
    int width = 0;
    forEachPart(text, [&](QStringView run, bool marked) {
        width += metrics.horizontalAdvance(run.toString()) + (marked ? mark : 0);
    });
    return width;
}

void drawMarkedLine(QPainter& painter, const QRect& area, const QString& text, const QFont& font) {
    const QFontMetrics metrics(font);
    QString shown = text;
    // Cut to the longest start that fits with its ellipsis, as elidedText() would.
    if (markedLineWidth(shown, font) > area.width()) {
        const int room = area.width() - metrics.horizontalAdvance(kEllipsis);
        qsizetype fits = 0;
        qsizetype over = shown.size();
        // `fits` stays a length that fits in `room`, or 0, and `over` one that does not, as the
        // whole text already proved. With no room even for the ellipsis, `fits` ends at 0 and the
        // clip cuts the ellipsis.
        while (over - fits > 1) {
            const qsizetype middle = fits + (over - fits) / 2;
            (markedLineWidth(shown.left(middle), font) <= room ? fits : over) = middle;
        }
        shown = shown.left(fits) + kEllipsis;
    }
    const QFont small = markFont(font);
    const int mark = markWidth(font);
    int x = area.left();
    painter.save();
    painter.setClipRect(area);
    forEachPart(shown, [&](QStringView run, bool marked) {
        const QString part = run.toString();
        const int width = metrics.horizontalAdvance(part);
        painter.setFont(font);
        painter.drawText(QRect(x, area.top(), width + 1, area.height()),
                         Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, part);
        x += width;
        if (marked) {
            const int height = std::min(area.height(), metrics.height());
            const QRect box(x + 1, area.top() + (area.height() - height) / 2, mark - 2, height);
            // drawRect() outlines one pixel beyond the given width and height, so the shrunk
            // rectangle keeps the frame inside `box`.
            painter.drawRect(box.adjusted(0, 0, -1, -1));
            painter.setFont(small);
            painter.drawText(box, Qt::AlignCenter | Qt::TextSingleLine, QStringLiteral("NUL"));
            x += mark;
        }
    });
    painter.restore();
}

}  // namespace virudi::ui
