// Copying and saving the list: lines as plain text on the clipboard, their why rows, and the
// whole list (or its why rows) written to a file the way virudi-dedup writes -r (or -w), never
// onto a file a build is reading or writing. Owns nothing: the view hands it the store and how
// many of its lines are shown.
#pragma once

#include <QString>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "removedLineStore.h"

class QWidget;

namespace virudi::ui {

// Lines first..last of `store` decoded, joined by '\n'.
QString linesText(const RemovedLineStore& store, std::size_t first, std::size_t last);
// The same to the clipboard, as plain text only: no rich renderings of a long list.
void copyLines(const RemovedLineStore& store, std::size_t first, std::size_t last);
// The why rows of lines first..last (removedLineWhy.h), each ended by '\n', to the clipboard.
void copyWhyRows(const RemovedLineStore& store, std::size_t first, std::size_t last);

// The files a build of this window is reading or writing now.
using BusyFiles = std::function<std::vector<std::string>()>;

// What every save of the list's windows checks and how it writes: never onto a file that
// `busy` names or that another program holds (its lock), refused as a second run would be; nor
// onto a base of a run in the list or its new base, refused in the words virudi-dedup uses for
// an output that is one (`what` names the contents as its outputs are named: "the removed
// lines"). `produce` writes the contents through the function it is given, false (with
// `error` set) when a write fails; the file is replaced only when all of it was written.
using WriteBytes = std::function<bool(std::string_view)>;
bool saveChecked(const RemovedLineStore& store, const QString& path, const std::string& what,
                 const BusyFiles& busy, const std::function<bool(const WriteBytes&)>& produce,
                 QString& error);
// Writes the first `rows` lines' bytes (or, with `why`, their why rows), each ended by CR LF;
// false, with `error` set to the message, on failure. Never onto a file that `busy` names or
// that another program holds (its lock): that is refused as a second run would be; nor onto a
// base of a run in the list or its new base, refused in the words virudi-dedup uses for a -r
// or -w file that is one ("it is the input file").
bool saveLines(const RemovedLineStore& store, std::size_t rows, const QString& path, bool why,
               const BusyFiles& busy, QString& error);
// Save list as... (or Save why rows as...): the system's dialog, offering a name beside the
// last line's base, then saveLines(); an error is shown in a message box over `parent`.
void saveLinesAs(QWidget* parent, const RemovedLineStore& store, std::size_t rows, bool why,
                 const BusyFiles& busy);

}  // namespace virudi::ui
