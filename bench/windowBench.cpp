// Times Start in the real window on a base: from the click to the moment the message naming
// the new base is on screen (every removed line in the list by then). Prints seconds, then
// the longest the window went without answering during the build, in milliseconds (a timer
// that should fire every 10 ms is watched), the window's peak memory in MiB up to the message,
// and the milliseconds from the click to the list's first paint with a line in it; then, in
// the window's own view, the milliseconds that Select All + Copy of every line takes, those
// that Ctrl+End (the list scrolled to its last line and painted) takes, and the peak memory in
// MiB after both.
//
// With --item-view the list is shown instead by Qt's own item view (a QListView with uniform
// item sizes over a QAbstractListModel of the same store, rows fetched as they come), to
// weigh the window's own view against it. With --runs N, Start is pressed N times, one run
// after another into the same list: the time is the last run's, the longest wait and the peak
// those of all of them.
//
//   QT_QPA_PLATFORM=offscreen windowBench [--item-view | --runs N] BASE
#include <QAbstractListModel>
#include <QApplication>
#include <QElapsedTimer>
#include <QKeyEvent>
#include <QLineEdit>
#include <QListView>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>

#include "mainUnit.h"
#include "removedLines.h"

namespace {

// The peak resident memory of this process so far, in KiB (Linux), or 0.
long peakKb() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) {
            return std::stol(line.substr(6));
        }
    }
    return 0;
}

// The same store's lines, as Qt's item views read them: as many rows as the window's list has
// taken in, fetched when the view asks for more or the store has grown.
class StoreModel final : public QAbstractListModel {
  public:
    explicit StoreModel(const virudi::ui::RemovedLinesView& lines) : lines_(lines) {}
    int rowCount(const QModelIndex& parent) const override {
        return parent.isValid() ? 0 : static_cast<int>(rows_);
    }
    QVariant data(const QModelIndex& index, int role) const override {
        if (role != Qt::DisplayRole) {
            return {};
        }
        return lines_.text(static_cast<std::size_t>(index.row()),
                           virudi::ui::RemovedLinesView::kRowCharacters);
    }
    bool canFetchMore(const QModelIndex& parent) const override {
        return !parent.isValid() && lines_.rows() > rows_;
    }
    void fetchMore(const QModelIndex& parent) override {
        if (!canFetchMore(parent)) {
            return;
        }
        beginInsertRows({}, static_cast<int>(rows_), static_cast<int>(lines_.rows() - 1));
        rows_ = lines_.rows();
        endInsertRows();
    }

  private:
    const virudi::ui::RemovedLinesView& lines_;
    std::size_t rows_ = 0;
};

// Notes the first paint of a list with a line in it.
class FirstPaint final : public QObject {
  public:
    FirstPaint(const QElapsedTimer& clock, std::function<bool()> hasLines)
        : clock_(clock), hasLines_(std::move(hasLines)) {}
    qint64 at = -1;

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Paint && at < 0 && hasLines_()) {
            at = clock_.elapsed();
        }
        return QObject::eventFilter(watched, event);
    }

  private:
    const QElapsedTimer& clock_;
    std::function<bool()> hasLines_;
};

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    const bool itemView = argc == 3 && std::string_view(argv[1]) == "--item-view";
    const int runs = argc == 4 && std::string_view(argv[1]) == "--runs" ? std::atoi(argv[2]) : 1;
    if ((argc != 2 && !itemView && argc != 4) || runs < 1) {
        std::fprintf(stderr, "usage: windowBench [--item-view | --runs N] BASE\n");
        return 2;
    }
    Tforma form;
    auto* lines = form.findChild<virudi::ui::RemovedLinesView*>();
    QAbstractScrollArea* list = lines;
    StoreModel model(*lines);
    QTimer fetch;  // the store's growth, told to the model at the window's own pace
    if (itemView) {
        auto* items = new QListView(lines->parentWidget());
        items->setUniformItemSizes(true);
        items->setSelectionMode(QAbstractItemView::ContiguousSelection);
        items->setFont(lines->font());
        items->setGeometry(lines->geometry());
        items->setModel(&model);
        lines->hide();
        list = items;
        fetch.setInterval(50);
        QObject::connect(&fetch, &QTimer::timeout, [&] { model.fetchMore({}); });
    }
    form.show();
    form.findChild<QLineEdit*>("fn1")->setText(QString::fromLocal8Bit(argv[argc - 1]));
    QElapsedTimer clock;
    FirstPaint firstPaint(clock,
                          [&] { return itemView ? model.rowCount({}) > 0 : lines->rows() > 0; });
    list->viewport()->installEventFilter(&firstPaint);
    double seconds = -1;
    QString text;
    qint64 lastBeat = 0;
    qint64 longestWait = 0;
    QTimer beat;  // answered only when the window's thread is free
    beat.setInterval(10);
    QObject::connect(&beat, &QTimer::timeout, [&] {
        const qint64 now = clock.elapsed();
        if (seconds < 0) {
            longestWait = std::max(longestWait, now - lastBeat);
        }
        lastBeat = now;
        if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
            if (seconds < 0) {
                seconds = static_cast<double>(clock.nsecsElapsed()) / 1e9;
                text = box->text();
            }
            box->button(QMessageBox::Ok)->click();
        }
    });
    QObject::connect(&form, &Tforma::startFinished, &app, &QApplication::quit);
    clock.start();
    beat.start();
    if (itemView) {
        fetch.start();
    }
    for (int run = 0; run < runs; ++run) {  // the last run's time; the longest wait of all
        seconds = -1;
        text.clear();
        clock.restart();
        lastBeat = 0;
        form.findChild<QPushButton*>("start")->click();
        if (form.building()) {
            app.exec();
        }
        if (!text.startsWith(QStringLiteral("New base in file "))) {
            std::fprintf(stderr, "unexpected message: %s\n", qPrintable(text));
            return 1;
        }
    }
    const long buildPeakKb = peakKb();  // before the copy, which holds every line as text
    qint64 copyMs = -1;
    qint64 endMs = -1;
    if (!itemView) {
        QElapsedTimer step;
        step.start();
        lines->selectAll();
        lines->copySelection();
        copyMs = step.elapsed();
        lines->setFocus();
        step.restart();
        QKeyEvent end(QEvent::KeyPress, Qt::Key_End, Qt::ControlModifier);
        QApplication::sendEvent(lines, &end);
        lines->viewport()->repaint();
        endMs = step.elapsed();
    }
    std::printf("%.3f %lld %.1f %lld %lld %lld %.1f\n", seconds,
                static_cast<long long>(longestWait), static_cast<double>(buildPeakKb) / 1024,
                static_cast<long long>(firstPaint.at), static_cast<long long>(copyMs),
                static_cast<long long>(endMs), static_cast<double>(peakKb()) / 1024);
    return 0;
}
