/*
 * Gives a RemovedLinesView a tree for screen readers: one list interface for the widget and one
 * item for each row asked about. Qt reaches the list through accessibleFactory, so the factory
 * must be installed before Qt first looks for the view's interface. The list makes an item in
 * child(), registers it with Qt and keeps its id by row; items hold no text and ask the view each
 * time. tellRowsLost() drops the kept items before it reports the reset, because a row number may
 * stand for another line afterwards.
 */
#include "removedLinesAccessible.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QCoreApplication>
#include <QHash>
#include <QPointer>
#include <algorithm>
#include <climits>
#include <cstdint>

#include "language.h"
#include "removedLines.h"

namespace virudi::ui {

// The minimum is taken before the cast, so row 3,000,000,000 becomes 2,147,483,647 and not a
// negative number.
int clampedRow(std::size_t row) noexcept {
    return static_cast<int>(std::min<std::size_t>(row, INT32_MAX));
}

namespace {

class LineAccessible;

// The list as a screen reader sees it: a list of items, one per line. Items are made as they
// are asked for and kept by row until the list is cleared.
// "1 line", "2 lines": English has no catalogue to give its singular.
QString linesText(std::size_t rows) {
    if (rows == 1 && virudi::languageChosen().empty()) {
        return QStringLiteral("1 line");
    }
    const int n = rows > INT_MAX ? INT_MAX : static_cast<int>(rows);
    return QCoreApplication::translate("virudi", "%n lines", "", n);
}

class LinesAccessible final : public QAccessibleWidget {
  public:
    explicit LinesAccessible(RemovedLinesView* view) : QAccessibleWidget(view, QAccessible::List) {}
    // The items live in Qt's registry and ids_ holds only their ids, so without this they would
    // outlive the list.
    ~LinesAccessible() override { forget(); }
    RemovedLinesView* view() const { return static_cast<RemovedLinesView*>(widget()); }

    int childCount() const override { return clampedRow(view()->rows()); }
    QString text(QAccessible::Text t) const override {
        if (t == QAccessible::Description) {  // how many, beside the name the form gives it
            return linesText(view()->rows());
        }
        return QAccessibleWidget::text(t);
    }
    QAccessibleInterface* child(int index) const override;
    int indexOfChild(const QAccessibleInterface* child) const override;
    QAccessibleInterface* childAt(int x, int y) const override;
    // Items of rows the list no longer has are given up.
    void forget() {
        // Deleting by id destroys the item too, so a pointer that child() returned earlier must
        // not be used after this.
        for (const QAccessible::Id id : std::as_const(ids_)) {
            QAccessible::deleteAccessibleInterface(id);
        }
        ids_.clear();
    }

  private:
    // Row to Qt's id for its item; mutable because child() is const yet adds to it.
    mutable QHash<int, QAccessible::Id> ids_;
};

// One row, known by its number alone. The QPointer turns null when the view is destroyed, so
// isValid() fails and text(), rect() and state() return before they touch the view.
class LineAccessible final : public QAccessibleInterface {
  public:
    LineAccessible(RemovedLinesView* view, int row) : view_(view), row_(row) {}
    int row() const { return row_; }
    bool isValid() const override {
        return view_ != nullptr && static_cast<std::size_t>(row_) < view_->rows();
    }
    QObject* object() const override { return nullptr; }
    QWindow* window() const override { return view_->window()->windowHandle(); }
    QAccessibleInterface* parent() const override {
        return QAccessible::queryAccessibleInterface(view_.data());
    }
    QAccessibleInterface* child(int) const override { return nullptr; }
    int childCount() const override { return 0; }
    int indexOfChild(const QAccessibleInterface*) const override { return -1; }
    QAccessibleInterface* childAt(int, int) const override { return nullptr; }
    // Its name is the line; its description says why it went and what the kept line reads
    // (and, on a run's first line, the band above it: when the run was, and its bases).
    QString text(QAccessible::Text t) const override {
        if (!isValid()) {
            return {};
        }
        const auto row = static_cast<std::size_t>(row_);
        if (t == QAccessible::Name) {
            return view_->text(row, RemovedLinesView::kTipCharacters);
        }
        if (t == QAccessible::Description) {
            return view_->spokenWhy(row);
        }
        return {};
    }
    void setText(QAccessible::Text, const QString&) override {}
    QRect rect() const override {
        if (!isValid()) {
            return {};
        }
        const QRect r = view_->rowRect(static_cast<std::size_t>(row_));
        // Qt wants screen coordinates here, so the viewport's are mapped out; childAt() maps the
        // other way.
        return QRect(view_->viewport()->mapToGlobal(r.topLeft()), r.size());
    }
    QAccessible::Role role() const override { return QAccessible::ListItem; }
    QAccessible::State state() const override {
        QAccessible::State s;
        if (!isValid()) {
            s.invalid = true;
            return s;
        }
        const auto row = static_cast<std::size_t>(row_);
        std::size_t first = 0;
        std::size_t last = 0;
        s.selectable = true;
        s.focusable = true;
        s.readOnly = true;
        // first and last count only when selection() returns true, and both ends are included: 3
        // and 5 select rows 3, 4 and 5.
        s.selected = view_->selection(first, last) && row >= first && row <= last;
        s.focused = view_->hasFocus() && view_->currentRow() == row;
        // With topRow() 100 and rowsInSight() 20, rows 100 to 119 are visible and row 120 is not.
        s.invisible = row < view_->topRow() || row >= view_->topRow() + view_->rowsInSight();
        return s;
    }

  private:
    QPointer<RemovedLinesView> view_;
    int row_;
};

QAccessibleInterface* LinesAccessible::child(int index) const {
    if (index < 0 || index >= childCount()) {
        return nullptr;
    }
    // A row asked for again gets the item it already has; a second one would replace the first's
    // id here, and forget() could no longer delete the first.
    if (const auto found = ids_.constFind(index); found != ids_.constEnd()) {
        return QAccessible::accessibleInterface(*found);
    }
    auto* item = new LineAccessible(view(), index);
    ids_.insert(index, QAccessible::registerAccessibleInterface(item));
    return item;
}

int LinesAccessible::indexOfChild(const QAccessibleInterface* child) const {
    const auto* item = dynamic_cast<const LineAccessible*>(child);
    return item != nullptr ? item->row() : -1;
}

QAccessibleInterface* LinesAccessible::childAt(int x, int y) const {
    const QPoint at = view()->viewport()->mapFromGlobal(QPoint(x, y));
    // Walks only the rows in sight, so the cost does not grow with the list; a point on none of
    // them gives null.
    for (std::size_t row = view()->topRow();
         row < view()->rows() && row < view()->topRow() + view()->rowsInSight(); ++row) {
        if (view()->rowRect(row).contains(at)) {
            return child(clampedRow(row));
        }
    }
    return nullptr;
}

QAccessibleInterface* accessibleFactory(const QString& className, QObject* object) {
    // Null for other classes lets Qt try its other factories. This test is also what the
    // static_cast in view() relies on.
    if (className == QLatin1String(RemovedLinesView::staticMetaObject.className()) &&
        object != nullptr && object->isWidgetType()) {
        return new LinesAccessible(static_cast<RemovedLinesView*>(object));
    }
    return nullptr;
}

}  // namespace

void installRemovedLinesAccessibility() {
    static const bool installed = [] {
        QAccessible::installFactory(accessibleFactory);
        return true;
    }();
    (void)installed;
}

void tellRowsInserted(RemovedLinesView* view, std::size_t first, std::size_t last) {
    if (QAccessible::isActive()) {
        QAccessibleTableModelChangeEvent event(view,
                                               QAccessibleTableModelChangeEvent::RowsInserted);
        event.setFirstRow(clampedRow(first));
        event.setLastRow(clampedRow(last));
        QAccessible::updateAccessibility(&event);
    }
}

void tellRowsLost(RemovedLinesView* view) {
    // Done outside the isActive() test, so items made while a screen reader ran are dropped even
    // if it has stopped since.
    if (auto* list = dynamic_cast<LinesAccessible*>(QAccessible::queryAccessibleInterface(view))) {
        list->forget();
    }
    if (QAccessible::isActive()) {
        QAccessibleTableModelChangeEvent event(view, QAccessibleTableModelChangeEvent::ModelReset);
        QAccessible::updateAccessibility(&event);
    }
}

void tellCurrentRow(RemovedLinesView* view, std::size_t row) {
    if (QAccessible::isActive() && view->hasFocus()) {
        QAccessibleEvent event(view, QAccessible::Focus);
        // The event names the view and a child number; Qt gets the item itself through child().
        event.setChild(clampedRow(row));
        QAccessible::updateAccessibility(&event);
    }
}

}  // namespace virudi::ui
