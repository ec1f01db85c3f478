// The list as a screen reader sees it: a list named by the form, described by its line count,
// with one item per line (its name the line, its description why it went), made as they are
// asked for; and what the view tells the screen reader as its rows change. Owns the items it
// has made for each view, until its rows are lost.
#pragma once

#include <cstddef>

namespace virudi::ui {

class RemovedLinesView;

// Lets Qt's accessibility make the list's interface; once, before the first view is shown.
void installRemovedLinesAccessibility();

// Rows first..last have come into `view`.
void tellRowsInserted(RemovedLinesView* view, std::size_t first, std::size_t last);
// `view`'s rows were cut or cleared: the items made for them are given up.
void tellRowsLost(RemovedLinesView* view);
// `row` is the current row of `view`, which has the focus.
void tellCurrentRow(RemovedLinesView* view, std::size_t row);

// A row number for Qt's int-counted interfaces (scroll bars, accessibility), clamped.
int clampedRow(std::size_t row) noexcept;

}  // namespace virudi::ui
