// The list of similar keys, beside the removed lines, after a run that looked for them: each
// row a kept line whose key is a typo from an earlier kept line's, that line, and how many
// edits apart they are, the characters of the keys where they differ marked. The lines are
// read back from the run's bases as rows are shown. Model (the pairs and their texts) and view
// (the table, its marks, its menu) apart.
#pragma once

#include <QAbstractTableModel>
#include <QTableView>
#include <functional>
#include <vector>

#include "removedLineStore.h"
#include "similarKeys.h"

namespace virudi::ui {

// Which characters of `a` and of `b` an alignment of least edits does not match, letter case
// aside: marks[i] is true for a character inserted, deleted or replaced.
struct Differences {
    std::vector<bool> a;
    std::vector<bool> b;
};
Differences differences(const QString& a, const QString& b);

class SimilarKeysModel : public QAbstractTableModel {
  public:
    enum Column { kLine, kNear, kEdits, kColumns };
    // A character mark for each character of a cell's text: "1" where the key differs.
    static constexpr int kMarksRole = Qt::UserRole + 1;

    // The pairs a run found, its files (as the list's store has them: names, encodings, line
    // starts, what each file was) and the character its keys end at.
    void setRun(std::vector<SimilarPair> pairs, std::vector<RemovedLineStore::RunFile> files,
                char separator);
    void clear();
    const std::vector<SimilarPair>& pairs() const noexcept { return pairs_; }
    const std::vector<RemovedLineStore::RunFile>& files() const noexcept { return files_; }

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

    // Line `line` of the run's base `base`, decoded; why not, in brackets, when it cannot be
    // read back (the base changed since).
    QString lineText(std::uint64_t place) const;
    // "line 3 of 'b.txt'"
    QString placeWords(std::uint64_t place) const;

  private:
    struct Row {
        QString line;
        QString near;
        QString lineMarks;
        QString nearMarks;
    };
    const Row& row(int r) const;

    std::vector<SimilarPair> pairs_;
    std::vector<RemovedLineStore::RunFile> files_;
    char separator_ = '|';
    mutable std::vector<std::optional<Row>> rows_;  // read as they are first shown
};

class SimilarKeysView : public QTableView {
    Q_OBJECT
  public:
    explicit SimilarKeysView(QWidget* parent = nullptr);
    SimilarKeysModel& model() noexcept { return model_; }
    // The pairs of the selected rows, in order of place.
    std::vector<SimilarPair> selectedPairs() const;

    // Set by the window: Remove from the new base (the selected rows' pairs), Save similar as….
    std::function<void(std::vector<SimilarPair>)> removeFromNewBase;
    std::function<void()> saveAs;

  protected:
    void contextMenuEvent(QContextMenuEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

  private:
    SimilarKeysModel model_;
};

}  // namespace virudi::ui
