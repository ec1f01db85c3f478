// A line's bytes as text on screen, on the clipboard and for a screen reader: decoded in its
// base's encoding, a byte 0 shown as U+2400 and bytes not valid in the encoding as U+FFFD.
#pragma once

#include <QString>
#include <string_view>

class QFont;
class QPainter;
class QRect;

#include "encoding.h"

namespace virudi::ui {

// `bytes` decoded in `encoding`, whole or cut after `most` characters with "…". Windows-1251
// is decoded with the core's own table: a Qt without ICU has no codec for it.
QString decodedLine(std::string_view bytes, Encoding encoding, qsizetype most);

// A decoded line as the list draws it: each U+2400 (a byte 0) as a small framed "NUL" of its
// own, which no font lacks, the rest as text in `font`; cut with "…" where `width` ends.
// How wide that is, and the drawing itself, left-aligned and centred in `area`.
int markedLineWidth(const QString& text, const QFont& font);
void drawMarkedLine(QPainter& painter, const QRect& area, const QString& text, const QFont& font);

}  // namespace virudi::ui
