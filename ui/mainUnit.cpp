#include "mainUnit.h"

#include <QActionGroup>
#include <QCloseEvent>
#include <QContextMenuEvent>
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileInfo>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QIcon>
#include <QMimeData>
#include <QScreen>
#include <QShortcut>
#include <QTime>
#include <QUrl>
#include <cmath>
#include <csignal>
#include <exception>
#include <string>
#include <system_error>
#include <thread>

#include "buildSettings.h"
#include "newBase.h"
#include "removedLines.h"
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

}  // namespace

// A build on its own thread, with what it shares with the window: its stop request, how far
// it has come and the removed lines it hands over. How it ended is written by its thread
// before that thread ends and read here only after.
struct Tforma::Build {
    QString path;
    virudi::Encoding encodingChosen =
        virudi::Encoding::automatic;  // in the window, when Start was pressed
    virudi::StopRequest stop;
    virudi::BuildProgress progress;
    virudi::ui::RemovedLineInbox inbox;
    std::exception_ptr failure;
    std::thread thread;
    QWidget* focus = nullptr;  // had the focus at Start
};

Tforma::Tforma(QWidget* parent)
    : QMainWindow(parent), opd(this), Timer1(this), ui(std::make_unique<Ui::Tforma>()) {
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
    ui->output->busyFiles = [this]() -> std::vector<std::string> {
        if (!build_) {
            return {};
        }
        const std::string base = build_->path.toStdString();
        return {base, virudi::outputBasePath(base)};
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
    outputHeight_ = ui->output->height();
    startFolder_ = QDir::currentPath();
    ui->fn1->setFocus();
}

Tforma::~Tforma() {
    stopBuild();
}

void Tforma::scaleLayout() {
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
    if (!opd.execute()) {
        return;
    }
    ui->fn1->setText(opd.fileName());
    virudi::ui::switchTimer(Timer1, false);
    ui->pan->setText(QString());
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

void Tforma::startClick() {
    if (building()) {
        return;
    }
    virudi::ui::switchTimer(Timer1, true);
    // The box keeps what was typed; a relative path is taken from the folder the window
    // started in, and messages name the file in full.
    const QString path = QDir(startFolder_).absoluteFilePath(ui->fn1->text());
    if (!virudi::ui::fileExists(path)) {
        clearStatus();
        virudi::ui::showMessage(QStringLiteral("File is missing."), QString(),
                                virudi::ui::whyNoFile(path));
        emit startFinished();
        return;
    }
    build_ = std::make_unique<Build>();
    Build* b = build_.get();
    b->path = path;
    b->encodingChosen = chosenEncoding();
    b->focus = QApplication::focusWidget();
    // The list shows which build its lines came from: when, and the base.
    ui->output->store().beginRun(b->encodingChosen,
                                 (QTime::currentTime().toString(QStringLiteral("HH:mm:ss")) +
                                  QStringLiteral("  ") + QDir::toNativeSeparators(path))
                                     .toStdString());
    showBuilding(true);
    const std::string file = path.toUtf8().toStdString();  // the core takes UTF-8 paths
    b->inbox.prepareChunks(kReadyChunks);
    linesTimer_.start();
    // The window learns of the end through its event queue, and joins the thread there.
    try {
        b->thread = std::thread([this, b, file] {
            virudi::BuildSettings settings;
            settings.encoding = b->encodingChosen;
            settings.stop = &b->stop;
            settings.progress = &b->progress;
            try {
                virudi::buildNewBase(file, b->inbox, settings);
            } catch (...) {
                b->failure = std::current_exception();
            }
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
        virudi::ui::showMessage(QStringLiteral("Error."), QString(), QString::fromUtf8(e.what()));
        virudi::ui::switchTimer(Timer1, false);
        emit startFinished();
    }
}

void Tforma::showBuilding(bool on) {
    ui->fn1->setEnabled(!on);
    ui->loadbase->setEnabled(!on);
    ui->start->setEnabled(!on && !ui->fn1->text().isEmpty());
    ui->Encoding1->setEnabled(!on);
    ui->output->setBuildRunning(on);
    const int strip = ui->cancel->geometry().bottom() - ui->progress->geometry().top() + 1;
    ui->output->resize(ui->output->width(), on ? outputHeight_ - strip - 4 : outputHeight_);
    ui->progress->setMaximum(kProgressSteps);
    ui->progress->setValue(0);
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
    const std::uint64_t size = b.progress.fileSize.load(std::memory_order_relaxed);
    const std::uint64_t read = b.progress.bytesRead.load(std::memory_order_relaxed);
    if (size > 0) {
        ui->progress->setValue(static_cast<int>(static_cast<double>(std::min(read, size)) /
                                                static_cast<double>(size) * kProgressSteps));
    }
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
        listFailure = QStringLiteral(
            "the list could not take every removed line: out of memory; the new base is "
            "written all the same");
    }
    if (b->inbox.linesDropped() > 0) {  // after the place where the new base stops
        ui->output->dropLastRows(b->inbox.linesDropped());
    }
    // A build that did not get as far as deciding has only read ASCII, which reads alike.
    ui->output->store().setRunEncoding(virudi::baseEncoding);
    showBuilding(false);
    if (b->focus != nullptr && b->focus->isEnabled()) {
        b->focus->setFocus();
    } else {
        ui->fn1->setFocus();
    }
    const std::string outName = virudi::outputBasePath(b->path.toUtf8().toStdString());
    const QString out = QString::fromStdString(outName);
    if (b->failure && !virudi::firstLineRead) {  // nothing read: no counts to show
        clearStatus();
    }
    if (!listFailure.isEmpty()) {
        virudi::ui::showMessage(QStringLiteral("Error."), QString(), listFailure);
    }
    if (b->failure) {
        try {
            std::rethrow_exception(b->failure);
        } catch (const virudi::Interrupted& stop) {
            // Every line handled, the first one too (the status line leaves it out).
            virudi::ui::showMessage(
                QStringLiteral("Stopped after %1 lines: ").arg(stop.linesHandled) +
                QString::fromStdString(virudi::stoppedOutputText(outName, stop.outputLines)) +
                QStringLiteral("."));
        } catch (...) {
            const std::string where = virudi::outputsEndText();
            virudi::ui::showMessage(
                QStringLiteral("Error."), QString(),
                QString::fromStdString(virudi::failureText(b->failure, outName) +
                                       (where.empty() ? "" : "; ") + where));
        }
    }
    if (virudi::baseReady) {
        const QString how = b->encodingChosen == virudi::Encoding::automatic
                                ? QStringLiteral("detected")
                                : QStringLiteral("as chosen");
        QStringList notes;
        for (const std::string& note :
             {virudi::invalidBytesText(virudi::invalidUtf8Bytes), virudi::ctrlZText()}) {
            if (!note.empty()) {
                notes.append(QString::fromStdString(note) + u'.');
            }
        }
        virudi::ui::showMessage(
            QStringLiteral("New base in file ") + out,
            QStringLiteral("Keys compared as %1 (%2).")
                .arg(QString::fromUtf8(virudi::encodingName(virudi::baseEncoding)), how),
            notes.join(u'\n'));
    }
    virudi::ui::switchTimer(Timer1, false);
    virudi::baseReady = false;
    emit startFinished();
}

void Tforma::clearStatus() {
    virudi::ui::switchTimer(Timer1, false);
    ui->pan->setText(QString());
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
        const QString out = QString::fromStdString(
            virudi::outputBasePath(QFileInfo(build_->path).fileName().toStdString()));
        if (!virudi::ui::askYesNo(QStringLiteral("A build is running. Stop it and close?"),
                                  out + QStringLiteral(" will hold whole lines only."))) {
            event->ignore();
            return;
        }
    }
    stopBuild();  // the build stops at a line boundary first; its output holds whole lines
    QMainWindow::closeEvent(event);
}

void Tforma::Timer1Timer() {
    ui->pan->setText(QString::fromStdString(virudi::statusText()));
}

void Tforma::About1Click() {
    virudi::ui::showMessage(
        QStringLiteral("Virudi Editor\nVersion " VIRUDI_VERSION
                       "\n\nRemoves duplicate records from a base.\nMade by Devizud."));
}

namespace {

// The one local file a drag carries, or nothing.
QString droppedFile(const QMimeData* data) {
    if (data == nullptr || !data->hasUrls() || data->urls().size() != 1 ||
        !data->urls().front().isLocalFile()) {
        return {};
    }
    return data->urls().front().toLocalFile();
}

}  // namespace

void Tforma::dragEnterEvent(QDragEnterEvent* event) {
    if (!building() && !droppedFile(event->mimeData()).isEmpty()) {
        event->acceptProposedAction();
    }
}

void Tforma::dropEvent(QDropEvent* event) {
    const QString file = droppedFile(event->mimeData());
    if (building() || file.isEmpty()) {
        return;
    }
    ui->fn1->setText(file);
    event->acceptProposedAction();
}
