/*
 * Shows pairs of similar lines in a table, with the characters in which their keys differ picked
 * out. setRun() hands the model the pairs and the files they point into; a row's two texts are
 * fetched only when data() first needs them, then kept until the next setRun() or clear(). row()
 * compares the two keys with differences() and stores the result as strings of '0' and '1', which
 * the delegate reads through kMarksRole to paint the marked characters. The view changes nothing
 * itself: it passes the selected pairs, or the wish to save, to the callbacks set on it.
 */
#include "similarKeys.h"

#include <QContextMenuEvent>
#include <QCoreApplication>
#include <QHeaderView>
#include <QKeyEvent>
#include <QMenu>
#include <QPainter>
#include <QStyledItemDelegate>
#include <algorithm>

#include "decodedLine.h"
#include "language.h"
#include "removedLineWhy.h"

namespace virudi::ui {

// Marks the characters that a shortest series of edits changes, adds or drops, ignoring case. A
// table of edit costs is filled from the front and then walked back from its last cell. For "cat"
// and "cart" the cost is 1: the walk matches the t, finds that only an insertion explains the r,
// marks it in b, then matches a and c, so nothing in a is marked. Time and memory grow with the
// product of the lengths, so callers should pass keys and not whole long lines.
Differences differences(const QString& a, const QString& b) {
    const auto n = static_cast<std::size_t>(a.size());
    const auto m = static_cast<std::size_t>(b.size());
    const auto same = [&](std::size_t i, std::size_t j) {
        return a[static_cast<qsizetype>(i)].toCaseFolded() ==
               b[static_cast<qsizetype>(j)].toCaseFolded();
    };
    // The whole table (keys are short), then one way back through it.
    std::vector<unsigned> cost((n + 1) * (m + 1));
    // at(i, j) is the cost of turning the first i characters of a into the first j of b, hence one
    // more row and column than there are characters.
    const auto at = [&](std::size_t i, std::size_t j) -> unsigned& {
        return cost[i * (m + 1) + j];
    };
    for (std::size_t i = 0; i <= n; ++i) {
        for (std::size_t j = 0; j <= m; ++j) {
            if (i == 0 || j == 0) {
                // Against an empty text every character is one edit, so the cost is the other
                // length.
                at(i, j) = static_cast<unsigned>(i + j);
            } else {
                // The cheapest of dropping a character of a, adding one of b, or pairing the two.
                // All three cells were filled earlier because i and j both run upwards.
                at(i, j) = std::min({at(i - 1, j) + 1, at(i, j - 1) + 1,
                                     at(i - 1, j - 1) + (same(i - 1, j - 1) ? 0u : 1u)});
            }
        }
    }
    Differences d{std::vector<bool>(n, false), std::vector<bool>(m, false)};
    for (std::size_t i = n, j = m; i > 0 || j > 0;) {
        // Pairing is tried first, so where costs tie a replaced character is marked in both texts
        // rather than as a drop and an addition.
        if (i > 0 && j > 0 && at(i, j) == at(i - 1, j - 1) + (same(i - 1, j - 1) ? 0u : 1u)) {
            d.a[i - 1] = d.b[j - 1] = !same(i - 1, j - 1);
            --i, --j;
        } else if (i > 0 && at(i, j) == at(i - 1, j) + 1) {
            d.a[--i] = true;
        } else {
            // j is above 0 here: in column 0 each cost is one more than the cell before it, so the
            // branch above would have been taken.
            d.b[--j] = true;
        }
    }
    return d;
}

namespace {

// Characters to show of a line.
constexpr qsizetype kMostShown = 400;

// A cell's text with the characters its marks name drawn bold on the highlight colour.
class MarkedText final : public QStyledItemDelegate {
  public:
    using QStyledItemDelegate::QStyledItemDelegate;
    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override {
        QStyleOptionViewItem plain = option;
        initStyleOption(&plain, index);
        const QString text = plain.text;
        const QString marks = index.data(SimilarKeysModel::kMarksRole).toString();
        // With the text emptied, the style draws only the rest of the cell, such as its background
        // and selection; the text copied above is then drawn over it piece by piece.
        plain.text.clear();
        plain.widget->style()->drawControl(QStyle::CE_ItemViewItem, &plain, painter, plain.widget);
        QRect area = plain.rect.adjusted(3, 0, -3, 0);
        painter->save();
        painter->setClipRect(plain.rect);
        const bool selected = (option.state & QStyle::State_Selected) != 0;
        const QPalette& palette = option.palette;
        // Each turn draws one stretch of equally marked characters: "cart" with marks "0010" is
        // drawn as "ca", "r" and "t". It stops once the cell's width is used up.
        for (qsizetype from = 0; from < text.size() && area.width() > 0;) {
            // Characters beyond the end of the marks count as unmarked, so a cell without marks is
            // drawn plain.
            const bool marked = from < marks.size() && marks[from] == u'1';
            qsizetype to = from + 1;
            while (to < text.size() && (to < marks.size() && marks[to] == u'1') == marked) {
                ++to;
            }
            const QString part = text.mid(from, to - from);
            QFont font = option.font;
            font.setBold(marked);
            const QFontMetrics metrics(font);
            // Measured in the font of this stretch, because bold is usually wider and the next
            // stretch starts where this one ends.
            const int width = metrics.horizontalAdvance(part);
            const QRect box(area.left(), area.top(), width, area.height());
            if (marked) {
                painter->fillRect(box,
                                  palette.color(selected ? QPalette::Base : QPalette::Highlight));
            }
            painter->setFont(font);
            // A mark is the row's colours turned round: light on the highlight, or the other way.
            painter->setPen(
                palette.color(marked != selected ? QPalette::HighlightedText : QPalette::Text));
            painter->drawText(box, Qt::AlignVCenter | Qt::AlignLeft | Qt::TextSingleLine, part);
            area.setLeft(area.left() + width);
            from = to;
        }
        painter->restore();
    }
};

// One '0' or '1' for each character of the shown text. The marks cover only the key, so the rest
// is filled with '0': three marks 0, 1, 0 and length 6 give "010000".
QString marksOf(const std::vector<bool>& marks, qsizetype length) {
    QString text(length, u'0');
    for (qsizetype i = 0; i < length && static_cast<std::size_t>(i) < marks.size(); ++i) {
        text[i] = marks[static_cast<std::size_t>(i)] ? u'1' : u'0';
    }
    return text;
}

}  // namespace

void SimilarKeysModel::setRun(std::vector<SimilarPair> pairs,
                              std::vector<RemovedLineStore::RunFile> files, char separator) {
    beginResetModel();
    pairs_ = std::move(pairs);
    files_ = std::move(files);
    separator_ = separator;
    // One empty slot for each pair: this drops the texts of the last run and keeps rows_ as long
    // as pairs_, which row() relies on when it indexes both.
    rows_.assign(pairs_.size(), std::nullopt);
    endResetModel();
}

void SimilarKeysModel::clear() {
    // The separator is kept; with no pairs left it is not used until the next setRun() replaces
    // it.
    setRun({}, {}, separator_);
}

int SimilarKeysModel::rowCount(const QModelIndex& parent) const {
    // A table's cells have no children, so a valid parent has no rows.
    return parent.isValid() ? 0 : static_cast<int>(pairs_.size());
}

int SimilarKeysModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : kColumns;
}

// The text to show for a place, which holds both an index into files_ and a line number. An index
// out of range or a line without a job gives an empty text; a changed base or a failed read gives
// a message in brackets, so the table still has a row for the pair.
QString SimilarKeysModel::lineText(std::uint64_t place) const {
    const std::size_t base = LinePlaces::base(place);
    if (base >= files_.size()) {
        return {};
    }
    const RemovedLineStore::RunFile& file = files_[base];
    const std::optional<KeptLineJob> job = lineJob(file, LinePlaces::line(place));
    if (!job) {
        return {};
    }
    const KeptLineBytes read = readKeptLine(*job);
    switch (read.how) {
        case KeptLineBytes::How::read:
            return decodedLine(read.text, file.read().of(read.text), kMostShown);
        case KeptLineBytes::How::changed:
            return QCoreApplication::translate("SimilarKeys",
                                               "(the base has changed since the run)");
        case KeptLineBytes::How::failed:
            break;
    }
    return u'(' + QString::fromStdString(read.text) + u')';
}

namespace {

// "1 edit", "2 edits": English has no catalogue to give its singular.
QString editsText(unsigned distance) {
    if (distance == 1 && virudi::languageChosen().empty()) {
        return QStringLiteral("1 edit");
    }
    const int n = static_cast<int>(distance);
    return QCoreApplication::translate("SimilarKeys", "%n edits", "", n);
}

// `text` with its first letter a capital, as a sentence begins.
QString capitalized(QString text) {
    if (!text.isEmpty()) {
        text[0] = text[0].toUpper();
    }
    return text;
}

}  // namespace

QString SimilarKeysModel::placeWords(std::uint64_t place) const {
    const std::size_t base = LinePlaces::base(place);
    const QString name =
        base < files_.size() ? QString::fromStdString(nativePath(files_[base].path)) : u"?"_qs;
    // The name goes in last, so a "%1" or "%2" inside a file name is not taken for a marker.
    return QCoreApplication::translate("SimilarKeys", "line %1 of '%2'")
        .arg(LinePlaces::line(place))
        .arg(name);
}

// Makes the row on first use and returns the kept one afterwards, so rows never asked for cost no
// reading. r must be a valid row, which data() checks first. The reference holds only until the
// next setRun() or clear().
const SimilarKeysModel::Row& SimilarKeysModel::row(int r) const {
    std::optional<Row>& row = rows_[static_cast<std::size_t>(r)];
    if (!row) {
        const SimilarPair& pair = pairs_[static_cast<std::size_t>(r)];
        Row made{lineText(pair.place), lineText(pair.nearPlace), {}, {}};
        // The keys' characters where they differ: up to each text's first separator.
        const QChar separator = QLatin1Char(separator_);
        // The key includes its separator: with ':' the text "anna:x" gives 5, so "anna:" is
        // compared. Without a separator indexOf() returns -1, which becomes 0 and an empty key.
        const qsizetype lineKey = made.line.indexOf(separator) + 1;
        const qsizetype nearKey = made.near.indexOf(separator) + 1;
        const Differences d = differences(made.line.left(lineKey), made.near.left(nearKey));
        made.lineMarks = marksOf(d.a, made.line.size());
        made.nearMarks = marksOf(d.b, made.near.size());
        row = std::move(made);
    }
    return *row;
}

QVariant SimilarKeysModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= rowCount()) {
        return {};
    }
    const SimilarPair& pair = pairs_[static_cast<std::size_t>(index.row())];
    // The edits, tooltip and description need only the pair and the file names, so asking for them
    // does not fetch the lines.
    const auto edits = [&] { return editsText(pair.distance); };
    switch (role) {
        case Qt::DisplayRole:
            switch (index.column()) {
                case kLine:
                    return row(index.row()).line;
                case kNear:
                    return row(index.row()).near;
                default:
                    return pair.distance;
            }
        case kMarksRole:
            return index.column() == kLine   ? row(index.row()).lineMarks
                   : index.column() == kNear ? row(index.row()).nearMarks
                                             : QString();
        case Qt::ToolTipRole:
        case Qt::AccessibleDescriptionRole:
            // Both lines named, for the pointer and for a screen reader alike.
            return QCoreApplication::translate("SimilarKeys", "%1 is similar to %2: %3")
                .arg(capitalized(placeWords(pair.place)), placeWords(pair.nearPlace), edits());
        case Qt::AccessibleTextRole:
            switch (index.column()) {
                case kLine:
                    return placeWords(pair.place) + QStringLiteral(": ") + row(index.row()).line;
                case kNear:
                    // Both values go in with one arg() call, so a "%2" inside the file name is not
                    // replaced by the line.
                    return QCoreApplication::translate("SimilarKeys", "similar to %1: %2")
                        .arg(placeWords(pair.nearPlace), row(index.row()).near);
                default:
                    return edits();
            }
        case Qt::TextAlignmentRole:
            return index.column() == kEdits ? QVariant(Qt::AlignCenter) : QVariant();
        default:
            return {};
    }
}

QVariant SimilarKeysModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole) {
        return {};
    }
    switch (section) {
        case kLine:
            return QCoreApplication::translate("SimilarKeys", "Line");
        case kNear:
            return QCoreApplication::translate("SimilarKeys", "Similar to");
        default:
            return QCoreApplication::translate("SimilarKeys", "Edits");
    }
}

SimilarKeysView::SimilarKeysView(QWidget* parent) : QTableView(parent) {
    setObjectName(QStringLiteral("similarKeys"));
    setAccessibleName(tr("Similar keys"));
    setModel(&model_);
    // A view does not own its delegate; the parent given here is what deletes it.
    setItemDelegate(new MarkedText(this));
    setSelectionBehavior(QAbstractItemView::SelectRows);
    setSelectionMode(QAbstractItemView::ExtendedSelection);
    setWordWrap(false);
    setShowGrid(false);
    verticalHeader()->hide();
    verticalHeader()->setDefaultSectionSize(fontMetrics().height() + 4);
    horizontalHeader()->setStretchLastSection(false);
    // Modes for single columns need those columns to exist, so these calls must stay after
    // setModel(). The two texts share the width that the narrow edits column leaves.
    horizontalHeader()->setSectionResizeMode(SimilarKeysModel::kLine, QHeaderView::Stretch);
    horizontalHeader()->setSectionResizeMode(SimilarKeysModel::kNear, QHeaderView::Stretch);
    horizontalHeader()->setSectionResizeMode(SimilarKeysModel::kEdits,
                                             QHeaderView::ResizeToContents);
    setContextMenuPolicy(Qt::DefaultContextMenu);
}

// The selected pairs as copies, which stay good if a callback resets the model. selectedRows()
// promises no useful order, so they are sorted by the place of their first line.
std::vector<SimilarPair> SimilarKeysView::selectedPairs() const {
    std::vector<SimilarPair> chosen;
    for (const QModelIndex& index : selectionModel()->selectedRows()) {
        chosen.push_back(model_.pairs()[static_cast<std::size_t>(index.row())]);
    }
    std::sort(chosen.begin(), chosen.end(),
              [](const SimilarPair& a, const SimilarPair& b) { return a.place < b.place; });
    return chosen;
}

void SimilarKeysView::contextMenuEvent(QContextMenuEvent* event) {
    QMenu menu(this);
    QAction* remove = menu.addAction(tr("&Remove from the new base"));
    remove->setObjectName(QStringLiteral("removeSimilar"));
    // An action without its callback, or with nothing to act on, is greyed and cannot be chosen,
    // so the calls below need no test of their own.
    remove->setEnabled(selectionModel()->hasSelection() && removeFromNewBase);
    QAction* save = menu.addAction(tr("Save &similar as..."));
    save->setObjectName(QStringLiteral("saveSimilar"));
    save->setEnabled(model_.rowCount() > 0 && saveAs);
    QAction* chosen = menu.exec(event->globalPos());
    // exec() waits for the menu to close and returns null if nothing was chosen, which matches
    // neither action.
    if (chosen == remove) {
        removeFromNewBase(selectedPairs());
    } else if (chosen == save) {
        saveAs();
    }
}

void SimilarKeysView::keyPressEvent(QKeyEvent* event) {
    // Delete is taken only when there is a selection and a callback to receive it; otherwise the
    // table handles the key as usual.
    if (event->key() == Qt::Key_Delete && selectionModel()->hasSelection() && removeFromNewBase) {
        removeFromNewBase(selectedPairs());
        return;
    }
    QTableView::keyPressEvent(event);
}

}  // namespace virudi::ui
