// Why each removed line went, in words, without Qt: where the line was and the kept line it
// matched, the --why rows, the kept line read back from its base, and the name a saved list
// is offered. Owns no state: everything is read from the store. The list's view, its copy
// and save, and its screen-reader items all say it through these.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "osFile.h"
#include "removedLineStore.h"

namespace virudi::ui {

// A base's path in the system's spelling (backslashes on Windows), as the --why rows and the
// kept line's words name it.
std::string nativePath(std::string_view path);

// Where line `i` of the store was and the kept line it matched; nothing when its build did not
// say. A base the run does not list is named "?".
struct LineWhy {
    std::string file;  // in the system's spelling
    std::uint64_t line = 0;
    std::string keptFile;
    std::uint64_t keptLine = 0;
    bool elsewhere = false;  // the kept line is in another base
    bool similar = false;    // it went as similar to that line, not for having its key
};
std::optional<LineWhy> lineWhy(const RemovedLineStore& store, std::size_t i);

// "Line 12 of 'a.txt' matched line 3 of 'b.txt'", without a full stop, in the words of
// `pattern` (the window's, in its language): %1 the line, %2 its file, %3 the kept (or near)
// line, %4 its file.
std::string matchedWords(const LineWhy& why, std::string_view pattern);

// Appends the --why rows of lines first..last (at most the store's last), each
// "FILE<TAB>LINE<TAB>KEPT_FILE<TAB>KEPT_LINE" and `end`, to `out`; lines whose places are not
// known give none.
void appendWhyRows(std::string& out, const RemovedLineStore& store, std::size_t first,
                   std::size_t last, std::string_view end);

// Reading a kept line back, copied out of the store so that another thread can do it: the
// base, what it was when the run ended, and where to read on from.
struct KeptLineJob {
    std::string path;
    std::optional<FileStamp> stamp;  // nothing: never read back
    std::uint64_t from = 0;          // a noted line start,
    std::uint64_t fromLine = 0;      // the number of the line there,
    std::uint64_t line = 0;          // and the line wanted
    LinesRead read;                  // how the base's lines were read
};
// The job for line `i`'s kept line; nothing when its place is not known or its base has not
// ended yet (no line starts noted).
std::optional<KeptLineJob> keptLineJob(const RemovedLineStore& store, std::size_t i);
// The job for line `line` of a run's `file`; nothing before its base has ended.
std::optional<KeptLineJob> lineJob(const RemovedLineStore::RunFile& file, std::uint64_t line);

// What reading gave: the line's bytes, or why there are none (the base is not the file the
// run read any more, or the error reading raised).
struct KeptLineBytes {
    enum class How { read, changed, failed } how = How::read;
    std::string text;
};
KeptLineBytes readKeptLine(const KeptLineJob& job);

// The name offered for saving the list (BASE.removed.txt) or its why rows (BASE.why.tsv):
// beside the base of the last line listed, in the system's spelling; empty when not known.
std::string suggestedSaveName(const RemovedLineStore& store, std::size_t rows, bool why);

}  // namespace virudi::ui
