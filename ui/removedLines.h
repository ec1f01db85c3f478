// The list of removed lines, the view: it owns the store (removedLineStore.h) and lays out,
// paints and moves through only the rows in sight, so that millions of lines cost their bytes
// and little more; it owns the selection (one range), the separators above each run, the
// gutter and the tooltips. Its other rooms: the words of why a line went and the kept line
// read back (removedLineWhy.h, without Qt), a line decoded (decodedLine.h), copying and saving
// (removedLinesSave.h) and what a screen reader is told (removedLinesAccessible.h).
#pragma once

#include <QAbstractScrollArea>
#include <QStringList>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "removedLineStore.h"
#include "removedLineWhy.h"
#include "removedLinesSave.h"

class QThread;

namespace virudi::ui {

// The list: one row per removed line, decoded in its build's encoding when it is painted or
// copied (a byte 0 shows as U+2400, bytes not valid in the encoding as U+FFFD), a line wider
// than the view cut with "…" and shown whole (up to kTipCharacters, broken to fit the screen) in a
// tooltip. Only the rows in sight are laid out and painted. Rows are selected with the mouse and
// the keyboard as one range (Shift+click, Shift+arrows, Ctrl+A) and copied as plain text; the
// context menu copies, selects all, clears the list and saves it. A screen reader reads it as a
// list.
class RemovedLinesView final : public QAbstractScrollArea {
    Q_OBJECT
  public:
    explicit RemovedLinesView(QWidget* parent = nullptr);
    ~RemovedLinesView() override;
    RemovedLinesView(const RemovedLinesView&) = delete;
    RemovedLinesView& operator=(const RemovedLinesView&) = delete;

    RemovedLineStore& store() noexcept { return store_; }
    const RemovedLineStore& store() const noexcept { return store_; }
    // Shows the lines appended to the store since the last call.
    void showAppended();
    // Gives up the store's last `count` lines (a build stopped by a failed write removed them
    // after the place where its new base stops).
    void dropLastRows(std::size_t count);
    std::size_t rows() const noexcept { return shown_; }

    // Line `i` decoded, whole or cut after `most` characters with "…".
    QString text(std::size_t i, qsizetype most) const;
    // Where line `i` was and what it matched, as the narrow gutter before it shows them: "12→3"
    // (its line number, the kept line's); empty when the build did not say.
    QString gutterText(std::size_t i) const;
    // The kept line that line `i` matched, read back from its base: "Line 12 of 'a.txt'
    // matched line 3 of 'b.txt': TEXT", decoded in that base's encoding; empty when not known.
    // Read here and now; the tooltip reads it on a thread of its own (showKeptTip).
    QString keptLineText(std::size_t i) const;
    // What a screen reader gives as line `i`'s description: why it went and the kept line
    // read back (keptLineText()), after the band above it when it is a run's first line.
    QString spokenWhy(std::size_t i) const;
    static constexpr qsizetype kRowCharacters = 1024;  // a row decodes at most these
    static constexpr qsizetype kTipCharacters = 4096;  // a tooltip shows at most these

    // The selected rows, first and last, when there are any.
    bool selection(std::size_t& first, std::size_t& last) const noexcept;
    std::size_t currentRow() const noexcept { return current_; }
    void selectRows(std::size_t first, std::size_t last);
    void selectAll();
    // The selected lines joined by '\n', decoded; to the clipboard as plain text only.
    QString selectedText() const;
    void copySelection() const;
    // Empties the list; not while a build writes into it (buildRunning).
    void clearList();
    // Whether its menu offers Clear list: whenever no build runs, an empty list's too, whose
    // files may still hold lines (it gives their room back).
    bool clearOffered() const noexcept { return !buildRunning_; }
    void setBuildRunning(bool running) noexcept { buildRunning_ = running; }
    // Writes every line's bytes, each ended by CR LF, as virudi-dedup -r does; false, with
    // `error` set to the message, on failure. Never onto a file a build is reading or writing,
    // this window's (the files `busyFiles` names) or another program's (its lock): that is
    // refused as a second run would be.
    bool saveTo(const QString& path, QString& error) const { return saveTo(path, error, false); }
    // The same with the --why rows of every line, each ended by CR LF.
    bool saveWhyTo(const QString& path, QString& error) const { return saveTo(path, error, true); }
    BusyFiles busyFiles;
    // Save counts as...: offered once a run has ended, done by whoever set it.
    std::function<void()> saveCounts;
    void setCountsOffered(bool offered) noexcept { countsOffered_ = offered; }
    // Save list as... (or Save why rows as...): asks where, offering a name beside the last
    // line's base (BASE.removed.txt, BASE.why.tsv), then saves there.
    void saveAs(bool why);

    // `text` laid out for a tooltip on a screen of `screen` (its available size) in the font
    // of `metrics`: broken into lines no wider than the screen (at a space where there is one),
    // and cut with "…" after as many lines as the screen is high.
    static QString fitOnScreen(const QString& text, const QFontMetrics& metrics, QSize screen);
    // The same for texts shown one after another, a blank line between two, each cut to its
    // share of the screen's height.
    static QString fitOnScreen(const QStringList& parts, const QFontMetrics& metrics, QSize screen);

    // The first row in sight, and how many rows fit (separators included).
    std::size_t topRow() const noexcept;
    std::size_t rowsInSight() const noexcept;
    int rowHeight() const noexcept;
    QRect rowRect(std::size_t row) const;
    // Above the first line of each run a thin separator names its base and when it ran: it
    // is painted only, never a row of the list (Copy, Save and the screen reader's rows are
    // the lines). The label above `row`, empty where none is.
    QString separatorAbove(std::size_t row) const;
    // What the separator above `row` shows in `width` pixels: its label whole when it fits,
    // else with each base named by its file name alone (the folders cut, the names kept),
    // cut at the end only when even that does not fit; the whole label is its tooltip.
    QString separatorShown(std::size_t row, int width) const;

  protected:
    void paintEvent(QPaintEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    bool countsOffered_ = false;
    bool viewportEvent(QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;

  private:
    bool saveTo(const QString& path, QString& error, bool why) const;
    // Line `i`'s kept line: what is said of it, and how to read it (nothing while the build
    // runs).
    struct KeptLine {
        QString said;
        std::optional<KeptLineJob> job;
    };
    KeptLine keptLine(std::size_t i) const;
    // The tooltip's words for it: with the line read, or "…" while it is being read.
    static QString keptLineWords(const KeptLine& kept, const KeptLineBytes* bytes);
    // Shows the kept line that `row` matched in a tooltip at the row, when it is known, after
    // `before` (the row's line whole, when it is cut). The tip shows at once; the kept line is
    // read on the reader's thread and put in when it comes, if the tip is still this one.
    void showKeptTip(std::size_t row, const QStringList& before, QPoint at, const QRect& rect);
    void showKeptTip(std::size_t row);
    // Shows `parts` at `at` (global) for `rect` of the viewport, broken to fit its screen.
    void showTip(const QStringList& parts, QPoint at, const QRect& rect);
    int gutterWidth() const noexcept;
    // After lines have left the store: rows, selection, scroll bar and screen reader follow.
    void rowsLost();
    void updateScrollBar();
    // Makes `row` current (extending the selection from its anchor when `extend`), in sight.
    void moveTo(std::size_t row, bool extend);
    void scrollTo(std::size_t row);
    std::size_t rowAt(int y) const noexcept;

    // Places on screen, one row high each: the lines and, before each run's lines, its
    // separator. Place p holds separator k when p == separators_[k].firstLine + k, and line
    // p - k - 1 after it.
    struct Separator {
        std::size_t firstLine;
        std::string bytes;  // the store's label, to tell it has not changed
        QString label;
        QString named;  // the label with its bases' file names in place of their paths
    };
    QString fitted(const Separator& separator, int width) const;
    struct Place {
        bool separator;
        std::size_t index;  // the separator's, or the line's
    };
    void updateSeparators();
    bool separatorAt(std::size_t row) const noexcept;  // above `row`
    std::size_t places() const noexcept { return shown_ + separators_.size(); }
    std::size_t placeOf(std::size_t row) const noexcept;
    Place at(std::size_t place) const noexcept;
    QRect placeRect(std::size_t place) const;

    RemovedLineStore store_;
    std::size_t shown_ = 0;
    std::vector<Separator> separators_;  // of the runs with lines shown, in order
    std::size_t anchor_ = 0;
    std::size_t current_ = 0;
    bool selected_ = false;  // anchor_..current_ is selected
    bool buildRunning_ = false;
    bool following_ = true;  // the last row was in sight when the view last moved
    // Kept lines are read back on a thread of its own (made at the first tooltip), in the
    // order asked; a result counts only for the latest tip (tipTicket_).
    QThread* reader_ = nullptr;
    QObject* readerContext_ = nullptr;  // lives in reader_
    std::uint64_t tipTicket_ = 0;
};

}  // namespace virudi::ui
