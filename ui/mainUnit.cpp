#include "mainUnit.h"

#include <QActionGroup>
#include <QCloseEvent>
#include <QContextMenuEvent>
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QEventLoop>
#include <QFileDialog>
#include <QFileInfo>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QIcon>
#include <QInputDialog>
#include <QLineEdit>
#include <QMimeData>
#include <QProgressDialog>
#include <QScreen>
#include <QShortcut>
#include <QTabBar>
#include <QTime>
#include <QUrl>
#include <algorithm>
#include <cmath>
#include <csignal>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "buildSettings.h"
#include "newBase.h"
#include "osFile.h"
#include "removedLineWhy.h"
#include "removedLines.h"
#include "removedLinesSave.h"
#include "run.h"
#include "ui_mainUnit.h"
#include "virudiVersion.h"

Tforma* forma = nullptr;

namespace {

// While a build runs, removed lines reach the list and the progress bar moves this often.
constexpr int kLinesEveryMs = 50;
// The progress bar's steps.
constexpr int kProgressSteps = 1000;
// Chunks of the list made ready for the build at each of those times: more than a build
// fills between two of them.
constexpr std::size_t kReadyChunks = 4;
// The most chunks a build and the list hold at once: a build that outruns the list's writes
// waits for them past this (16 MiB) rather than hold its lines in memory.
constexpr std::size_t kMostChunks = 16;

}  // namespace

// A build on its own thread, with what it shares with the window: its stop request, how far
// it has come and the removed lines it hands over. How it ended is written by its thread
// before that thread ends and read here only after.
struct Tforma::Build {
    QStringList paths;  // the bases, in full
    QStringList known;  // the bases checked against, in full
    // The run's files in UTF-8, the known bases first, as the core names them.
    std::vector<std::string> names;
    std::size_t firstBase = 0;
    virudi::RunReport report;  // written by the build's thread, read once it has ended
    virudi::Encoding encodingChosen =
        virudi::Encoding::automatic;                 // in the window, when Start was pressed
    bool loose = false;                              // the same for Loose keys
    char separator = virudi::kDefaultSeparator;      // and for Key ends at
    bool keepLast = false;                           // and for Keep the last line
    bool findSimilar = false;                        // and for Find similar keys
    std::vector<virudi::SimilarPair> removeSimilar;  // Remove from the new base
    std::optional<std::uint64_t> memory;             // and for Settings
    std::string tempFolder;
    virudi::StopRequest stop;
    virudi::BuildProgress progress;
    virudi::ui::RemovedLineInbox inbox;
    std::exception_ptr failure;  // of the list, after the run
    std::thread thread;
    QWidget* focus = nullptr;  // had the focus at Start

    // The run as chosen at Start: its bases and how it compares their keys.
    virudi::RunRequest request() const {
        virudi::RunRequest q;
        q.known.assign(names.begin(), names.begin() + static_cast<std::ptrdiff_t>(firstBase));
        q.bases.assign(names.begin() + static_cast<std::ptrdiff_t>(firstBase), names.end());
        q.encoding = encodingChosen;
        q.loose = loose;
        q.separator = separator;
        q.keepLast = keepLast;
        q.findSimilar = findSimilar;
        q.removeSimilar = removeSimilar;
        q.memory = memory;
        q.tempFolder = tempFolder;
        return q;
    }
    // The same run again, as request() gave it.
    static std::unique_ptr<Build> again(const virudi::RunRequest& q) {
        auto b = std::make_unique<Build>();
        for (const std::vector<std::string>* files : {&q.known, &q.bases}) {
            for (const std::string& name : *files) {
                b->names.push_back(name);
                (files == &q.known ? b->known : b->paths) << QString::fromStdString(name);
            }
        }
        b->firstBase = q.known.size();
        b->encodingChosen = q.encoding;
        b->loose = q.loose;
        b->separator = q.separator;
        b->keepLast = q.keepLast;
        b->findSimilar = q.findSimilar;
        b->removeSimilar = q.removeSimilar;
        b->memory = q.memory;
        b->tempFolder = q.tempFolder;
        return b;
    }
};

Tforma::Tforma(QWidget* parent)
    : QMainWindow(parent),
      opd(this),
      Timer1(this),
      ui(std::make_unique<Ui::Tforma>()),
      memory_(virudi::ui::MemorySettings::load()),
      separator_(virudi::ui::loadKeySeparator()) {
    Q_INIT_RESOURCE(virudi);  // the icons, compiled into this library
    ui->setupUi(this);
    Timer1.setObjectName(QStringLiteral("Timer1"));
    Timer1.setInterval(500);
    // The form description cannot hold a timer; its event is bound here, by name like the rest.
    connect(&Timer1, SIGNAL(timeout()), this, SLOT(Timer1Timer()));
    linesTimer_.setInterval(kLinesEveryMs);
    connect(&linesTimer_, &QTimer::timeout, this, &Tforma::buildTick);

    auto* encodings = new QActionGroup(this);
    for (QAction* a : {ui->encodingAuto, ui->encodingUtf8, ui->encodingCp1251}) {
        encodings->addAction(a);
    }
    auto* keyEnds = new QActionGroup(this);
    for (QAction* a :
         {ui->keyEndsAtBar, ui->keyEndsAtTab, ui->keyEndsAtSemicolon, ui->keyEndsAtOther}) {
        keyEnds->addAction(a);
    }
    connect(keyEnds, &QActionGroup::triggered, this, &Tforma::keyEndsAtChosen);
    auto* keep = new QActionGroup(this);
    keep->addAction(ui->keepFirst);
    keep->addAction(ui->keepLast);
    showKeySeparator();
    ui->cancel->setShortcut(QKeySequence(Qt::Key_Escape));  // and Alt+C, its mnemonic
    // Shift+F10 opens the context menu of the widget with the focus, as the Menu key does.
    auto* menuKey = new QShortcut(QKeySequence(Qt::SHIFT | Qt::Key_F10), this);
    connect(menuKey, &QShortcut::activated, this, [] {
        QWidget* w = QApplication::focusWidget();
        if (w == nullptr) {
            return;
        }
        const QPoint at = w->inputMethodQuery(Qt::ImCursorRectangle).toRect().center();
        const QPoint local = w->rect().contains(at) ? at : w->rect().center();
        QContextMenuEvent event(QContextMenuEvent::Keyboard, local, w->mapToGlobal(local));
        QApplication::sendEvent(w, &event);
    });
    ui->output->saveCounts = [this] { saveCountsAs(); };
    ui->output->busyFiles = [this]() -> std::vector<std::string> {
        if (!build_) {
            return {};
        }
        std::vector<std::string> busy = build_->names;
        for (std::size_t i = build_->firstBase; i < build_->names.size(); ++i) {
            busy.push_back(virudi::outputBasePath(build_->names[i]));
        }
        return busy;
    };
    ui->fn1->setAcceptDrops(false);  // a file dropped on the box is the window's to take
    setAcceptDrops(true);

    ui->fn1->setToolTip(QString());
    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                   Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                   Qt::WindowCloseButtonHint);
    QIcon icon(QStringLiteral(":/icons/virudi-32.png"));
    icon.addFile(QStringLiteral(":/icons/virudi-256.png"));
    setWindowIcon(icon);
    scaleLayout();
    listArea_ = ui->output->geometry();
    // The list's tabs, when similar keys are looked for: made here, the form being the
    // written window's.
    listTabs_ = new QTabBar(centralWidget());
    listTabs_->setObjectName(QStringLiteral("listTabs"));
    listTabs_->setAccessibleName(tr("Lists"));
    listTabs_->addTab(tr("&Removed lines"));
    listTabs_->addTab(tr("Si&milar keys"));
    listTabs_->setExpanding(false);
    listTabs_->setDrawBase(false);
    similar_ = new virudi::ui::SimilarKeysView(centralWidget());
    similar_->removeFromNewBase = [this](std::vector<virudi::SimilarPair> pairs) {
        removeSimilar(std::move(pairs));
    };
    similar_->saveAs = [this] { saveSimilarAs(); };
    setTabOrder(ui->output, similar_);
    connect(listTabs_, &QTabBar::currentChanged, this, &Tforma::showListTab);
    ui->findSimilar->setChecked(virudi::ui::loadFindSimilar());
    connect(ui->findSimilar, &QAction::toggled, this, [this](bool on) {
        virudi::ui::saveFindSimilar(on);
        showListTabs();
    });
    showListTabs();
    startFolder_ = QDir::currentPath();
    ui->fn1->setFocus();
}

Tforma::~Tforma() {
    stopBuild();
}

void Tforma::scaleLayout() {
    // The form asks for MS Sans Serif; where that face is missing (under wine, on a Linux
    // desktop) a sans-serif UI face that is there, at the same size, and the layout scales to
    // it as to any font.
    setFont(virudi::ui::faceOnThisSystem(font()));
    const double scale = static_cast<double>(QFontMetrics(font()).height()) / kDesignTextHeight;
    auto scaled = [scale](int v) { return static_cast<int>(std::lround(v * scale)); };
    for (QWidget* w : {static_cast<QWidget*>(ui->Bevel1), static_cast<QWidget*>(ui->fn1),
                       static_cast<QWidget*>(ui->loadbase), static_cast<QWidget*>(ui->start),
                       static_cast<QWidget*>(ui->pan), static_cast<QWidget*>(ui->output),
                       static_cast<QWidget*>(ui->progress), static_cast<QWidget*>(ui->cancel)}) {
        const QRect g = w->geometry();
        w->setGeometry(scaled(g.x()), scaled(g.y()), scaled(g.width()), scaled(g.height()));
    }
    const QSize area(scaled(438), scaled(356));
    centralWidget()->setFixedSize(area);
    setFixedSize(area.width(), area.height() + menuBar()->sizeHint().height());
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        move(screen->availableGeometry().center() - rect().center());
    }
}

virudi::Encoding Tforma::chosenEncoding() const {
    if (ui->encodingUtf8->isChecked()) {
        return virudi::Encoding::utf8;
    }
    if (ui->encodingCp1251->isChecked()) {
        return virudi::Encoding::cp1251;
    }
    return virudi::Encoding::automatic;
}

void Tforma::loadbaseClick() {
    // Near the first base the box names, taken from the folder the window started in.
    const QStringList inBox = basesIn(ui->fn1->text());
    const QString beside = inBox.isEmpty() || inBox.constFirst().trimmed().isEmpty()
                               ? QString()
                               : QDir(startFolder_).absoluteFilePath(inBox.constFirst());
    if (!opd.execute(beside)) {
        return;
    }
    ui->fn1->setText(boxText(opd.fileNames()));
    virudi::ui::switchTimer(Timer1, false);
    ui->pan->setStatus(QString());
}

void Tforma::fn1Change() {
    const QString text = ui->fn1->text();
    ui->fn1->setToolTip(text);
    ui->start->setEnabled(!text.isEmpty() && !building());
}

void Tforma::fn1Enter() {
    if (ui->start->isEnabled()) {
        startClick();
    }
}

QStringList Tforma::basesIn(const QString& box) {
    if (!box.trimmed().startsWith(u'"')) {
        return {box};
    }
    QStringList files;
    const QStringList parts = box.split(u'"');
    for (qsizetype k = 1; k < parts.size(); k += 2) {  // the parts between quotes
        if (!parts[k].isEmpty()) {
            files << parts[k];
        }
    }
    if (files.isEmpty()) {  // quotes around nothing: the text itself, which names no file
        files << box;
    }
    return files;
}

QString Tforma::quotesProblem(const QString& box) {
    if (!box.trimmed().startsWith(u'"')) {
        return {};
    }
    const QStringList parts = box.split(u'"');
    if (parts.size() % 2 == 0) {
        return tr("a double quote in the box is not closed");
    }
    for (qsizetype k = 0; k < parts.size(); k += 2) {  // the parts outside quotes
        if (!parts[k].trimmed().isEmpty()) {
            return tr("the box holds text outside the double quotes: '%1'").arg(parts[k].trimmed());
        }
    }
    return {};
}

QString Tforma::boxText(const QStringList& files) {
    // In the system's spelling, whoever gave them (a dialog or a drop gives '/' on Windows).
    if (files.size() == 1) {
        return QDir::toNativeSeparators(files.front());
    }
    QStringList quoted;
    for (const QString& f : files) {
        quoted << u'"' + QDir::toNativeSeparators(f) + u'"';
    }
    return quoted.join(u' ');
}

void Tforma::setKnownBases(const QStringList& files) {
    known_.clear();
    for (const QString& f : files) {
        known_ << QDir::toNativeSeparators(f);
    }
    ui->checkAgainstNothing->setEnabled(!known_.isEmpty());
    ui->checkAgainst->setText(
        known_.isEmpty() ? tr("&Check against...")
                         : tr("&Check against... (%1)")
                               .arg(known_.size() == 1 ? known_[0]
                                                       : tr("%n bases", nullptr,
                                                            static_cast<int>(known_.size()))));
}

void Tforma::checkAgainstClick() {
    QFileDialog dialog(this);
    dialog.setFileMode(QFileDialog::ExistingFiles);  // the system's own dialog where it has one
    dialog.setWindowTitle(tr("Check against"));
    if (dialog.exec() == QDialog::Accepted && !dialog.selectedFiles().isEmpty()) {
        setKnownBases(dialog.selectedFiles());
    }
}

void Tforma::checkAgainstNothingClick() {
    setKnownBases({});
}

void Tforma::memorySettingsClick() {
    virudi::ui::MemoryDialog dialog(memory_, this);
    if (dialog.exec() == QDialog::Accepted) {
        memory_ = dialog.chosen();
        memory_.save();
    }
}

void Tforma::keyEndsAtChosen(QAction* chosen) {
    if (chosen == ui->keyEndsAtOther) {
        bool taken = false;
        const QString now = separator_ == '\t' ? QStringLiteral("tab") : QString(QChar(separator_));
        const QString text = QInputDialog::getText(
            this, tr("Key ends at"),
            tr("The character keys end with (one that is not a letter or a digit, or tab):"),
            QLineEdit::Normal, now, &taken);
        if (taken) {
            const std::string given = text.toStdString();
            if (const auto separator = virudi::parseSeparator(given)) {
                separator_ = *separator;
            } else {
                virudi::ui::showMessage(this, tr("Error."), QString(),
                                        QString::fromStdString(virudi::separatorError(given)));
            }
        }
    } else {
        separator_ = chosen == ui->keyEndsAtTab         ? '\t'
                     : chosen == ui->keyEndsAtSemicolon ? ';'
                                                        : '|';
    }
    virudi::ui::saveKeySeparator(separator_);
    showKeySeparator();
}

void Tforma::showKeySeparator() {
    ui->keyEndsAtBar->setChecked(separator_ == '|');
    ui->keyEndsAtTab->setChecked(separator_ == '\t');
    ui->keyEndsAtSemicolon->setChecked(separator_ == ';');
    const bool other = separator_ != '|' && separator_ != '\t' && separator_ != ';';
    ui->keyEndsAtOther->setChecked(other);
    ui->keyEndsAtOther->setText(other ? tr("&Other (%1)...").arg(QChar(separator_))
                                      : tr("&Other..."));
}

void Tforma::startClick() {
    if (building()) {
        return;
    }
    virudi::ui::switchTimer(Timer1, true);
    // The box keeps what was typed; a relative path is taken from the folder the window
    // started in, and messages name the file in full.
    if (const QString problem = quotesProblem(ui->fn1->text()); !problem.isEmpty()) {
        clearStatus();
        virudi::ui::showMessage(this, tr("Error."), QString(), problem);
        emit startFinished();
        return;
    }
    // Named in the system's spelling from here on: the core's messages about them (the
    // outputs' names, errors, the report) then read as the user's own paths do.
    QStringList paths;
    for (const QString& named : basesIn(ui->fn1->text())) {
        paths << virudi::ui::fullPathName(startFolder_, named);
    }
    for (const QString& path : known_ + paths) {
        if (const auto why = virudi::whyNotARegularFile(path.toUtf8().toStdString())) {
            clearStatus();
            virudi::ui::showMessage(this, tr("File is missing."), QString(),
                                    QString::fromUtf8(why->what()));
            emit startFinished();
            return;
        }
    }
    auto made = std::make_unique<Build>();
    Build* b = made.get();
    b->paths = paths;
    b->known = known_;
    for (const QString& path : known_ + paths) {
        b->names.push_back(path.toUtf8().toStdString());  // the core takes UTF-8 paths
    }
    b->firstBase = static_cast<std::size_t>(known_.size());
    b->encodingChosen = chosenEncoding();
    b->loose = ui->looseKeys->isChecked();
    b->separator = separator_;
    b->keepLast = ui->keepLast->isChecked();
    b->findSimilar = ui->findSimilar->isChecked();
    b->memory = memory_.memory();
    b->tempFolder = memory_.tempFolder.toStdString();
    b->focus = QApplication::focusWidget();
    runBuild(std::move(made));
}

void Tforma::runBuild(std::unique_ptr<Build> made) {
    build_ = std::move(made);
    Build* b = build_.get();
    // The list shows which build its lines came from: when, and the bases.
    QString label = QTime::currentTime().toString(QStringLiteral("HH:mm:ss")) +
                    QStringLiteral("  ") + b->paths.join(QStringLiteral(", "));
    if (!b->known.isEmpty()) {
        label += tr("  (checked against %1)").arg(b->known.join(QStringLiteral(", ")));
    }
    if (!b->removeSimilar.empty()) {
        label += tr("  (%n similar removed)", nullptr, static_cast<int>(b->removeSimilar.size()));
    }
    similar_->model().clear();  // its lines are the last run's
    listTabs_->setCurrentIndex(0);
    ui->output->store().beginRun(b->encodingChosen, label.toStdString());
    {
        std::vector<virudi::ui::RemovedLineStore::RunFile> files;
        for (const std::string& name : b->names) {
            files.emplace_back().path = name;
        }
        ui->output->store().setRunFiles(std::move(files));
    }
    showBuilding(true);
    b->inbox.limitChunks(kMostChunks, &b->stop);
    b->inbox.prepareChunks(kReadyChunks);
    linesTimer_.start();
    // The window learns of the end through its event queue, and joins the thread there.
    try {
        b->thread = std::thread([this, b] {
            b->inbox.build_.claim();
            virudi::BuildSettings settings;
            settings.encoding = b->encodingChosen;
            settings.stop = &b->stop;
            settings.progress = &b->progress;
            virudi::RunRequest request = b->request();
            request.removedLines = &b->inbox;
            request.places = &b->inbox;
            request.lineStarts = true;
            b->report = virudi::runBases(request, settings);
            try {
                b->inbox.flush();
            } catch (...) {  // out of memory for the last lines: the build's failure comes first
                if (!b->failure) {
                    b->failure = std::current_exception();
                }
            }
            QMetaObject::invokeMethod(this, &Tforma::buildFinished, Qt::QueuedConnection);
        });
    } catch (const std::system_error& e) {  // no thread to be had: nothing has started
        linesTimer_.stop();
        build_.reset();
        showBuilding(false);
        virudi::ui::showMessage(this, tr("Error."), QString(), QString::fromUtf8(e.what()));
        virudi::ui::switchTimer(Timer1, false);
        emit startFinished();
    }
}

void Tforma::showListTabs() {
    const bool on = ui->findSimilar->isChecked();
    QRect list = listArea_;
    if (on) {
        const int tabs = listTabs_->sizeHint().height();
        listTabs_->setGeometry(list.x(), list.y(), list.width(), tabs);
        list.setTop(list.top() + tabs);
    } else {
        listTabs_->setCurrentIndex(0);
    }
    listTabs_->setVisible(on);
    ui->output->setGeometry(list);
    similar_->setGeometry(list);
    outputHeight_ = list.height();
    showListTab(listTabs_->currentIndex());
}

void Tforma::showListTab(int tab) {
    const bool similar = tab == 1 && ui->findSimilar->isChecked();
    similar_->setVisible(similar);
    ui->output->setVisible(!similar);
}

void Tforma::showBuilding(bool on) {
    ui->fn1->setEnabled(!on);
    ui->loadbase->setEnabled(!on);
    ui->start->setEnabled(!on && !ui->fn1->text().isEmpty());
    ui->Encoding1->setEnabled(!on);
    ui->Keys1->setEnabled(!on);
    ui->output->setBuildRunning(on);
    const int strip = ui->cancel->geometry().bottom() - ui->progress->geometry().top() + 1;
    ui->output->resize(ui->output->width(), on ? outputHeight_ - strip - 4 : outputHeight_);
    ui->progress->setMaximum(kProgressSteps);
    ui->progress->setValue(0);
    showPhase(virudi::BuildProgress::Phase::reading, 0, 0);
    ui->progress->setVisible(on);
    ui->cancel->setVisible(on);
    if (on) {
        ui->cancel->setFocus();
    }
}

void Tforma::takeRemovedLines(Build& b) {
    // Taken first: every line taken was handed over after the encoding it needs was known.
    b.inbox.take(ui->output->store());
    const virudi::Encoding encoding = b.progress.encoding.load(std::memory_order_relaxed);
    if (encoding != virudi::Encoding::automatic) {
        ui->output->store().setRunEncoding(encoding);
    }
    ui->output->showAppended();
}

void Tforma::buildTick() {
    if (!build_) {
        return;
    }
    Build& b = *build_;
    takeRemovedLines(b);  // out of memory: what was not taken stays for the next time
    b.inbox.prepareChunks(kReadyChunks);
    showPhase(b.progress.phase.load(std::memory_order_relaxed),
              b.progress.partition.load(std::memory_order_relaxed),
              b.progress.partitions.load(std::memory_order_relaxed));
    const std::uint64_t size = b.progress.fileSize.load(std::memory_order_relaxed);
    const std::uint64_t read = b.progress.bytesRead.load(std::memory_order_relaxed);
    if (size > 0) {
        ui->progress->setValue(static_cast<int>(static_cast<double>(std::min(read, size)) /
                                                static_cast<double>(size) * kProgressSteps));
    }
}

// Past the memory budget the bar is each phase's in turn, named on it and for a screen reader.
void Tforma::showPhase(virudi::BuildProgress::Phase phase, unsigned partition,
                       unsigned partitions) {
    using Phase = virudi::BuildProgress::Phase;
    QString name;
    switch (phase) {
        case Phase::reading:
            name = tr("Reading the base");
            break;
        case Phase::keysToDisk:
            name = tr("Keys to disk");
            break;
        case Phase::partitions:
            name = tr("Partition %1 of %2").arg(partition).arg(partitions);
            break;
        case Phase::writing:
            name = tr("Writing");
            break;
    }
    if (ui->progress->accessibleName() == name) {
        return;
    }
    ui->progress->setAccessibleName(name);
    ui->progress->setFormat(tr("%1: %p%").arg(name));
    ui->progress->setTextVisible(phase != Phase::reading);
}

void Tforma::buildFinished() {
    if (!build_) {
        return;  // ended by closing the window, which has joined it
    }
    // The build's state is put right before anything that can fail: its thread joined, the
    // window no longer building.
    build_->thread.join();
    linesTimer_.stop();
    const std::unique_ptr<Build> b = std::move(build_);
    QString listFailure;
    try {
        takeRemovedLines(*b);
    } catch (const std::bad_alloc&) {
        listFailure = tr("the list could not take every removed line: out of memory");
    }
    if (listFailure.isEmpty() && !ui->output->store().stopped().empty()) {  // a full disk, say
        listFailure = QString::fromStdString(ui->output->store().stopped());
    }
    b->inbox.build_.claim();            // its thread has ended
    if (b->inbox.linesDropped() > 0) {  // after the place where the new base stops
        ui->output->dropLastRows(b->inbox.linesDropped());
    }
    const virudi::RunReport& report = b->report;
    // The encoding of the last base the build came to; one that did not get as far as
    // deciding has only read ASCII, which reads alike.
    virudi::Encoding runEncoding = virudi::Encoding::cp1251;
    for (const virudi::RunReport::Base& base : report.bases) {
        if (base.reached && base.encoding != virudi::Encoding::automatic) {
            runEncoding = base.encoding;
        }
    }
    ui->output->store().setRunEncoding(runEncoding);
    {  // each base's encoding and where its lines begin, for the kept lines read back
        std::vector<virudi::ui::RemovedLineStore::RunFile> files;
        for (virudi::RunReport::Base& base : b->report.bases) {
            // The file the run read, as it is now: its size as the run saw it, its time now.
            std::optional<virudi::FileStamp> stamp = virudi::fileStampOf(base.name);
            if (stamp && base.id == stamp->id) {
                stamp->size = base.size;
            } else {
                stamp.reset();
            }
            files.push_back({base.name, base.encoding, std::move(base.lineStarts), stamp,
                             base.known, base.mixed, b->separator});
        }
        ui->output->store().setRunFiles(std::move(files));
    }
    ui->output->update();
    showBuilding(false);
    if (b->focus != nullptr && b->focus->isEnabled()) {
        b->focus->setFocus();
    } else {
        ui->fn1->setFocus();
    }
    if (report.end != virudi::RunReport::End::done && !report.firstLineRead) {
        clearStatus();  // nothing read: no counts to show
    }
    // The list's trouble: told with the new base's message when the run wrote it, as an error
    // of its own before the run's otherwise.
    if (!listFailure.isEmpty() && report.end != virudi::RunReport::End::done) {
        virudi::ui::showMessage(this, tr("Error."), QString(),
                                tr("%1; the new base is written all the same").arg(listFailure));
    }
    if (b->failure) {  // the list's own, after the run
        virudi::ui::showMessage(
            this, tr("Error."), QString(),
            QString::fromStdString(virudi::failureText(
                b->failure, report.outputs.empty() ? std::string() : report.outputs[0].name)));
    }
    switch (report.end) {
        case virudi::RunReport::End::stopped:
        case virudi::RunReport::End::refused:
        case virudi::RunReport::End::failed:
            showUnfinished(report);
            break;
        case virudi::RunReport::End::done: {
            lastRun_ = b->request();
            ui->output->setCountsOffered(true);
            if (b->findSimilar) {
                virudi::ui::RemovedLineStore& store = ui->output->store();
                similar_->model().setRun(report.similarPairs, store.runFiles(store.runs() - 1),
                                         b->separator);
                similar_->resizeColumnToContents(virudi::ui::SimilarKeysModel::kEdits);
                listTabs_->setTabText(1, tr("Si&milar keys (%1)")
                                             .arg(QString::fromStdString(
                                                 virudi::countText(report.similarPairs.size()))));
            }
            QStringList outs;
            for (std::size_t k = 0; k < report.newBases; ++k) {
                outs << QString::fromStdString(report.outputs[k].name);
            }
            // Under the message as written: how keys compared, then what the notes say (a
            // Ctrl-Z that ended the text early, bytes not valid UTF-8, the keys gone to disk)
            // and the list's trouble, where the user sees them without asking.
            QStringList informative{QString::fromStdString(virudi::keysText(report))};
            for (const std::string& note : virudi::notesText(report)) {
                informative << QString::fromStdString(note);
            }
            if (!listFailure.isEmpty()) {  // the list keeps the lines it has
                informative << listFailure;
            }
            if (!report.similarError.empty()) {  // the keys went past the budget
                informative << QString::fromStdString(report.similarError);
            }
            virudi::ui::showMessage(
                this,
                outs.size() == 1 ? tr("New base in file %1").arg(outs.front())
                                 : tr("New bases in files %1").arg(outs.join(QStringLiteral(", "))),
                informative.join(u'\n'), QString());
            break;
        }
    }
    virudi::ui::switchTimer(Timer1, false);
    virudi::baseReady = false;
    emit startFinished();
}

QString Tforma::askTsvName(const QString& title, const QString& offered) {
    // The system's own dialog where it has one, offering a name beside the base.
    QFileDialog dialog(this);
    dialog.setObjectName(QStringLiteral("saveDialog"));
    dialog.setWindowTitle(title);
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setFileMode(QFileDialog::AnyFile);
    dialog.setNameFilters({tr("Tab-separated (*.tsv)"), tr("All files (*)")});
    dialog.setDefaultSuffix(QStringLiteral("tsv"));
    const QFileInfo name(offered);
    dialog.setDirectory(name.absolutePath());
    dialog.selectFile(name.fileName());
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) {
        return {};
    }
    // In the system's spelling: an error names it as the user would.
    return QDir::toNativeSeparators(dialog.selectedFiles().constFirst());
}

void Tforma::saveCountsAs() {
    if (!lastRun_ || building()) {
        return;
    }
    const QString path =
        askTsvName(tr("Save counts as"),
                   QString::fromStdString(lastRun_->bases.front()) + QStringLiteral(".counts.tsv"));
    if (path.isEmpty()) {
        return;
    }
    // The run's bases are refused by the run itself; their new bases here, which a counting
    // run does not write but must not replace either.
    const std::string name = path.toUtf8().toStdString();
    const std::optional<virudi::FileId> target = virudi::fileIdOf(name);
    for (const std::string& written : lastRun_->bases) {
        const std::string out = virudi::outputBasePath(written);
        if (out == name || (target && virudi::fileIdOf(out) == target)) {
            virudi::ui::showMessage(
                this, tr("Error."), QString(),
                QString::fromStdString(virudi::EInOutError::describe(
                    "create", name, "it is the new base of '" + written + "'")));
            return;
        }
    }
    // The bases are read again, on a thread of their own, while a progress box offers Cancel.
    virudi::RunRequest request = *lastRun_;
    request.check = true;  // no new base: only the counts
    request.counts = name;
    virudi::StopRequest stop;
    virudi::BuildSettings settings;
    settings.stop = &stop;
    virudi::RunReport report;
    QEventLoop waiting;  // until the run's thread says it has ended
    QProgressDialog progress(tr("Counting the lines of each key..."), tr("&Cancel"), 0, 0, this);
    progress.setWindowModality(Qt::WindowModal);
    progress.setMinimumDuration(500);
    connect(&progress, &QProgressDialog::canceled, this, [&stop] { stop.request(SIGINT); });
    std::thread counting([&] {
        report = virudi::runBases(request, settings);
        QMetaObject::invokeMethod(&waiting, &QEventLoop::quit, Qt::QueuedConnection);
    });
    waiting.exec();
    counting.join();
    progress.reset();
    if (report.end == virudi::RunReport::End::done) {
        virudi::ui::showMessage(this, tr("Counts in file %1").arg(path));
    } else {
        showUnfinished(report);
    }
}

void Tforma::removeSimilar(std::vector<virudi::SimilarPair> pairs) {
    if (building() || !lastRun_ || pairs.empty()) {
        return;
    }
    // The pairs name lines by their places: the bases must be the files the run read.
    for (const virudi::ui::RemovedLineStore::RunFile& file : similar_->model().files()) {
        if (!file.stamp || virudi::fileStampOf(file.path) != file.stamp) {
            virudi::ui::showMessage(
                this, tr("Error."), QString(),
                QString::fromStdString(virudi::EInOutError::describe(
                    "read again", virudi::ui::nativePath(file.path),
                    "it has changed since the run that found the similar keys: press Start to "
                    "run it again first")));
            return;
        }
    }
    std::unique_ptr<Build> made = Build::again(*lastRun_);
    made->findSimilar = true;
    // With the lines the runs before removed: each run is the bases' own again.
    made->removeSimilar.insert(made->removeSimilar.end(), pairs.begin(), pairs.end());
    const auto byPlace = [](const virudi::SimilarPair& a, const virudi::SimilarPair& b) {
        return a.place < b.place;
    };
    std::sort(made->removeSimilar.begin(), made->removeSimilar.end(), byPlace);
    made->removeSimilar.erase(
        std::unique(made->removeSimilar.begin(), made->removeSimilar.end(),
                    [](const virudi::SimilarPair& a, const virudi::SimilarPair& b) {
                        return a.place == b.place;
                    }),
        made->removeSimilar.end());
    made->focus = similar_;
    virudi::ui::switchTimer(Timer1, true);
    runBuild(std::move(made));
}

void Tforma::saveSimilarAs() {
    const virudi::ui::SimilarKeysModel& model = similar_->model();
    if (model.pairs().empty()) {
        return;
    }
    const std::uint64_t first = model.pairs().front().place;
    const QString path = askTsvName(
        tr("Save similar as"),
        QString::fromStdString(model.files().at(virudi::ui::LinePlaces::base(first)).path) +
            QStringLiteral(".similar.tsv"));
    if (path.isEmpty()) {
        return;
    }
    // The rows as virudi-dedup --similar writes them, the bases named in the system's spelling.
    std::vector<std::string> names;
    for (const virudi::ui::RemovedLineStore::RunFile& file : model.files()) {
        names.push_back(virudi::ui::nativePath(file.path));
    }
    QString error;
    const bool saved = virudi::ui::saveChecked(
        ui->output->store(), path, "the similar keys", ui->output->busyFiles,
        [&](const virudi::ui::WriteBytes& write) {
            std::string rows;
            for (const virudi::SimilarPair& pair : model.pairs()) {
                rows += virudi::similarRow(pair, names) + "\r\n";
                if (rows.size() >= (std::size_t{1} << 20) && !write(std::exchange(rows, {}))) {
                    return false;
                }
            }
            return write(rows);
        },
        error);
    if (!saved) {
        virudi::ui::showMessage(this, tr("Error."), QString(), error);
    }
}

void Tforma::showUnfinished(const virudi::RunReport& report) {
    if (report.end == virudi::RunReport::End::stopped) {
        // Every line handled, the first one too (the status line leaves it out).
        virudi::ui::showMessage(this,
                                tr("Stopped after %1 lines: %2.")
                                    .arg(report.handled)
                                    .arg(QString::fromStdString(virudi::stoppedText(report))));
    } else {
        virudi::ui::showMessage(this, tr("Error."), QString(),
                                QString::fromStdString(virudi::failedText(report)));
    }
}

void Tforma::clearStatus() {
    virudi::ui::switchTimer(Timer1, false);
    ui->pan->setStatus(QString());
}

void Tforma::cancelClick() {
    if (build_) {
        build_->stop.request(SIGINT);
    }
}

void Tforma::stopBuild() noexcept {
    if (!build_) {
        return;
    }
    build_->stop.request(SIGINT);
    if (build_->thread.joinable()) {
        build_->thread.join();
    }
    linesTimer_.stop();
    try {
        takeRemovedLines(*build_);
    } catch (...) {  // NOLINT(bugprone-empty-catch): closing; the list goes with the window
    }
    build_.reset();
    virudi::baseReady = false;
}

void Tforma::closeEvent(QCloseEvent* event) {
    if (build_) {
        // The output of the base being built (of the first, while a known base is read).
        const auto at = static_cast<qsizetype>(
            std::max(build_->progress.base.load(std::memory_order_relaxed), build_->firstBase) -
            build_->firstBase);
        const QString out = QString::fromStdString(virudi::outputBasePath(
            QFileInfo(build_->paths.value(at, build_->paths.front())).fileName().toStdString()));
        if (!virudi::ui::askYesNo(this, tr("A build is running. Stop it and close?"),
                                  tr("%1 will hold whole lines only.").arg(out))) {
            event->ignore();
            return;
        }
    }
    stopBuild();  // the build stops at a line boundary first; its output holds whole lines
    QMainWindow::closeEvent(event);
}

void Tforma::Timer1Timer() {
    ui->pan->setStatus(QString::fromStdString(virudi::statusText()));
}

void Tforma::About1Click() {
    virudi::ui::showMessage(
        this, tr("Virudi Editor\nVersion %1\n\nRemoves duplicate records from a base.\nMade by "
                 "Devizud.")
                  .arg(QStringLiteral(VIRUDI_VERSION)));
}

namespace {

// The local files a drag carries, in order, or nothing when any is not one.
QStringList droppedFiles(const QMimeData* data) {
    if (data == nullptr || !data->hasUrls() || data->urls().isEmpty()) {
        return {};
    }
    QStringList files;
    for (const QUrl& url : data->urls()) {
        if (!url.isLocalFile()) {
            return {};
        }
        files << url.toLocalFile();
    }
    return files;
}

}  // namespace

void Tforma::dragEnterEvent(QDragEnterEvent* event) {
    if (!building() && !droppedFiles(event->mimeData()).isEmpty()) {
        event->acceptProposedAction();
    }
}

void Tforma::dropEvent(QDropEvent* event) {
    const QStringList files = droppedFiles(event->mimeData());
    if (building() || files.isEmpty()) {
        return;
    }
    ui->fn1->setText(boxText(files));
    event->acceptProposedAction();
}
