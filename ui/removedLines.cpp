/*
 * Lays out, paints and navigates a list of lines held in store_, with a band above each run, and
 * offers copying, saving and tooltips for it. Two countings run side by side: a row counts lines
 * alone, while a place counts lines and separators together. The scroll bar's value is a place;
 * anchor_, current_ and shown_ count rows; placeOf() and at() convert between the two. Appended
 * lines enter through showAppended() and lost ones leave through rowsLost(); both settle shown_
 * first, then call updateScrollBar(), which rebuilds the separators the conversions rely on.
 * Tooltips appear at once and are completed later by a read on a second thread, matched to its tip
 * by tipTicket_.
 */
#include "removedLines.h"

#include <QContextMenuEvent>
#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QHelpEvent>
#include <QKeyEvent>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QScreen>
#include <QScrollBar>
#include <QStyle>
#include <QStyleOptionFocusRect>
#include <QThread>
#include <QToolTip>
#include <algorithm>
#include <string>

#include "decodedLine.h"
#include "removedLinesAccessible.h"
#include "removedLinesSave.h"

namespace virudi::ui {

namespace {

// How far a row's text stands from its left edge.
constexpr int kTextMargin = 3;
// The gutter's arrows: the kept line is in the removed line's own file, in an earlier one, or
// (keeping the last line of each key) in a later one.
constexpr QChar kSameFile(0x2192);
constexpr QChar kEarlierFile(0x2197);
constexpr QChar kSimilarTo(0x2248);  // removed as similar to the line named
constexpr QChar kLaterFile(0x2198);

}  // namespace

RemovedLinesView::~RemovedLinesView() {
    // No read may post to this view once it is gone: the reader ends first.
    if (reader_ != nullptr) {
        reader_->quit();
        // quit() ends the thread's event loop once the job in hand returns, and wait() blocks
        // until then. Results already posted to the view are discarded with it. The thread object
        // is the view's child, so it must have stopped before the base destructor deletes it.
        reader_->wait();
    }
}

RemovedLinesView::RemovedLinesView(QWidget* parent) : QAbstractScrollArea(parent) {
    installRemovedLinesAccessibility();
    setFocusPolicy(Qt::StrongFocus);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // One step is one place, not one pixel, so positions and sizes here are counted in rows and
    // turned into pixels by rowHeight().
    verticalScrollBar()->setSingleStep(1);
    viewport()->setBackgroundRole(QPalette::Base);
    viewport()->setAutoFillBackground(true);
    connect(verticalScrollBar(), &QScrollBar::valueChanged, viewport(),
            qOverload<>(&QWidget::update));
    // Whether the last row was in sight when the view last moved: the list follows new rows
    // then (a range grown since does not move the view, nor change this).
    connect(verticalScrollBar(), &QScrollBar::valueChanged, this,
            [this](int value) { following_ = value >= verticalScrollBar()->maximum(); });
}

// The one height shared by lines and separators. rowsInSight(), placeRect() and rowAt() all divide
// or multiply by it, so a row of another height would break the mapping between pixels and places.
int RemovedLinesView::rowHeight() const noexcept {
    return fontMetrics().height() + 2;
}

// When a separator is the topmost place, the answer is the first line under it. On an empty list
// the answer is 0, which is then no valid row.
std::size_t RemovedLinesView::topRow() const noexcept {
    const Place top = at(static_cast<std::size_t>(verticalScrollBar()->value()));
    return top.separator ? separators_[top.index].firstLine : top.index;
}

void RemovedLinesView::updateSeparators() {
    // Called at every batch of lines shown: the separators already there are kept as they
    // are, and only a new run's label is decoded.
    std::size_t kept = 0;
    for (std::size_t k = 0; k < store_.runs(); ++k) {
        const std::size_t first = store_.runFirstLine(k);
        // A run ends where the next begins, and the last one ends at shown_. With runs starting at
        // 0, 5 and 5 and 8 lines shown, the second has first 5 and end 5 and is skipped, so
        // separators stand at 0 and 5. Skipping empty runs keeps firstLine strictly increasing,
        // which the searches in placeOf() and at() need.
        const std::size_t end = k + 1 < store_.runs() ? store_.runFirstLine(k + 1) : shown_;
        if (first >= std::min(end, shown_)) {
            continue;  // a run with no lines in the list
        }
        // Both the position and the label's bytes must agree for the decoded label to be reused.
        if (kept < separators_.size() && separators_[kept].firstLine == first &&
            separators_[kept].bytes == store_.runLabel(k)) {
            ++kept;
            continue;
        }
        // From the first mismatch on, the old separators are dropped and built anew, so the
        // vector's size equals kept for the rest of the loop.
        separators_.resize(kept);
        const QString label = QString::fromStdString(store_.runLabel(k));
        QString named = label;
        for (const RemovedLineStore::RunFile& file : store_.filesOf(first)) {
            // The path is put in native form first because it is looked for as text inside the
            // label; where it is not found, the label stays as it was.
            const QString path = QDir::toNativeSeparators(QString::fromStdString(file.path));
            named.replace(path, QFileInfo(path).fileName());
        }
        separators_.push_back({first, store_.runLabel(k), label, named});
        ++kept;
    }
    // Cuts off separators left over when the runs now reach fewer lines than before.
    separators_.resize(kept);
}

std::size_t RemovedLinesView::placeOf(std::size_t row) const noexcept {
    const auto after =
        std::upper_bound(separators_.begin(), separators_.end(), row,
                         [](std::size_t r, const Separator& s) { return r < s.firstLine; });
    return row + static_cast<std::size_t>(after - separators_.begin());
}

RemovedLinesView::Place RemovedLinesView::at(std::size_t place) const noexcept {
    // The last separator at or before `place`: separator k sits at firstLine + k.
    std::size_t low = 0;
    std::size_t high = separators_.size();
    while (low < high) {
        const std::size_t mid = low + (high - low) / 2;
        // firstLine + mid grows with mid, so the search ends with low as the number of separators
        // at or before the place.
        if (separators_[mid].firstLine + mid <= place) {
            low = mid + 1;
        } else {
            high = mid;
        }
    }
    if (low == 0) {
        return {false, place};
    }
    const std::size_t k = low - 1;
    if (separators_[k].firstLine + k == place) {
        return {true, k};
    }
    return {false, place - k - 1};
}

bool RemovedLinesView::separatorAt(std::size_t row) const noexcept {
    const auto it =
        std::lower_bound(separators_.begin(), separators_.end(), row,
                         [](const Separator& s, std::size_t r) { return s.firstLine < r; });
    return it != separators_.end() && it->firstLine == row;
}

QString RemovedLinesView::separatorAbove(std::size_t row) const {
    return separatorAt(row) ? separators_[placeOf(row) - row - 1].label : QString();
}

QString RemovedLinesView::separatorShown(std::size_t row, int width) const {
    return separatorAt(row) ? fitted(separators_[placeOf(row) - row - 1], width) : QString();
}

QString RemovedLinesView::fitted(const Separator& separator, int width) const {
    const QFontMetrics metrics = fontMetrics();
    if (metrics.horizontalAdvance(separator.label) <= width) {
        return separator.label;
    }
    // elidedText() returns the shorter wording unchanged when it fits, so it needs no measuring of
    // its own.
    return metrics.elidedText(separator.named, Qt::ElideRight, width);
}

std::size_t RemovedLinesView::rowsInSight() const noexcept {
    // Counts whole rows; a row cut by the lower edge is left out, and paintEvent() adds it back.
    // The minimum of 1 keeps paging and scrolling moving in a viewport lower than one row.
    return static_cast<std::size_t>(std::max(1, viewport()->height() / rowHeight()));
}

QRect RemovedLinesView::rowRect(std::size_t row) const {
    return placeRect(placeOf(row));
}

QRect RemovedLinesView::placeRect(std::size_t place) const {
    // Rows far out of sight (a screen reader may ask of any) lie beyond the edges, clamped
    // so that the rectangle's arithmetic stays within int.
    constexpr std::int64_t kFar = std::numeric_limits<int>::max() / 4;
    // Signed, because a place above the top has a negative offset: place 3 with the bar at 10
    // gives -7, seven rows above the viewport.
    const std::int64_t offset =
        static_cast<std::int64_t>(place) - static_cast<std::int64_t>(verticalScrollBar()->value());
    const std::int64_t y = std::clamp(offset * rowHeight(), -kFar, kFar);
    return QRect(0, static_cast<int>(y), viewport()->width(), rowHeight());
}

// Always gives a valid row while there are lines: a y above the viewport counts as the top place,
// and one below the last line as the last line. Callers that must know whether the point is really
// on the row test rowRect() as well.
std::size_t RemovedLinesView::rowAt(int y) const noexcept {
    if (shown_ == 0) {
        return 0;
    }
    const Place p = at(static_cast<std::size_t>(verticalScrollBar()->value()) +
                       static_cast<std::size_t>(std::max(0, y) / rowHeight()));
    // A separator stands for the first line under it.
    const std::size_t row = p.separator ? separators_[p.index].firstLine : p.index;
    return std::min(row, shown_ - 1);
}

QString RemovedLinesView::text(std::size_t i, qsizetype most) const {
    const std::string_view bytes = store_.line(i);
    return decodedLine(bytes, store_.readOf(i).of(bytes), most);
}

QString RemovedLinesView::gutterText(std::size_t i) const {
    const LinePlaces p = store_.places(i);
    // No place was recorded for this line. Callers take the empty text as the sign that there are
    // no why rows to offer.
    if (p.own == 0) {
        return {};
    }
    // "12→3": line 3 of the same file; "12↗3": of an earlier file, "3↘12" of a later one (the
    // tooltip names it).
    const std::size_t own = LinePlaces::base(p.own);
    const std::size_t kept = LinePlaces::base(p.kept);
    const QChar arrow = p.similar()   ? kSimilarTo
                        : kept == own ? kSameFile
                        : kept < own  ? kEarlierFile
                                      : kLaterFile;
    return QString::number(LinePlaces::line(p.own)) + arrow +
           QString::number(LinePlaces::line(p.kept));
}

RemovedLinesView::KeptLine RemovedLinesView::keptLine(std::size_t i) const {
    KeptLine kept;
    if (const auto why = lineWhy(store_, i)) {
        const QString pattern = why->similar ? tr("Line %1 of '%2' was similar to line %3 of '%4'")
                                             : tr("Line %1 of '%2' matched line %3 of '%4'");
        // The translated pattern goes over as UTF-8 in a std::string because matchedWords() works
        // without Qt. It fills in %1 to %4, so a translation has to keep all four.
        kept.said = QString::fromStdString(matchedWords(*why, pattern.toStdString()));
        kept.job = keptLineJob(store_, i);
    }
    return kept;
}

// The words grow with what is known. Without a job nothing more will come, so they end in a full
// stop; with a job but no bytes they end in an ellipsis; with bytes they end in the line's text or
// in the reason it could not be given. showKeptTip() calls this twice for one tip, first without
// the bytes and then with them.
QString RemovedLinesView::keptLineWords(const KeptLine& kept, const KeptLineBytes* bytes) {
    if (!kept.job) {
        return kept.said.isEmpty() ? QString() : kept.said + u'.';
    }
    if (bytes == nullptr) {
        return kept.said + QChar(0x2026);  // being read
    }
    switch (bytes->how) {
        case KeptLineBytes::How::changed:
            return tr("%1 (the base has changed since the run).").arg(kept.said);
        case KeptLineBytes::How::failed:
            return kept.said + QStringLiteral(" (") + QString::fromStdString(bytes->text) +
                   QStringLiteral(").");
        case KeptLineBytes::How::read:
            break;
    }
    return kept.said + QStringLiteral(": ") +
           decodedLine(bytes->text, kept.job->read.of(bytes->text), kTipCharacters);
}

// Joins the band and the reason with a full stop between them, or gives whichever one exists
// alone. keptLineText() reads the base on the calling thread, so this can take as long as the file
// does.
QString RemovedLinesView::spokenWhy(std::size_t i) const {
    QString why = keptLineText(i);
    if (const QString band = separatorAbove(i); !band.isEmpty()) {
        why = band + (why.isEmpty() ? QString() : QStringLiteral(". ") + why);
    }
    return why;
}

QString RemovedLinesView::keptLineText(std::size_t i) const {
    const KeptLine kept = keptLine(i);
    if (!kept.job) {
        return keptLineWords(kept, nullptr);
    }
    const KeptLineBytes bytes = readKeptLine(*kept.job);
    return keptLineWords(kept, &bytes);
}

int RemovedLinesView::gutterWidth() const noexcept {
    // 0 means that no line has a recorded place; the gutter then takes no room and paintEvent()
    // skips it.
    const std::uint64_t widestLine = store_.widestLine();
    if (widestLine == 0) {
        return 0;
    }
    const int digits = static_cast<int>(std::to_string(widestLine).size());
    const QFontMetrics metrics = fontMetrics();
    // Room for two numbers as long as the widest, the widest arrow and a margin on each side. A
    // widest line of 1200 has 4 digits, so 8 digits are reserved, plus an arrow and 6 pixels.
    return metrics.horizontalAdvance(QString(2 * digits, u'0')) +
           std::max({metrics.horizontalAdvance(kSameFile), metrics.horizontalAdvance(kEarlierFile),
                     metrics.horizontalAdvance(kLaterFile),
                     metrics.horizontalAdvance(kSimilarTo)}) +
           2 * kTextMargin;
}

void RemovedLinesView::updateScrollBar() {
    // Must come first: places() counts the separators, so the range below would be wrong with
    // stale ones.
    updateSeparators();
    const std::size_t sight = rowsInSight();
    // The highest value puts the last place on the lowest whole row: 100 places with 30 in sight
    // give a range of 0 to 70. When everything fits the range is 0 to 0; the test keeps the
    // unsigned subtraction from wrapping.
    const std::size_t most = places() > sight ? places() - sight : 0;
    verticalScrollBar()->setRange(0, clampedRow(most));
    verticalScrollBar()->setPageStep(static_cast<int>(sight));
}

// Expects the store to have grown or stayed the same since the last call. Lines that leave the
// store have to go through rowsLost(), which lowers shown_ at once.
void RemovedLinesView::showAppended() {
    if (store_.size() == shown_) {
        return;
    }
    const std::size_t before = shown_;
    // With its last row in sight the list follows the new ones, as a log's view does; scrolled
    // up, it stays where the user put it.
    const bool following = following_ || before == 0;
    shown_ = store_.size();  // every line: Select All, Copy and Save take them all
    updateScrollBar();
    if (following) {
        verticalScrollBar()->setValue(verticalScrollBar()->maximum());
    }
    // Asked for explicitly even when following, because setValue() emits no signal when the value
    // stays the same, as it does while all rows still fit. When the user has scrolled up and the
    // new rows lie below the viewport, no repaint is needed.
    if (following || before < topRow() + rowsInSight()) {  // new rows in sight
        viewport()->update();
    }
    tellRowsInserted(this, before, shown_ - 1);
}

void RemovedLinesView::dropLastRows(std::size_t count) {
    store_.dropLast(count);
    rowsLost();
}

void RemovedLinesView::clearList() {
    if (buildRunning_) {
        return;
    }
    store_.clear();
    rowsLost();
}

// shown_ is only ever lowered here, never raised. With 100 rows shown and 120 lines stored,
// dropping 30 leaves 90 shown; dropping 10 leaves 100 shown, and the other 10 wait for
// showAppended().
void RemovedLinesView::rowsLost() {
    shown_ = std::min(shown_, store_.size());
    // Anchor and current row are pulled back to the last row left, or to 0 when the list is empty,
    // so that neither points past the lines. The selection itself ends only when no rows remain.
    anchor_ = std::min(anchor_, shown_ == 0 ? 0 : shown_ - 1);
    current_ = std::min(current_, shown_ == 0 ? 0 : shown_ - 1);
    selected_ = selected_ && shown_ > 0;
    updateScrollBar();
    viewport()->update();
    // Told last, so that whatever a screen reader asks in answer finds the new rows and scroll
    // range in place.
    tellRowsLost(this);
}

// Puts the two ends in order, since extending upwards leaves the anchor below the current row:
// anchor 9 and current 4 give 4 to 9. When it returns false, first and last are left untouched, so
// callers must look at the result before using them.
bool RemovedLinesView::selection(std::size_t& first, std::size_t& last) const noexcept {
    if (!selected_ || shown_ == 0) {
        return false;
    }
    first = std::min(anchor_, current_);
    last = std::min(std::max(anchor_, current_), shown_ - 1);
    return true;
}

// Sets the range without scrolling or telling the screen reader, unlike moveTo(). Select All
// therefore leaves the view where it is, though the current row becomes the last one and the next
// arrow key starts from there.
void RemovedLinesView::selectRows(std::size_t first, std::size_t last) {
    if (shown_ == 0) {
        return;
    }
    anchor_ = std::min(first, shown_ - 1);
    current_ = std::min(last, shown_ - 1);
    selected_ = true;
    viewport()->update();
}

void RemovedLinesView::selectAll() {
    selectRows(0, shown_ == 0 ? 0 : shown_ - 1);
}

QString RemovedLinesView::selectedText() const {
    std::size_t first = 0;
    std::size_t last = 0;
    return selection(first, last) ? linesText(store_, first, last) : QString();
}

void RemovedLinesView::copySelection() const {
    std::size_t first = 0;
    std::size_t last = 0;
    if (selection(first, last)) {
        copyLines(store_, first, last);
    }
}

bool RemovedLinesView::saveTo(const QString& path, QString& error, bool why) const {
    // Hands on shown_ rather than the store's size, so lines appended since the last
    // showAppended() are not counted in.
    return saveLines(store_, shown_, path, why, busyFiles, error);
}

void RemovedLinesView::saveAs(bool why) {
    saveLinesAs(this, store_, shown_, why, busyFiles);
}

// Scrolls as little as brings the row into sight, and not at all when it is there already.
void RemovedLinesView::scrollTo(std::size_t row) {
    const auto top = static_cast<std::size_t>(verticalScrollBar()->value());
    const std::size_t sight = rowsInSight();
    const std::size_t place = placeOf(row);
    if (place < top) {  // from above: a run's first line comes with its separator
        verticalScrollBar()->setValue(clampedRow(place - (separatorAt(row) ? 1 : 0)));
    } else if (place >= top + sight) {
        // Puts the place on the lowest whole row: place 50 with 30 in sight sets the bar to 21,
        // which shows places 21 to 50.
        verticalScrollBar()->setValue(clampedRow(place - sight + 1));
    }
}

void RemovedLinesView::moveTo(std::size_t row, bool extend) {
    if (shown_ == 0) {
        return;
    }
    // Callers may pass a row past the end, as the Down and Page Down keys do, and rely on this
    // clamp.
    row = std::min(row, shown_ - 1);
    // A plain move starts a new range at the row. An extending move keeps the anchor of the range
    // there is or, with nothing selected, anchors at the row it leaves: from row 4, Shift+Down
    // gives anchor 4 and current 5, so both rows are selected.
    if (!extend || !selected_) {
        anchor_ = extend ? current_ : row;
    }
    current_ = row;
    selected_ = true;
    scrollTo(row);
    viewport()->update();
    tellCurrentRow(this, row);
}

void RemovedLinesView::keyPressEvent(QKeyEvent* event) {
    if (event == QKeySequence::Copy) {
        copySelection();
        return;
    }
    if (event == QKeySequence::SelectAll) {
        selectAll();
        return;
    }
    const bool extend = (event->modifiers() & Qt::ShiftModifier) != 0;
    // One row less than fits, so that a row of the old page stays in sight as a landmark; at least
    // 1, so that the key always moves.
    const std::size_t page = std::max<std::size_t>(1, rowsInSight() - 1);
    const std::size_t last = shown_ == 0 ? 0 : shown_ - 1;
    switch (event->key()) {
        case Qt::Key_Up:
            moveTo(current_ == 0 ? 0 : current_ - 1, extend);
            break;
        case Qt::Key_Down:
            moveTo(current_ + 1, extend);
            break;
        case Qt::Key_PageUp:
            moveTo(current_ > page ? current_ - page : 0, extend);
            break;
        case Qt::Key_PageDown:
            moveTo(current_ + page, extend);
            break;
        case Qt::Key_Home:  // with Ctrl or without: one column has no line to go to the start of
            moveTo(0, extend);
            break;
        case Qt::Key_End:
            moveTo(last, extend);
            break;
        default:
            // Keys not handled here go to the base class and return early, so they neither move
            // the current row nor bring up its tip.
            QAbstractScrollArea::keyPressEvent(event);
            return;
    }
    showKeptTip(current_);  // the kept line of the row the keyboard came to
}

void RemovedLinesView::showKeptTip(std::size_t row) {
    const QRect r = rowRect(row);
    showKeptTip(row, {}, viewport()->mapToGlobal(r.bottomLeft()), r);
}

void RemovedLinesView::showKeptTip(std::size_t row, const QStringList& before, QPoint at,
                                   const QRect& rect) {
    // Counted up before anything else, even when no tip follows, so that a read still under way
    // for an earlier tip can no longer put its text into this one.
    const std::uint64_t ticket = ++tipTicket_;
    const KeptLine kept = shown_ > 0 ? keptLine(row) : KeptLine{};
    QStringList parts = before;
    if (!kept.said.isEmpty()) {
        parts.append(keptLineWords(kept, nullptr));
    }
    if (parts.isEmpty()) {
        QToolTip::hideText();
        return;
    }
    showTip(parts, at, rect);
    if (!kept.job) {
        return;
    }
    if (reader_ == nullptr) {
        reader_ = new QThread(this);
        // Made without a parent, because an object with a parent cannot be moved to another
        // thread. It is deleted through the thread's finished signal instead. Its one job is to
        // make the reads run in that thread, one after another.
        readerContext_ = new QObject;
        readerContext_->moveToThread(reader_);
        connect(reader_, &QThread::finished, readerContext_, &QObject::deleteLater);
        reader_->start();
    }
    // Read there; shown here, when this is still the latest tip and it is still up. The view
    // outlives the reader's work: its destructor waits for the thread.
    QMetaObject::invokeMethod(
        readerContext_,
        [this, ticket, kept, before, at, rect] {
            // Runs on the reader's thread, so it works from its own copy of the job and does not
            // touch store_, which the view's thread may be changing. The view is used here only as
            // the address for the result.
            KeptLineBytes bytes = readKeptLine(*kept.job);
            QMetaObject::invokeMethod(
                this,
                [this, ticket, kept, before, at, rect, bytes = std::move(bytes)] {
                    // Back on the view's thread, which is why tipTicket_ needs no lock. A tip
                    // hidden in the meantime stays hidden rather than popping up again when its
                    // line arrives.
                    if (ticket == tipTicket_ && QToolTip::isVisible()) {
                        QStringList whole = before;
                        whole.append(keptLineWords(kept, &bytes));
                        showTip(whole, at, rect);
                    }
                },
                Qt::QueuedConnection);
        },
        Qt::QueuedConnection);
}

void RemovedLinesView::showTip(const QStringList& parts, QPoint at, const QRect& rect) {
    // screenAt() gives null for a point on no screen. The primary screen stands in, and with no
    // screen at all the parts are shown joined but not broken to fit.
    const QScreen* screen = QGuiApplication::screenAt(at);
    if (screen == nullptr) {
        screen = QGuiApplication::primaryScreen();
    }
    QToolTip::showText(at,
                       screen == nullptr ? parts.join(QStringLiteral("\n\n"))
                                         : fitOnScreen(parts, QFontMetrics(QToolTip::font()),
                                                       screen->availableSize()),
                       viewport(), rect);
}

void RemovedLinesView::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton && event->button() != Qt::RightButton) {
        return;
    }
    if (shown_ == 0) {
        return;
    }
    const std::size_t row = rowAt(event->position().toPoint().y());
    std::size_t first = 0;
    std::size_t last = 0;
    // A right click inside the selection leaves it alone. One outside goes on to moveTo(), so the
    // row clicked becomes the selection before the menu opens.
    if (event->button() == Qt::RightButton && selection(first, last) && row >= first &&
        row <= last) {
        return;  // the context menu acts on the selection as it is
    }
    moveTo(row, (event->modifiers() & Qt::ShiftModifier) != 0);
}

void RemovedLinesView::mouseMoveEvent(QMouseEvent* event) {
    if ((event->buttons() & Qt::LeftButton) != 0 && shown_ > 0) {
        // Extends from the anchor the press has set. A y below the viewport maps to rows past
        // those in sight, so moveTo() scrolls down to them: with rows 20 pixels high, y = 640 is
        // 32 places below the top.
        moveTo(rowAt(event->position().toPoint().y()), true);
    }
}

void RemovedLinesView::contextMenuEvent(QContextMenuEvent* event) {
    QMenu menu(this);
    std::size_t first = 0;
    std::size_t last = 0;
    QAction* copy = menu.addAction(tr("&Copy"), this, [this] { copySelection(); });
    copy->setShortcut(QKeySequence::Copy);
    copy->setEnabled(selection(first, last));
    QAction* all = menu.addAction(tr("Select &All"), this, [this] { selectAll(); });
    all->setShortcut(QKeySequence::SelectAll);
    menu.addSeparator();
    menu.addAction(tr("C&lear list"), this, [this] { clearList(); })->setEnabled(clearOffered());
    menu.addAction(tr("&Save list as..."), this, [this] { saveAs(false); })->setEnabled(shown_ > 0);
    menu.addSeparator();
    // Where each line was and what it matched, apart from the lines' own text.
    menu.addAction(tr("Copy &why rows"), this,
                   [this] {
                       // The selection is asked for again when the entry is chosen, since exec()
                       // runs an event loop in which the list can change while the menu is open.
                       std::size_t from = 0;
                       std::size_t to = 0;
                       if (selection(from, to)) {
                           copyWhyRows(store_, from, to);
                       }
                   })
        ->setEnabled(selection(first, last) && !gutterText(first).isEmpty());
    menu.addAction(tr("Save w&hy rows as..."), this, [this] { saveAs(true); })
        ->setEnabled(shown_ > 0 && !gutterText(shown_ - 1).isEmpty());
    // The entry exists only when a handler has been set; calling an empty std::function would
    // throw.
    if (saveCounts) {
        menu.addSeparator();
        menu.addAction(tr("Save c&ounts as..."), this, [this] { saveCounts(); })
            ->setEnabled(countsOffered_ && !buildRunning_);
    }
    // From the keyboard (the Menu key, Shift+F10) the menu opens at the current row.
    const QPoint at = event->reason() == QContextMenuEvent::Keyboard && shown_ > 0
                          ? viewport()->mapToGlobal(rowRect(current_).center())
                          : event->globalPos();
    menu.exec(at);
}

bool RemovedLinesView::viewportEvent(QEvent* event) {
    if (event->type() == QEvent::ToolTip) {
        const auto* help = static_cast<QHelpEvent*>(event);
        // This row cannot tell a separator from the line under it, as rowAt() gives the same row
        // for both. The place is therefore worked out separately below and tested first.
        const std::size_t row = rowAt(help->pos().y());
        // On a separator: its label whole, when it is shown cut.
        const std::size_t place =
            static_cast<std::size_t>(verticalScrollBar()->value()) +
            static_cast<std::size_t>(std::max(0, help->pos().y()) / rowHeight());
        if (shown_ > 0 && place < places() && at(place).separator) {
            const Separator& separator = separators_[at(place).index];
            const int width = viewport()->width() - 2 * kTextMargin;
            if (fitted(separator, width) != separator.label) {
                showTip(QStringList{separator.label}, help->globalPos(), placeRect(place));
                return true;
            }
            QToolTip::hideText();
            // Ignoring the event while returning true tells Qt that the request was dealt with and
            // that there is no tip to show here.
            event->ignore();
            return true;
        }
        // rowAt() clamps to the last line, so the rectangle is what rules out a pointer in the
        // empty space below it.
        if (shown_ > 0 && rowRect(row).contains(help->pos())) {
            const QString shown = text(row, kRowCharacters);
            const bool cut =
                fontMetrics().horizontalAdvance(shown) + 2 * kTextMargin + gutterWidth() >
                viewport()->width();
            if (cut || store_.places(row).own != 0) {
                // The line whole when it is cut, and the kept line it matched.
                showKeptTip(row, cut ? QStringList{text(row, kTipCharacters)} : QStringList{},
                            help->globalPos(), rowRect(row));
                return true;
            }
        }
        QToolTip::hideText();
        event->ignore();
        return true;
    }
    return QAbstractScrollArea::viewportEvent(event);
}

QString RemovedLinesView::fitOnScreen(const QString& text, const QFontMetrics& metrics,
                                      QSize screen) {
    return fitOnScreen(QStringList{text}, metrics, screen);
}

QString RemovedLinesView::fitOnScreen(const QStringList& parts, const QFontMetrics& metrics,
                                      QSize screen) {
    // Room for the tooltip's own frame and margins, and for where it stands off the pointer.
    constexpr int kFrame = 48;
    const int width = std::max(metrics.averageCharWidth() * 8, screen.width() - kFrame);
    // At least one row, and never a division by zero. A height of 1080 with a line spacing of 16
    // gives (1080 - 48) / 16 = 64 rows.
    const int rows = std::max(1, (screen.height() - kFrame) / std::max(1, metrics.lineSpacing()));
    // Each part has its share of the height, a blank line between two: a long line does not
    // push the one after it off the screen.
    const auto count = static_cast<int>(std::max<qsizetype>(1, parts.size()));
    // The blank lines between parts are taken off before sharing: 64 rows for two parts leave (64
    // - 1) / 2 = 31 lines each.
    const int most = std::max(1, (rows - (count - 1)) / count);
    const QString ellipsis(QChar(0x2026));
    QStringList fitted;
    for (const QString& text : parts) {
        QStringList lines;
        qsizetype from = 0;
        while (from < text.size()) {
            // Reached only while text remains, so a part that exactly fills its share gets no
            // ellipsis. The last line gives up characters from its end until the ellipsis fits
            // within the width.
            if (lines.size() == most) {  // no more room: the last line says there was more
                QString& last = lines.last();
                while (!last.isEmpty() && metrics.horizontalAdvance(last + ellipsis) > width) {
                    last.chop(1);
                }
                last += ellipsis;
                break;
            }
            qsizetype end = from;
            qsizetype space = -1;
            int used = 0;
            while (end < text.size()) {
                const int advance = metrics.horizontalAdvance(text.at(end));
                // The first character of a line is taken even when it is wider than the width;
                // without that, end would stay at from and the outer loop would never finish.
                if (used + advance > width && end > from) {
                    break;
                }
                used += advance;
                if (text.at(end) == u' ') {
                    space = end;
                }
                ++end;
            }
            if (end < text.size() && space > from) {  // broken at the last space that fits
                // The space stays at the end of its line, so no character is lost. With room for
                // ten equal characters, "hello world" stops at end 10 with space 5; the line is
                // "hello " and the next starts at 6.
                end = space + 1;
            }
            lines.append(text.mid(from, end - from));
            from = end;
        }
        fitted.append(lines.join(u'\n'));
    }
    return fitted.join(QStringLiteral("\n\n"));
}

void RemovedLinesView::resizeEvent(QResizeEvent* event) {
    QAbstractScrollArea::resizeEvent(event);
    // The height decides how many rows are in sight, so the scroll range and page step have to be
    // worked out again.
    updateScrollBar();
}

void RemovedLinesView::focusInEvent(QFocusEvent* event) {
    QAbstractScrollArea::focusInEvent(event);
    // Focus decides the colour group of the rows and whether the current one has its focus frame,
    // so the rows are painted again here and when focus goes.
    viewport()->update();
}

void RemovedLinesView::focusOutEvent(QFocusEvent* event) {
    QAbstractScrollArea::focusOutEvent(event);
    viewport()->update();
}

void RemovedLinesView::paintEvent(QPaintEvent*) {
    QPainter painter(viewport());
    const QPalette& pal = palette();
    std::size_t first = 0;
    std::size_t last = 0;
    const bool any = selection(first, last);
    const auto top = static_cast<std::size_t>(verticalScrollBar()->value());
    // One place more than fits whole, for the row cut by the lower edge; the bound by places()
    // keeps at() within the list.
    const std::size_t end = std::min(places(), top + rowsInSight() + 1);
    const int gutter = gutterWidth();  // the same for every row
    for (std::size_t place = top; place < end; ++place) {
        const QRect r = placeRect(place);
        const Place p = at(place);
        if (p.separator) {
            painter.fillRect(r, pal.brush(QPalette::AlternateBase));
            painter.setPen(pal.color(QPalette::PlaceholderText));
            painter.drawLine(r.bottomLeft(), r.bottomRight());
            const QRect textRect = r.adjusted(kTextMargin, 0, -kTextMargin, 0);
            painter.drawText(textRect, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
                             fitted(separators_[p.index], textRect.width()));
            continue;
        }
        const std::size_t row = p.index;
        const bool selected = any && row >= first && row <= last;
        // A selection out of focus in the inactive group's colours, its text as well as its
        // background: the active group's text is unreadable on some styles' inactive highlight.
        const QPalette::ColorGroup group = hasFocus() ? QPalette::Active : QPalette::Inactive;
        if (selected) {
            painter.fillRect(r, pal.brush(group, QPalette::Highlight));
        }
        if (gutter > 0) {  // where the line was and what it matched, apart from its text
            painter.setPen(
                pal.color(group, selected ? QPalette::HighlightedText : QPalette::PlaceholderText));
            // The numbers are right-aligned in a box with a margin on both sides: a gutter of 80
            // pixels gives them 3 to 77, and the line's text starts at 83.
            painter.drawText(r.adjusted(kTextMargin, 0, 0, 0).left(), r.top(),
                             gutter - 2 * kTextMargin, r.height(),
                             Qt::AlignRight | Qt::AlignVCenter | Qt::TextSingleLine,
                             gutterText(row));
        }
        painter.setPen(pal.color(group, selected ? QPalette::HighlightedText : QPalette::Text));
        const QRect textRect = r.adjusted(kTextMargin + gutter, 0, -kTextMargin, 0);
        // Decodes a bounded prefix, so a very long line costs no more to paint than its first
        // kRowCharacters characters.
        const QString line = text(row, kRowCharacters);
        if (line.contains(QChar(0x2400))) {  // a byte 0: no font need have its glyph
            drawMarkedLine(painter, textRect, line, font());
        } else {
            painter.drawText(textRect, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
                             fontMetrics().elidedText(line, Qt::ElideRight, textRect.width()));
        }
        if (hasFocus() && row == current_) {
            QStyleOptionFocusRect focus;
            focus.initFrom(this);
            focus.rect = r;
            focus.backgroundColor = pal.color(selected ? QPalette::Highlight : QPalette::Base);
            style()->drawPrimitive(QStyle::PE_FrameFocusRect, &focus, &painter, this);
        }
    }
}

}  // namespace virudi::ui
