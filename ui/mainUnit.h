// The main window: the file name box with "Load file" and "Start", the list of removed lines
// and the status line. A build runs on a thread of its own, so that the window keeps
// answering; while it runs, a progress bar and Cancel take the place of the list's last rows.
#pragma once

#include <QMainWindow>
#include <QTimer>
#include <memory>
#include <optional>

#include "buildSettings.h"
#include "encoding.h"
#include "memoryDialog.h"
#include "platform.h"
#include "run.h"
#include "similarKeys.h"

namespace Ui {
class Tforma;
}
class QTabBar;

class Tforma : public QMainWindow {
    Q_OBJECT
  public:
    explicit Tforma(QWidget* parent = nullptr);
    ~Tforma() override;  // cancels a build that is still running and waits for it

    // Components the form description cannot hold; the rest come from it.
    virudi::ui::OpenDialog opd;
    QTimer Timer1;

    // The layout is drawn for a 13-pixel text height; it is scaled by the font's own.
    static constexpr int kDesignTextHeight = 13;

    // True from Start until the build's last message is dismissed.
    bool building() const noexcept { return build_ != nullptr; }
    // How keys are to compare in the next build, as the Encoding menu says.
    virudi::Encoding chosenEncoding() const;
    // The bases whose keys the next builds check against (Known bases, Check against...),
    // remembered until changed.
    const QStringList& knownBases() const noexcept { return known_; }
    void setKnownBases(const QStringList& files);
    // The bases the box names: one path as it is, or several each in double quotes.
    static QStringList basesIn(const QString& box);
    // Why the box's quoted names cannot be taken as they stand (text outside the quotes, a
    // quote not closed), or nothing.
    static QString quotesProblem(const QString& box);
    // The box's text for `files`: one as it is, several each in double quotes.
    static QString boxText(const QStringList& files);

  signals:
    // Every message of a Start has been dismissed.
    void startFinished();

  private slots:
    void loadbaseClick();
    void fn1Change();
    void startClick();
    void Timer1Timer();
    void About1Click();
    void fn1Enter();
    void cancelClick();
    void checkAgainstClick();
    void checkAgainstNothingClick();
    void memorySettingsClick();
    void keyEndsAtChosen(QAction* chosen);

  protected:
    void closeEvent(QCloseEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dropEvent(QDropEvent* event) override;

  private:
    struct Build;
    void scaleLayout();
    void showBuilding(bool on);
    void takeRemovedLines(Build& b);  // from a build, into the list
    void showPhase(virudi::BuildProgress::Phase phase, unsigned partition, unsigned partitions);
    void buildTick();      // every few dozen milliseconds: lines, chunks ready, progress
    void buildFinished();  // on this thread, once the build's thread has ended
    void stopBuild() noexcept;
    // Save counts as... in the list's menu: the last run that ended read again for the
    // number of lines of each kept line's key, into a file of the user's choice.
    void saveCountsAs();
    // How a run that did not end well ended: stopped, or why it failed.
    void showUnfinished(const virudi::RunReport& report);
    std::optional<virudi::RunRequest> lastRun_;
    // Starts the build `made` describes (its bases, how they compare) on a thread of its own.
    void runBuild(std::unique_ptr<Build> made);

    // Keys > Find similar keys: the list's tabs (the removed lines, the similar keys) above
    // the list's place, and the similar keys of the last run that looked for them.
    QTabBar* listTabs_ = nullptr;
    virudi::ui::SimilarKeysView* similar_ = nullptr;
    QRect listArea_;      // the list's place without the tabs
    void showListTabs();  // as Find similar keys says
    void showListTab(int tab);
    // Remove from the new base: the last run again, the lines of `pairs` (with those removed
    // by the runs before it) removed as similar to their near lines.
    void removeSimilar(std::vector<virudi::SimilarPair> pairs);
    // Save similar as...: the rows virudi-dedup --similar writes, to a file of the user's choice.
    void saveSimilarAs();
    // The save dialog of a tab-separated file, titled `title`, offering `offered`; the name
    // chosen in the system's spelling, or empty.
    QString askTsvName(const QString& title, const QString& offered);

    std::unique_ptr<Ui::Tforma> ui;  // the components of the form description
    std::unique_ptr<Build> build_;
    QTimer linesTimer_;
    int outputHeight_ = 0;  // the list's height when no build runs
    // Where a relative path in the box is taken from: the working folder the window started
    // in, whatever the process's working folder is later.
    QString startFolder_;
    QStringList known_;
    // The memory the keys may take and where they go past it (Settings), kept between sessions.
    virudi::ui::MemorySettings memory_;
    // The character keys end with (Encoding > Key ends at), kept between sessions, and its
    // menu's items checked to match it.
    char separator_;
    void showKeySeparator();
    // Back to the state before any run: no counts shown (a failure that read nothing).
    void clearStatus();
};

extern Tforma* forma;
