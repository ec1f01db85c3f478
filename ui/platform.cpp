#include "platform.h"

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#endif

#include <QAccessible>
#include <QAccessibleWidget>
#include <QApplication>
#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QFileInfo>
#include <QFontInfo>
#include <QFontMetricsF>
#include <QGridLayout>
#include <QGuiApplication>
#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QResizeEvent>
#include <QScreen>
#include <QStandardPaths>
#include <QTextEdit>
#include <QTranslator>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <string>

#include "language.h"
#include "osFile.h"
#include "run.h"
#include "virudiVersion.h"

namespace virudi::ui {

QString titleFromExecutable(const QString& executablePath) {
    QString name = QFileInfo(executablePath).fileName();
    const qsizetype dot = name.indexOf(u'.');
    if (dot >= 0) {
        name.truncate(dot);
    }
    if (name.size() > 1) {
        name = name.left(1) + name.mid(1).toLower();
    }
    return name;
}

QString applicationTitle() {
    return titleFromExecutable(QCoreApplication::applicationFilePath());
}

QFont faceOnThisSystem(const QFont& designed) {
    auto installed = [](const QString& family) {
        return QFontInfo(QFont(family)).family().compare(family, Qt::CaseInsensitive) == 0;
    };
    if (installed(designed.family())) {
        return designed;
    }
#ifdef Q_OS_WIN
    // A missing face is drawn with whatever the system puts in its place, serif or not:
    // only a face that is there counts.
    const QString faces[] = {QApplication::font().family(), QStringLiteral("Microsoft Sans Serif"),
                             QStringLiteral("Tahoma"),      QStringLiteral("Segoe UI"),
                             QStringLiteral("Arial"),       QStringLiteral("Liberation Sans"),
                             QStringLiteral("DejaVu Sans"), QStringLiteral("Noto Sans")};
    for (const QString& face : faces) {
        if (installed(face)) {
            QFont font = designed;
            font.setFamilies({face});
            return font;
        }
    }
    return designed;
#else
    // fontconfig draws the platform's face (an alias such as "Sans Serif" too) with a face of
    // its kind.
    QFont font = QApplication::font();
    font.setPointSizeF(designed.pointSizeF());
    return font;
#endif
}

QString fullPathName(const QString& folder, const QString& named) {
#ifdef _WIN32
    // "C:name" is of that drive's own folder, not of `folder`.
    const bool driveRelative = named.size() >= 2 && named[1] == u':' &&
                               (named.size() == 2 || (named[2] != u'\\' && named[2] != u'/'));
    const QString asked = QDir::toNativeSeparators(
        driveRelative || QDir::isAbsolutePath(named) ? named : QDir(folder).filePath(named));
    const std::wstring wide = asked.toStdWString();
    const DWORD needed = ::GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
    if (needed > 0) {
        std::wstring full(needed, L'\0');
        const DWORD written = ::GetFullPathNameW(wide.c_str(), needed, full.data(), nullptr);
        if (written > 0 && written < needed) {
            full.resize(written);
            return QString::fromStdWString(full);
        }
    }
    return asked;
#else
    return QDir::toNativeSeparators(QDir(folder).absoluteFilePath(named));
#endif
}

namespace {

// The box on screen, if any: a second one waits until it is dismissed instead of stacking on
// it (a build that ends while an error box is open, say).
QPointer<QMessageBox> boxShown;

int showOneAtATime(QMessageBox& box) {
    while (boxShown) {
        QEventLoop waiting;
        QObject::connect(boxShown, &QDialog::finished, &waiting, &QEventLoop::quit);
        QObject::connect(boxShown, &QObject::destroyed, &waiting, &QEventLoop::quit);
        waiting.exec();
    }
    boxShown = &box;
    // Given up as soon as it is answered: the box that waited may come while this one's
    // exec() is still to return beneath it.
    QObject::connect(&box, &QDialog::finished, &box, [] { boxShown = nullptr; });
    return box.exec();
}

// Long names in a box's words wrap after a folder separator, where a reader breaks them,
// not anywhere nor past the edge: each of its labels is shown by one of our own whose text
// allows a break after each separator (a zero-width space). The box's own labels, hidden,
// keep the words as they are, for copying the box and for whoever reads its text.
void wrapNamesAtSeparators(QMessageBox& box) {
    auto* grid = qobject_cast<QGridLayout*>(box.layout());
    if (grid == nullptr) {
        return;
    }
    for (const QString& name :
         {QStringLiteral("qt_msgbox_label"), QStringLiteral("qt_msgbox_informativelabel")}) {
        QLabel* label = box.findChild<QLabel*>(name);
        const int at = label != nullptr ? grid->indexOf(label) : -1;
        if (at < 0 || (!label->text().contains(u'/') && !label->text().contains(u'\\'))) {
            continue;
        }
        QString breakable;
        for (const QChar c : label->text()) {
            breakable += c;
            if (c == u'/' || c == u'\\') {
                breakable += QChar(0x200B);
            }
        }
        int row = 0;
        int column = 0;
        int rows = 0;
        int columns = 0;
        grid->getItemPosition(at, &row, &column, &rows, &columns);
        const Qt::Alignment alignment = grid->itemAt(at)->alignment();
        auto* shown = new QLabel(breakable, &box);
        shown->setObjectName(name + QStringLiteral("Shown"));
        shown->setTextFormat(Qt::PlainText);
        shown->setWordWrap(true);
        shown->setAlignment(label->alignment());
        shown->setContentsMargins(label->contentsMargins());
        shown->setIndent(label->indent());
        shown->setAccessibleName(label->text());
        shown->setFocusPolicy(Qt::NoFocus);
        QSizePolicy policy(QSizePolicy::Minimum, QSizePolicy::Preferred);
        policy.setHeightForWidth(true);
        shown->setSizePolicy(policy);
        grid->removeWidget(label);
        label->hide();
        grid->addWidget(shown, row, column, rows, columns, alignment);
    }
}

// Centred on `parent`'s window, above it; on the screen when there is none.
void place(QMessageBox& box, const QWidget* parent) {
    box.adjustSize();
    if (parent != nullptr) {
        return;  // a dialog centres itself on its parent
    }
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        box.move(screen->availableGeometry().center() - box.rect().center());
    }
}

}  // namespace

void showMessage(QWidget* parent, const QString& text, const QString& informative,
                 const QString& details) {
    QMessageBox box(QMessageBox::NoIcon, applicationTitle(), text, QMessageBox::Ok,
                    parent != nullptr ? parent->window() : nullptr);
    box.setTextFormat(Qt::PlainText);
    if (!informative.isEmpty()) {
        box.setInformativeText(informative);
    }
    if (!details.isEmpty()) {
        box.setDetailedText(details);
        // The details pane as wide as its longest line (a path, say), up to most of the
        // screen: the box widens to it when Show Details... opens it.
        if (auto* pane = box.findChild<QTextEdit*>()) {
            int widest = 0;
            for (const QString& line : details.split(u'\n')) {
                widest = std::max(widest, pane->fontMetrics().horizontalAdvance(line));
            }
            const QScreen* screen = QGuiApplication::primaryScreen();
            const int most = screen != nullptr ? screen->availableGeometry().width() * 3 / 5 : 800;
            pane->setMinimumWidth(std::min(widest + 4 * pane->frameWidth() + 24, most));
        }
        // Show Details... with an Alt letter, kept as the button turns to Hide Details... and
        // back (once the box has set its own words, after the click).
        for (QAbstractButton* button : box.buttons()) {
            if (box.buttonRole(button) != QMessageBox::ActionRole) {
                continue;
            }
            button->setText(QCoreApplication::translate("virudi", "Show &Details..."));
            // Each click turns the details over; the box's own words come after it.
            auto shown = std::make_shared<bool>(false);
            QObject::connect(button, &QAbstractButton::clicked, button, [button, shown] {
                *shown = !*shown;
                QTimer::singleShot(0, button, [button, shown] {
                    button->setText(
                        *shown ? QCoreApplication::translate("virudi", "Hide &Details...")
                               : QCoreApplication::translate("virudi", "Show &Details..."));
                });
            });
        }
    }
    QPushButton* ok = qobject_cast<QPushButton*>(box.button(QMessageBox::Ok));
    box.setDefaultButton(ok);
    box.setEscapeButton(ok);
    wrapNamesAtSeparators(box);
    place(box, parent);
    showOneAtATime(box);
}

bool askYesNo(QWidget* parent, const QString& text, const QString& informative) {
    QMessageBox box(QMessageBox::Question, applicationTitle(), text,
                    QMessageBox::Yes | QMessageBox::No,
                    parent != nullptr ? parent->window() : nullptr);
    box.setTextFormat(Qt::PlainText);
    if (!informative.isEmpty()) {
        box.setInformativeText(informative);
    }
    box.setDefaultButton(QMessageBox::No);
    box.setEscapeButton(QMessageBox::No);
    wrapNamesAtSeparators(box);
    place(box, parent);
    return showOneAtATime(box) == QMessageBox::Yes;
}

void switchTimer(QTimer& timer, bool on) {
    if (!on) {
        timer.stop();
    } else if (!timer.isActive()) {
        timer.start();
    }
}

OpenDialog::OpenDialog(QWidget* parent) : QObject(parent), parent_(parent) {
    setObjectName(QStringLiteral("opd"));
}

bool OpenDialog::execute(const QString& beside) {
    QFileDialog dialog(parent_);
    dialog.setObjectName(objectName());
    dialog.setFileMode(QFileDialog::AnyFile);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    // The system's own dialog where it has one (Qt's own elsewhere); either takes the name
    // of a missing file, which Start then reports.
    dialog.setOption(QFileDialog::DontConfirmOverwrite, true);
    dialog.setWindowTitle(QString());
    // The folder and the name apart: a native dialog given a whole path may keep only its name.
    const QString name = beside.isEmpty() ? fileName_ : beside;
    if (!name.isEmpty()) {
        const QFileInfo info(name);
        dialog.setDirectory(info.absolutePath());
        dialog.selectFile(info.fileName());
    } else if (QDir::current() == QDir(QCoreApplication::applicationDirPath())) {
        dialog.setDirectory(QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation));
    }
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) {
        return false;
    }
    // Several names typed each in double quotes come back one by one.
    fileNames_.clear();
    for (const QString& chosen : dialog.selectedFiles()) {
        fileNames_ << QFileInfo(chosen).absoluteFilePath();
    }
    fileName_ = fileNames_.constFirst();
    return true;
}

namespace {

// The window's own words before it has a window: from the core's catalogues, as virudi-dedup's.
const char* usageText() {
    return virudi::msg(
        "Usage: virudi [FILE...]\n"
        "Opens the Virudi window, which removes duplicate records from a base; FILE, when given,\n"
        "is put into its file name box (several, each in double quotes: built as one run).\n"
        "  --help       show this text and exit\n"
        "  --version    show the version and exit\n"
        "The same work on the command line: virudi-dedup BASE (see virudi-dedup --help).\n");
}

// Messages that Qt gives while it starts, held back until it is known whether it could.
QList<std::pair<QtMsgType, QString>> startupMessages;

// The arguments as given, before Qt takes its own: a usage error is told as one, display or
// not.
QStringList startArguments;

void holdStartupMessage(QtMsgType type, const QMessageLogContext&, const QString& text) {
    if (type == QtFatalMsg) {
        // No platform to show a window on; a usage error is still that (told on standard
        // error by fileFromArguments).
        if (fileFromArguments(startArguments).exitStatus) {
            std::_Exit(2);
        }
        std::fprintf(stderr, "virudi: %s\n",
                     virudi::msg("the window needs a display (X11 or Wayland); virudi-dedup BASE "
                                 "does the same work on the command line"));
        std::_Exit(1);
    }
    startupMessages.append({type, text});
}

// Puts the handler above in place before the application object is made.
int& holdingStartupMessages(int& argc, char** argv) {
    for (const std::string& a : programArguments(argc, argv)) {
        startArguments.append(QString::fromStdString(a));
    }
    qInstallMessageHandler(holdStartupMessage);
    return argc;
}

}  // namespace

std::optional<int> answerWithoutWindow(int argc, char** argv) {
    virudi::chooseLanguage();
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--") == 0) {
            break;
        }
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::fputs(usageText(), stdout);
            return 0;
        }
        if (std::strcmp(argv[i], "--version") == 0) {
            std::fputs("virudi " VIRUDI_VERSION "\n" VIRUDI_ABOUT_TEXT "\n", stdout);
            return 0;
        }
    }
    return std::nullopt;
}

StartFile fileFromArguments(const QStringList& arguments) {
    StartFile start;
    bool optionsEnd = false;
    QStringList files;
    for (const QString& a : arguments.mid(1)) {
        if (!optionsEnd && a == QStringLiteral("--")) {
            optionsEnd = true;
        } else if (!optionsEnd && a.startsWith(u'-') && a.size() > 1) {
            std::fputs(virudi::usageErrorText("virudi", virudi::unknownOptionText(a.toStdString()))
                           .c_str(),
                       stderr);
            start.exitStatus = 2;
            return start;
        } else {
            files.append(a);
        }
    }
    start.paths = files;
    return start;
}

void speakTheUsersLanguage(QCoreApplication& application) {
    virudi::chooseLanguage();
    const QString language = QString::fromStdString(virudi::languageChosen());
    if (language.isEmpty()) {
        return;
    }
    // Qt's own words (its dialogs' buttons), then the window's.
    for (const QString& name : {QStringLiteral("qtbase_"), QStringLiteral("virudi_")}) {
        auto* translator = new QTranslator(&application);
        if (translator->load(QStringLiteral(":/i18n/") + name + language + QStringLiteral(".qm"))) {
            QCoreApplication::installTranslator(translator);
        } else {
            delete translator;
        }
    }
}

Application::Application(int& argc, char** argv)
    : QApplication(holdingStartupMessages(argc, argv), argv) {
    qInstallMessageHandler(nullptr);
    setFont(faceOnThisSystem(font()));  // for the message boxes and dialogs too
    speakTheUsersLanguage(*this);
    for (const auto& [type, text] : std::exchange(startupMessages, {})) {
        qt_message_output(type, QMessageLogContext(), text);
    }
}

bool Application::notify(QObject* receiver, QEvent* event) {
    try {
        return QApplication::notify(receiver, event);
    } catch (const std::exception& e) {
        QMessageBox::critical(nullptr, applicationTitle(), QString::fromLocal8Bit(e.what()));
    } catch (...) {
        QMessageBox::critical(nullptr, applicationTitle(),
                              QCoreApplication::translate("virudi", "Error."));
    }
    return false;
}

namespace {

QAccessibleInterface* statusBarFactory(const QString& className, QObject* object) {
    if (className == QLatin1String(StatusLine::staticMetaObject.className()) && object != nullptr &&
        object->isWidgetType()) {
        return new QAccessibleWidget(static_cast<QWidget*>(object), QAccessible::StatusBar);
    }
    return nullptr;
}

}  // namespace

StatusLine::StatusLine(QWidget* parent) : QLabel(parent) {
    static const bool installed = [] {
        QAccessible::installFactory(statusBarFactory);
        return true;
    }();
    (void)installed;
}

void StatusLine::setStatus(const QString& text) {
    if (this->text() == text) {
        return;
    }
    setText(text);
    setToolTip(text);
    setAccessibleDescription(text);  // which tells the screen reader of the change
    fitText();
}

void StatusLine::resizeEvent(QResizeEvent* event) {
    QLabel::resizeEvent(event);
    fitText();
}

void StatusLine::fitText() {
    // The panel's own font, or the largest smaller one in which the whole text fits.
    if (!designed_) {
        designed_ = QLabel::font();
    }
    QFont font = *designed_;
    const int room = contentsRect().width() - 2 * margin() - 4;
    for (qreal points = font.pointSizeF();
         points > kSmallestPoints && QFontMetricsF(font).horizontalAdvance(text()) > room;
         points -= 0.5) {
        font.setPointSizeF(std::max(points - 0.5, kSmallestPoints));
    }
    if (font != this->font()) {
        setFont(font);
    }
}

}  // namespace virudi::ui
