// A line's bytes as text on screen, on the clipboard and for a screen reader: decoded in its
// base's encoding, a byte 0 shown as U+2400 and bytes not valid in the encoding as U+FFFD.
#pragma once

#include <QString>
#include <string_view>

#include "encoding.h"

namespace virudi::ui {

// `bytes` decoded in `encoding`, whole or cut after `most` characters with "…". Windows-1251
// is decoded with the core's own table: a Qt without ICU has no codec for it.
QString decodedLine(std::string_view bytes, Encoding encoding, qsizetype most);

}  // namespace virudi::ui
