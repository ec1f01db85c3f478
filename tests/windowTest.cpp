// The window, driven as a user would: real form, real files in a scratch directory. Message
// boxes and the open-file dialog are answered by a watcher that looks for the active modal
// widget, as a person would see it on screen.
#include <sys/stat.h>
#ifndef _WIN32
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#endif

#include <QAbstractButton>
#include <QAccessible>
#include <QAction>
#include <QClipboard>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QFileSystemModel>
#include <QFontInfo>
#include <QFontMetricsF>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QMimeData>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollBar>
#include <QSettings>
#include <QStyle>
#include <QTabBar>
#include <QTemporaryDir>
#include <QTextEdit>
#include <QToolTip>
#include <QTranslator>
#include <QtTest>
#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "language.h"
#include "mainUnit.h"
#include "memoryDialog.h"
#include "newBase.h"
#include "platform.h"
#include "removedLines.h"
#include "run.h"
#include "similarKeys.h"
#include "testSupport.h"
#include "virudiVersion.h"

namespace {

// The longest the window may go without answering during a build. A sanitized build, its
// tests run two at a time on two cores, can keep the window's thread waiting for a core
// longer than the target: there it only has to answer well before the build ends.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr qint64 kMostWaitMs = 2000;
#else
constexpr qint64 kMostWaitMs = 250;
#endif

void writeBytes(const QString& path, const std::string& bytes) {
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(f.write(bytes.data(), static_cast<qint64>(bytes.size())),
             static_cast<qint64>(bytes.size()));
}

std::string readBytes(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) {
        return "<missing>";
    }
    return f.readAll().toStdString();
}

// Calls `onModal` once each time a modal widget comes up while it lives.
class ModalWatcher : public QObject {
  public:
    // Each watcher sees each modal widget once, whichever of several polls first.
    explicit ModalWatcher(std::function<void(QWidget*)> onModal)
        : onModal_(std::move(onModal)),
          seen_("virudiSeen" + QByteArray::number(reinterpret_cast<quintptr>(this))) {
        poll_.setInterval(5);
        connect(&poll_, &QTimer::timeout, this, [this] {
            QWidget* w = QApplication::activeModalWidget();
            if (w != nullptr && !w->property(seen_.constData()).toBool()) {
                w->setProperty(seen_.constData(), true);
                w->installEventFilter(this);  // seen until it is hidden again
                onModal_(w);
            }
        });
        poll_.start();
    }

    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Hide) {
            watched->setProperty(seen_.constData(), false);
            watched->removeEventFilter(this);
        }
        return false;
    }

  private:
    std::function<void(QWidget*)> onModal_;
    QByteArray seen_;
    QTimer poll_;
};

// Records the text of every message box (one with an OK button: questions are for another
// watcher to answer) and dismisses it after `holdMs`.
class MessageRecorder : public ModalWatcher {
  public:
    explicit MessageRecorder(int holdMs)
        : ModalWatcher([this, holdMs](QWidget* w) {
              auto* box = qobject_cast<QMessageBox*>(w);
              if (box == nullptr || box->button(QMessageBox::Ok) == nullptr) {
                  return;
              }
              texts.append(box->text());
              titles.append(box->windowTitle());
              informative.append(box->informativeText());
              details.append(box->detailedText());
              QTimer::singleShot(holdMs, box, [box] { box->button(QMessageBox::Ok)->click(); });
          }) {}
    QStringList texts;
    QStringList titles;
    QStringList informative;
    QStringList details;
};

}  // namespace

class WindowTest : public QObject {
    Q_OBJECT

  private:
    // Bases large enough that a build takes a while, and that it is still running when Cancel
    // comes a moment after it started.
    static constexpr int kLargeLines = 2000000;
    static constexpr int kHugeLines = 6000000;
    std::unique_ptr<Tforma> form;
    std::unique_ptr<QTemporaryDir> scratch;
    QTemporaryDir settingsFolder;
    QLineEdit* fn1 = nullptr;
    QPushButton* loadbase = nullptr;
    QPushButton* start = nullptr;
    QLabel* pan = nullptr;
    virudi::ui::RemovedLinesView* output = nullptr;

    // In the system's spelling, as a user would type it and as the window names files.
    QString file(const QString& name) const {
        return QDir::toNativeSeparators(scratch->filePath(name));
    }
    QDir dir() const { return QDir(scratch->path()); }

    // Presses Start (or does `press`) and waits until every message of it is dismissed.
    void pressStart(const std::function<void()>& press = {}) {
        QSignalSpy finished(form.get(), &Tforma::startFinished);
        if (press) {
            press();
        } else {
            start->click();
        }
        QVERIFY(finished.count() > 0 || finished.wait(120000));
    }
    // The rows of the list as shown, joined by '\n'.
    QString shownLines() const {
        QStringList rows;
        for (std::size_t i = 0; i < output->rows(); ++i) {
            rows << output->text(i, virudi::ui::RemovedLinesView::kTipCharacters);
        }
        return rows.join(u'\n');
    }
    // A base of `lines` lines, every third one's key already seen in another letter case.
    std::string largeBase(int lines) const {
        std::string text;
        text.reserve(static_cast<std::size_t>(lines) * 30);
        for (int i = 0; i < lines; ++i) {
            text += (i % 3 == 2 ? "QUESTION " + std::to_string(i - 1)
                                : "question " + std::to_string(i)) +
                    "|answer " + std::to_string(i) + "\n";
        }
        return text;
    }

    // The window, made and shown, and its parts found.
    std::vector<QTranslator*> installed;  // by a test in another language

    void makeForm() {
        form = std::make_unique<Tforma>();
        form->show();
        QApplication::setActiveWindow(form.get());
        fn1 = form->findChild<QLineEdit*>("fn1");
        loadbase = form->findChild<QPushButton*>("loadbase");
        start = form->findChild<QPushButton*>("start");
        pan = form->findChild<QLabel*>("pan");
        output = form->findChild<virudi::ui::RemovedLinesView*>("output");
        QVERIFY(fn1 && loadbase && start && pan && output);
    }

  private slots:
    void initTestCase() {
        // The user's settings of these tests in a folder of their own (the registry on Windows,
        // where each test begins from the defaults all the same).
        QVERIFY(settingsFolder.isValid());
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, settingsFolder.path());
    }
    void init() {
        virudi::ui::MemorySettings{}.save();
        virudi::ui::saveKeySeparator('|');
        virudi::ui::saveFindSimilar(false);
        virudi::processedCount = 0;
        virudi::keptCount = 0;
        virudi::baseReady = false;
        scratch = std::make_unique<QTemporaryDir>();
        QVERIFY(scratch->isValid());
        makeForm();
    }
    void cleanup() {
        form.reset();
        scratch.reset();
    }

    void initialState() {
        QCOMPARE(form->windowTitle(), QStringLiteral("Virudi Editor"));
        QVERIFY(fn1->text().isEmpty());
        QVERIFY(fn1->hasFocus());
        QVERIFY(!start->isEnabled());
        QCOMPARE(start->text(), QStringLiteral("&Start"));         // Alt+S
        QCOMPARE(loadbase->text(), QStringLiteral("&Load file"));  // Alt+L
        QCOMPARE(output->rows(), std::size_t{0});
        QVERIFY(!form->findChild<QProgressBar*>("progress")->isVisible());
        QVERIFY(!form->findChild<QPushButton*>("cancel")->isVisible());
        QCOMPARE(form->chosenEncoding(), virudi::Encoding::automatic);
        QVERIFY(pan->text().isEmpty());
        QVERIFY(!form->Timer1.isActive());
        QCOMPARE(form->Timer1.interval(), 500);
        QCOMPARE(form->Timer1.objectName(), QStringLiteral("Timer1"));
        QCOMPARE(form->opd.objectName(), QStringLiteral("opd"));
        // No file dialog until Load file: a hidden one lists and watches a folder all along.
        QVERIFY(form->findChildren<QFileDialog*>().isEmpty());
        QVERIFY(form->findChildren<QFileSystemModel*>().isEmpty());
    }

    void windowShowsItsIcon() {
        const QIcon icon = form->windowIcon();
        QVERIFY(!icon.isNull());
        QVERIFY(icon.availableSizes().contains(QSize(32, 32)));
        QVERIFY(icon.availableSizes().contains(QSize(256, 256)));
    }

    // The face a missing one gives way to: on Windows one that is installed (under wine the
    // system's stand-in for a missing face was a serif one), elsewhere the platform's own.
    static void checkGivenWay(const QFont& chosen) {
#ifdef Q_OS_WIN
        QCOMPARE(QFontInfo(chosen).family(), chosen.family());
#else
        QCOMPARE(chosen.family(), QApplication::font().family());
#endif
    }

#ifdef VIRUDI_TEST_LOCALES
    void theWindowSpeaksAndFitsInEachLanguage() {
        // Laid out in Russian and in Ukrainian, the window keeps the size it has in English,
        // its menus stay one row, and no label, button or menu holds a text wider than itself;
        // a run's message is in the language too, the core's words with it.
        const QSize english = form->size();
        const auto speak = [&](const char* locale) {
            qputenv("LOCPATH", VIRUDI_TEST_LOCALES);
            qputenv("LC_ALL", locale);
            qputenv("LANGUAGE", "");
            virudi::chooseLanguage(VIRUDI_CATALOGUES);
            for (QTranslator* t : installed) {  // the language before
                QCoreApplication::removeTranslator(t);
                delete t;
            }
            installed.clear();
            for (const QString& name : {QStringLiteral("qtbase_"), QStringLiteral("virudi_")}) {
                auto* t = new QTranslator(qApp);
                if (t->load(QStringLiteral(":/i18n/") + name +
                            QString::fromStdString(virudi::languageChosen()))) {
                    QCoreApplication::installTranslator(t);
                    installed.push_back(t);
                }
            }
            makeForm();
        };
        struct Case {
            const char* locale;
            QString start;
            QString message;
        };
        const Case cases[] = {
            {"ru_RU.UTF-8", QString::fromUtf8("&Пуск"), QString::fromUtf8("Новая база в файле ")},
            {"uk_UA.UTF-8", QString::fromUtf8("&Пуск"), QString::fromUtf8("Нова база у файлі ")},
        };
        for (const Case& c : cases) {
            speak(c.locale);
            QCOMPARE(start->text(), c.start);
            QCOMPARE(form->size(), english);
            QMenuBar* bar = form->menuBar();
            QCOMPARE(bar->heightForWidth(bar->width()), bar->sizeHint().height());
            // A button's text within its margins (the style's least width of a push button,
            // which English meets no better, aside).
            const int margin = form->style()->pixelMetric(QStyle::PM_ButtonMargin);
            for (QPushButton* button : form->findChildren<QPushButton*>()) {
                if (button->isVisible()) {
                    const QString shown = QString(button->text()).remove(u'&');
                    QVERIFY2(button->fontMetrics().horizontalAdvance(shown) + 2 * margin <=
                                 button->width(),
                             qPrintable(c.locale + (": " + button->text())));
                }
            }
            for (QLabel* label : form->findChildren<QLabel*>()) {
                if (label->isVisible() && !label->wordWrap()) {
                    QVERIFY2(label->fontMetrics().horizontalAdvance(label->text()) <=
                                 label->contentsRect().width(),
                             qPrintable(c.locale + (": " + label->text())));
                }
            }
            for (QMenu* menu : form->findChildren<QMenu*>()) {
                for (QAction* action : menu->actions()) {
                    QVERIFY2(!action->text().isEmpty() || action->isSeparator(),
                             qPrintable(menu->title()));
                }
            }
            const QString base = file("b");
            writeBytes(base, "q|1\nQ|2\n");
            fn1->setText(base);
            MessageRecorder messages(0);
            pressStart();
            QCOMPARE(messages.texts.size(), 1);
            QVERIFY2(messages.texts[0].startsWith(c.message), qPrintable(messages.texts[0]));
            QVERIFY2(
                messages.informative.join(u' ').contains(QString::fromUtf8("UTF-8")) ||
                    messages.informative.join(u' ').contains(QString::fromUtf8("Windows-1251")),
                qPrintable(messages.informative.join(u' ')));
            QVERIFY2(!pan->text().contains(QStringLiteral("strings are processed")),
                     qPrintable(pan->text()));
        }
        for (QTranslator* t : installed) {
            QCoreApplication::removeTranslator(t);
            delete t;
        }
        installed.clear();
        qputenv("LC_ALL", "C");
        virudi::chooseLanguage(VIRUDI_CATALOGUES);
        makeForm();
    }
#endif

    void aMissingFaceGivesWayToOneThatIsThere() {
        // The form's face where it is installed; elsewhere a UI face, at the form's size.
        const QFont asked(QStringLiteral("MS Sans Serif"), 8);
        if (QFontInfo(asked).family() == asked.family()) {
            QSKIP("MS Sans Serif is installed here");
        }
        checkGivenWay(form->font());
        QCOMPARE(form->font().pointSizeF(), 8.0);
        QCOMPARE(fn1->font().family(), form->font().family());
        const QFont missing(QStringLiteral("No Such Face 7f3a"), 11);
        const QFont chosen = virudi::ui::faceOnThisSystem(missing);
        checkGivenWay(chosen);
        QCOMPARE(chosen.pointSizeF(), 11.0);
        const QFont there(QFontInfo(QApplication::font()).family(), 9);
        QCOMPARE(virudi::ui::faceOnThisSystem(there).family(), there.family());
    }

    void layoutFollowsTheFormScaledByTextHeight() {
        const double scale =
            QFontMetrics(form->font()).height() / double(Tforma::kDesignTextHeight);
        auto s = [scale](int v) { return static_cast<int>(std::lround(v * scale)); };
        const struct {
            const char* name;
            QRect design;
        } controls[] = {
            {"Bevel1", {8, 8, 417, 329}},    {"fn1", {24, 24, 201, 21}},
            {"loadbase", {240, 24, 75, 25}}, {"start", {328, 24, 75, 25}},
            {"pan", {24, 296, 377, 25}},     {"output", {24, 64, 377, 225}},
        };
        for (const auto& c : controls) {
            auto* w = form->findChild<QWidget*>(c.name);
            QVERIFY2(w != nullptr, c.name);
            QCOMPARE(w->geometry(), QRect(s(c.design.x()), s(c.design.y()), s(c.design.width()),
                                          s(c.design.height())));
        }
        QCOMPARE(form->centralWidget()->size(), QSize(s(438), s(356)));
        QCOMPARE(form->minimumSize(), form->maximumSize());  // cannot be resized
        QVERIFY(!(form->windowFlags() & Qt::WindowMaximizeButtonHint));
        QVERIFY(form->windowFlags() & Qt::WindowMinimizeButtonHint);

        QCOMPARE(output->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
        QCOMPARE(pan->focusPolicy(), Qt::NoFocus);
        QCOMPARE(pan->alignment(), Qt::AlignCenter);
        QCOMPARE(pan->frameShadow(), QFrame::Raised);
        QCOMPARE(form->findChild<QFrame*>("Bevel1")->frameShadow(), QFrame::Sunken);

        const QList<QAction*> menu = form->menuBar()->actions();
        QCOMPARE(menu.size(), 5);
        QCOMPARE(menu[0]->text(), QStringLiteral("&Encoding"));  // Alt+E
        // Three encodings, Loose keys, Key ends at, which line of each key is kept.
        QCOMPARE(menu[0]->menu()->actions().size(), 9);
        QVERIFY(menu[0]->menu()->actions()[3]->isSeparator());
        QCOMPARE(menu[0]->menu()->actions()[4]->text(), QStringLiteral("&Loose keys"));
        QCOMPARE(menu[0]->menu()->actions()[5]->text(), QStringLiteral("Key &ends at"));
        QCOMPARE(menu[0]->menu()->actions()[5]->menu()->actions().size(), 4);
        QCOMPARE(menu[1]->text(), QStringLiteral("Ke&ys"));  // Alt+Y: Find similar keys
        QCOMPARE(menu[1]->menu()->actions().size(), 1);
        QCOMPARE(menu[2]->text(), QStringLiteral("&Known bases"));  // Alt+K
        QCOMPARE(menu[2]->menu()->actions().size(), 2);
        QCOMPARE(menu[3]->text(), QStringLiteral("Se&ttings"));  // Alt+T
        QCOMPARE(menu[3]->menu()->actions().size(), 1);
        QCOMPARE(menu[4]->objectName(), QStringLiteral("About1"));
        QCOMPARE(menu[4]->text(), QStringLiteral("&About"));  // Alt+A
        QVERIFY(menu[4]->menu() == nullptr);
    }

    void tabOrder() {
        auto chain = [this] {
            QStringList names;
            fn1->setFocus();
            for (int i = 0; i < 4; ++i) {
                names << QApplication::focusWidget()->objectName();
                QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
            }
            return names;
        };
        QCOMPARE(chain(), (QStringList{"fn1", "loadbase", "output", "fn1"}));
        fn1->setText("x");
        QCOMPARE(chain(), (QStringList{"fn1", "loadbase", "start", "output"}));
    }

    void typingAndClearingThePath() {
        pan->setText("earlier");
        QTest::keyClicks(fn1, "a b");
        QVERIFY(start->isEnabled());
        QCOMPARE(fn1->toolTip(), QStringLiteral("a b"));
        fn1->setText("   ");
        QVERIFY(start->isEnabled());  // blanks count as text
        fn1->clear();
        QVERIFY(!start->isEnabled());
        QVERIFY(fn1->toolTip().isEmpty());
        QCOMPARE(pan->text(), QStringLiteral("earlier"));
        QVERIFY(!form->Timer1.isActive());
    }

    void theWindowAnswersDuringALargeBuild() {
        // The build runs on a thread of its own: a timer asked for every 20 ms keeps coming,
        // the file name box, Load file and Start are disabled, the progress bar moves and the
        // status line counts as it goes.
        const QString base = file("large");
        writeBytes(base, largeBase(kLargeLines));
        fn1->setText(base);
        auto* progress = form->findChild<QProgressBar*>("progress");
        QElapsedTimer clock;
        qint64 last = 0;
        qint64 longest = 0;
        int ticks = 0;
        int mostProgress = 0;
        bool controlsOff = true;
        QTimer beat;
        beat.setInterval(20);
        connect(&beat, &QTimer::timeout, this, [&] {
            const qint64 now = clock.elapsed();
            if (form->building() && QApplication::activeModalWidget() == nullptr) {
                longest = std::max(longest, now - last);
                ++ticks;
                controlsOff = controlsOff && !fn1->isEnabled() && !loadbase->isEnabled() &&
                              !start->isEnabled() && progress->isVisible();
                mostProgress = std::max(mostProgress, progress->value());
            }
            last = now;
        });
        MessageRecorder messages(0);
        clock.start();
        beat.start();
        pressStart();
        QVERIFY(ticks > 0);
        QVERIFY2(longest < kMostWaitMs,
                 qPrintable(QString::number(longest) + " ms without answering"));
        QVERIFY(controlsOff);
        QVERIFY(mostProgress > 0);
        QCOMPARE(messages.texts, QStringList{"New base in file " + base + ".out"});
        QCOMPARE(messages.informative, QStringList{"Keys compared as Windows-1251 (detected)."});
        QVERIFY(fn1->isEnabled() && loadbase->isEnabled() && start->isEnabled());
        QVERIFY(!progress->isVisible());
        QCOMPARE(output->rows(), std::size_t{kLargeLines / 3});
        QCOMPARE(output->text(0, 100), QStringLiteral("QUESTION 1|answer 2"));
    }

    void cancelStopsAtALineBoundary_data() {
        QTest::addColumn<bool>("byKey");
        QTest::newRow("Cancel") << false;
        QTest::newRow("Esc") << true;
    }
    void cancelStopsAtALineBoundary() {
        // As an interrupted virudi-dedup: whole lines in BASE.out, the counts and the list
        // agreeing with it, and a message that says so.
        QFETCH(bool, byKey);
        const QString base = file("large");
        writeBytes(base, largeBase(kHugeLines));
        fn1->setText(base);
        MessageRecorder messages(0);
        pressStart([&] {
            start->click();
            QTRY_VERIFY_WITH_TIMEOUT(virudi::processedCount > 0, 20000);
            if (byKey) {
                QTest::keyClick(form.get(), Qt::Key_Escape);
            } else {
                form->findChild<QPushButton*>("cancel")->click();
            }
        });
        QCOMPARE(messages.texts.size(), 1);
        const std::uint64_t kept = virudi::keptCount;
        const std::uint64_t processed = virudi::processedCount;
        QVERIFY2(processed < kHugeLines - 1, "the build ran to its end before Cancel");
        QCOMPARE(messages.texts[0],
                 QStringLiteral("Stopped after %1 lines: '%2.out' holds whole lines only: the "
                                "first line and the %3 kept so far.")
                     .arg(processed + 1)
                     .arg(base)
                     .arg(kept));
        const std::string out = readBytes(base + ".out");
        QVERIFY(out.ends_with("\r\n"));
        QCOMPARE(std::count(out.begin(), out.end(), '\n'), static_cast<qsizetype>(kept) + 1);
        QCOMPARE(output->rows(), std::size_t{processed - kept});
        QVERIFY(!form->building());
        QVERIFY(start->isEnabled());
    }

    void closingDuringABuildAsksThenCancelsItFirst() {
        // Closing asks first (No by default), naming the output of the base being built (the
        // second of two); No keeps the build, Yes stops it at a line boundary and closes, with
        // the first base's output whole, whole lines in the second's and the list matching the
        // counts.
        const QString small = file("small");
        writeBytes(small, "s|1\n");
        const QString base = file("large");
        writeBytes(base, largeBase(kHugeLines));
        fn1->setText(Tforma::boxText({small, base}));
        QStringList questions;
        QMessageBox::StandardButton answer = QMessageBox::No;
        ModalWatcher answerer([&](QWidget* w) {
            auto* box = qobject_cast<QMessageBox*>(w);
            if (box == nullptr || box->icon() != QMessageBox::Question) {
                return;
            }
            questions << box->text() + u' ' + box->informativeText();
            QCOMPARE(box->defaultButton(), box->button(QMessageBox::No));
            QTimer::singleShot(0, box, [box, answer] { box->button(answer)->click(); });
        });
        MessageRecorder messages(0);
        start->click();
        QTRY_VERIFY_WITH_TIMEOUT(virudi::processedCount > 0, 20000);
        QVERIFY(!form->close());
        QVERIFY(form->building());
        QCOMPARE(questions, QStringList{QStringLiteral(
                                "A build is running. Stop it and close? large.out will hold "
                                "whole lines only.")});
        answer = QMessageBox::Yes;
        QVERIFY(form->close());
        QVERIFY(!form->building());
        QVERIFY(messages.texts.isEmpty());
        QCOMPARE(questions.size(), 2);
        QCOMPARE(readBytes(small + ".out"), std::string("s|1\r\n"));
        const std::string out = readBytes(base + ".out");
        QVERIFY(out.ends_with("\r\n"));
        // Only the run's first line (small's) is copied uncounted: large's first is looked up.
        QCOMPARE(std::count(out.begin(), out.end(), '\n'),
                 static_cast<qsizetype>(virudi::keptCount));
        QVERIFY2(virudi::processedCount < static_cast<std::uint32_t>(kHugeLines),
                 "the build stopped early");
        QCOMPARE(output->store().size(), std::size_t{virudi::processedCount - virudi::keptCount});
    }

    void aVeryLongRemovedLineShowsAtOnce() {
        // 30 MB without a space: the row shows its start, cut with "…", without laying out the
        // whole line.
        const QString base = file("long");
        writeBytes(base, "k|1\r\nK|" + std::string(30u << 20, 'x') + "\r\n");
        fn1->setText(base);
        MessageRecorder messages(0);
        pressStart();
        QCOMPARE(output->rows(), std::size_t{1});
        QElapsedTimer clock;
        clock.start();
        output->viewport()->repaint();
        const QString row = output->text(0, virudi::ui::RemovedLinesView::kRowCharacters);
        QVERIFY2(clock.elapsed() < 1000, qPrintable(QString::number(clock.elapsed()) + " ms"));
        QVERIFY(row.startsWith(QStringLiteral("K|xxx")));
        QVERIFY(row.endsWith(QChar(0x2026)));
        QVERIFY(row.size() <= virudi::ui::RemovedLinesView::kRowCharacters + 1);
    }

    void copyAndSaveAreExact() {
        // Copied: the lines as shown, joined by '\n', as plain text only. Saved: the removed
        // lines' bytes, each with CR LF, exactly as virudi-dedup -r writes them.
        const QString base = file("b");
        const char bytes[] = "a|1\r\nA|2\r\n\xC0|3\r\n\xE0|4\rx\r\nx\0|5\r\nX\0|6\n";
        writeBytes(base, std::string(bytes, sizeof bytes - 1));
        fn1->setText(base);
        MessageRecorder messages(0);
        pressStart();
        pressStart();  // twice: the list holds both runs' lines
        output->setFocus();
        QTest::keyClick(output, Qt::Key_A, Qt::ControlModifier);
        QTest::keyClick(output, Qt::Key_C, Qt::ControlModifier);
        const QMimeData* copied = QGuiApplication::clipboard()->mimeData();
        QVERIFY(copied != nullptr);
        QCOMPARE(copied->formats(), QStringList{"text/plain"});
        const QString once = QString::fromUtf8("A|2\nа|4x\nX\u2400|6");  // a lone CR is dropped
        QCOMPARE(copied->text(), once + u'\n' + once);

        QProcess dedup;
        dedup.start(QStringLiteral(VIRUDI_DEDUP),
                    {"-q", "-o", file("cli.out"), "-r", file("cli.removed"), base});
        QVERIFY(dedup.waitForFinished(30000));
        QCOMPARE(dedup.exitCode(), 0);
        const std::string removed = readBytes(file("cli.removed"));
        QString error;
        QVERIFY2(output->saveTo(file("saved"), error), qPrintable(error));
        QCOMPARE(readBytes(file("saved")), removed + removed);
        // Saved again over the first save (answered Yes to "replace?"), lines and why rows.
        output->clearList();
        pressStart();
        QVERIFY2(output->saveTo(file("saved"), error), qPrintable(error));
        QCOMPARE(readBytes(file("saved")), removed);
        QVERIFY2(output->saveWhyTo(file("why"), error), qPrintable(error));
        const std::string why = readBytes(file("why"));
        QVERIFY2(output->saveWhyTo(file("why"), error), qPrintable(error));
        QCOMPARE(readBytes(file("why")), why);

        // Save list as... offers a name beside the base and the type; a name typed without
        // an extension gets the type's.
        for (const bool whyRows : {false, true}) {
            QString offered;
            QStringList filters;
            ModalWatcher answer([&](QWidget* w) {
                auto* dialog = qobject_cast<QFileDialog*>(w);
                QVERIFY(dialog != nullptr);
                offered = QDir::toNativeSeparators(dialog->selectedFiles().value(0));
                filters = dialog->nameFilters();
                QTimer::singleShot(0, dialog, [dialog] {
                    auto* name = dialog->findChild<QLineEdit*>("fileNameEdit");
                    QVERIFY(name != nullptr);
                    name->setText(QStringLiteral("mine"));
                    QTest::keyClick(name, Qt::Key_Return);
                });
            });
            output->saveAs(whyRows);
            QCOMPARE(offered, base + (whyRows ? ".why.tsv" : ".removed.txt"));
            QCOMPARE(filters.value(0), whyRows ? QStringLiteral("Tab-separated (*.tsv)")
                                               : QStringLiteral("Text (*.txt)"));
            QCOMPARE(readBytes(file(whyRows ? "mine.tsv" : "mine.txt")), whyRows ? why : removed);
        }
    }

    void whyEachLineWentOnTwoBasesAndAKnownOne() {
        // Two bases and a known one, in two encodings: each removed line shows its line number
        // and its kept twin's in the gutter, the kept line itself is read back from its base,
        // Copy and Save list as... stay the lines alone, and the why rows are those of
        // virudi-dedup --why.
        const QString known = file("known");
        const QString a = file("a");
        const QString b = file("b");
        writeBytes(known, "k|0\nQ9|known\n");
        writeBytes(a, "q1|a\nQ2|b\nq9|c\nQ1|d\n");
        writeBytes(b, "\xD1\xEE\xE2\xE0|1\nq2|e\n\xF1\xEE\xE2\xE0|2\n");  // Сова, сова
        form->setKnownBases({known});
        fn1->setText(Tforma::boxText({a, b}));
        QCOMPARE(Tforma::basesIn(fn1->text()), (QStringList{a, b}));
        QCOMPARE(Tforma::basesIn(QStringLiteral("\"\" ")), QStringList{"\"\" "});  // no name
        // Text outside the quotes, or a quote left open, is refused rather than dropped.
        QCOMPARE(Tforma::quotesProblem(fn1->text()), QString());
        QCOMPARE(Tforma::quotesProblem(QStringLiteral("\"a\" b \"c\"")),
                 QStringLiteral("the box holds text outside the double quotes: 'b'"));
        QCOMPARE(Tforma::quotesProblem(QStringLiteral("\"a\" \"c")),
                 QStringLiteral("a double quote in the box is not closed"));
        MessageRecorder messages(0);
        pressStart();
        QCOMPARE(messages.texts,
                 QStringList{QStringLiteral("New bases in files ") + a + ".out, " + b + ".out"});
        QCOMPARE(readBytes(a + ".out"), std::string("q1|a\r\nQ2|b\r\n"));
        QCOMPARE(readBytes(b + ".out"), std::string("\xD1\xEE\xE2\xE0|1\r\n"));
        QCOMPARE(output->rows(), std::size_t{4});
        const QStringList gutter = {output->gutterText(0), output->gutterText(1),
                                    output->gutterText(2), output->gutterText(3)};
        QCOMPARE(gutter,
                 (QStringList{u"3\u21972"_qs, u"4\u21921"_qs, u"2\u21972"_qs, u"3\u21921"_qs}));
        QCOMPARE(output->keptLineText(0),
                 QStringLiteral("Line 3 of '%1' matched line 2 of '%2': Q9|known")
                     .arg(QDir::toNativeSeparators(a), QDir::toNativeSeparators(known)));
        QCOMPARE(output->keptLineText(3), QStringLiteral("Line 3 of '%1' matched line 1 of '%1': ")
                                                  .arg(QDir::toNativeSeparators(b)) +
                                              QString::fromUtf8("Сова|1"));
        output->setFocus();
        QTest::keyClick(output, Qt::Key_End);  // from the keyboard too: its tooltip
        // (broken into lines where a narrow screen needs it), at once with the place and then,
        // read on another thread, with the line
        QCOMPARE(QToolTip::text().simplified(),
                 QStringLiteral("Line 3 of '%1' matched line 1 of '%1'\u2026")
                     .arg(QDir::toNativeSeparators(b))
                     .simplified());
        QTRY_COMPARE(QToolTip::text().simplified(), output->keptLineText(3).simplified());
        QTest::keyClick(output, Qt::Key_A, Qt::ControlModifier);
        QTest::keyClick(output, Qt::Key_C, Qt::ControlModifier);
        QCOMPARE(QGuiApplication::clipboard()->text(),
                 QString::fromUtf8("q9|c\nQ1|d\nq2|e\nсова|2"));
        QProcess dedup;
        dedup.start(QStringLiteral(VIRUDI_DEDUP),
                    {"-q", "-o", file("cli.out"), "-r", file("cli.removed"), "-w", file("cli.why"),
                     "-k", known, a, b});
        QVERIFY(dedup.waitForFinished(30000));
        QCOMPARE(dedup.exitCode(), 0);
        QString error;
        QVERIFY2(output->saveTo(file("saved"), error), qPrintable(error));
        QCOMPARE(readBytes(file("saved")), readBytes(file("cli.removed")));
        QVERIFY2(output->saveWhyTo(file("why"), error), qPrintable(error));
        std::string why = readBytes(file("cli.why"));
        for (const QString& path : {known, a, b}) {  // named in full by both
            QVERIFY(why.find(path.toStdString()) != std::string::npos);
        }
        QCOMPARE(QString::fromStdString(readBytes(file("why"))),
                 QDir::toNativeSeparators(QString::fromStdString(why)));
        // Another file in the known base's place: its line is no longer read back.
        QVERIFY(QFile::rename(known, file("known.old")));
        writeBytes(known, "k|0\nQ9|other\n");
        QCOMPARE(output->keptLineText(0),
                 QStringLiteral("Line 3 of '%1' matched line 2 of '%2' (the base has changed "
                                "since the run).")
                     .arg(QDir::toNativeSeparators(a), QDir::toNativeSeparators(known)));
        form->setKnownBases({});
    }

    void saveListNeverReplacesARunsBaseOrItsNewBase() {
        // After a run, the list is never saved over a base of a run in it or that base's new
        // base, by any name (a link too): refused in virudi-dedup's words for a -r or -w file
        // that is one, the file left as it was. A known base has no new base of its own.
        const QString base = file("quiz");
        writeBytes(base, "q1|a\nQ1|b\nq2|c\n");
        fn1->setText(base);
        {
            MessageRecorder messages(0);
            pressStart();
        }
        QCOMPARE(output->rows(), std::size_t{1});
        const std::string baseBytes = readBytes(base);
        const std::string outBytes = readBytes(base + ".out");
#ifdef _WIN32  // another name for the same file: a hard link
        std::error_code linked;
        std::filesystem::create_hard_link(base.toStdWString(), file("link").toStdWString(), linked);
        QVERIFY2(!linked, linked.message().c_str());
#else
        QVERIFY(QFile::link(base, file("link")));
#endif
        struct Case {
            QString target;
            bool why;
            QString error;
        };
        const QString input = "': it is the input file";
        const Case cases[] = {
            {base, false, input},
            {file("link"), false, input},
            {base, true, input},
            {base + ".out", false, "the new base and the removed lines cannot go to the same file"},
            {base + ".out", true, "the new base and the --why rows cannot go to the same file"},
        };
        for (const Case& c : cases) {
            QString error;
            QVERIFY2(
                !(c.why ? output->saveWhyTo(c.target, error) : output->saveTo(c.target, error)),
                qPrintable(c.target));
            QVERIFY2(error.endsWith(c.error), qPrintable(error));
        }
        QVERIFY(readBytes(base) == baseBytes);
        QVERIFY(readBytes(base + ".out") == outBytes);
        QString error;
        QVERIFY2(output->saveTo(file("elsewhere"), error), qPrintable(error));
        QCOMPARE(readBytes(file("elsewhere")), std::string("Q1|b\r\n"));
    }

    void saveListNeverLandsOnARunningBuildsFiles() {
        // During a build the list may not be saved over its output or its base, by any name
        // (a link too), nor over another program's output; elsewhere it may.
        const QString base = file("large");
        writeBytes(base, largeBase(kHugeLines));
        {
            writeBytes(file("first"), "a|1\nA|2\n");
            fn1->setText(file("first"));
            MessageRecorder messages(0);
            pressStart();  // a line in the list
        }
        QCOMPARE(output->rows(), std::size_t{1});
        writeBytes(base + ".out", "earlier\r\n");
#ifdef _WIN32  // another name for the same file: a hard link
        std::error_code linked;
        std::filesystem::create_hard_link((base + ".out").toStdWString(),
                                          file("link").toStdWString(), linked);
        QVERIFY2(!linked, linked.message().c_str());
#else
        QVERIFY(QFile::link(base + ".out", file("link")));
#endif
        fn1->setText(base);
        MessageRecorder messages(0);
        start->click();
        QTRY_VERIFY_WITH_TIMEOUT(virudi::processedCount > 0, 20000);
        for (const QString& target : {base + ".out", file("link"), base}) {
            QString error;
            QVERIFY2(!output->saveTo(target, error), qPrintable(target));
            QVERIFY2(error.endsWith("': it is in use by another program"), qPrintable(error));
        }
        QString error;
        const std::size_t rowsSaved = output->rows();
        QVERIFY2(output->saveTo(file("elsewhere"), error), qPrintable(error));
        QVERIFY2(form->building(), "the build was still running when the saves were tried");
        QSignalSpy finished(form.get(), &Tforma::startFinished);
        QVERIFY(finished.wait(120000));
        QCOMPARE(messages.texts, QStringList{"New base in file " + base + ".out"});
        const std::string saved = readBytes(file("elsewhere"));
        QVERIFY(saved.starts_with("A|2\r\n"));
        QCOMPARE(std::size_t(std::count(saved.begin(), saved.end(), '\n')), rowsSaved);
        QProcess dedup;
        dedup.start(QStringLiteral(VIRUDI_DEDUP), {"-q", "-o", file("cli.out"), base});
        QVERIFY(dedup.waitForFinished(60000));
        QVERIFY(readBytes(base + ".out") == readBytes(file("cli.out")));
        // The link still names the output, which the list did not replace.
        QVERIFY(readBytes(file("link")) == readBytes(base + ".out"));
#ifndef _WIN32
        QVERIFY(QFileInfo(file("link")).isSymLink());
#endif

        // Another program's output, held as a run holds it (locked; on Windows shared for
        // reading only): refused, and left as it is. Let go, it is replaced, and replaced
        // again over the list's own earlier save.
        writeBytes(file("other.out"), "another program's\r\n");
        {
            virudi::File held =
                virudi::File::openWrite(file("other.out").toStdString(), std::nullopt);
            QVERIFY(!output->saveTo(file("other.out"), error));
            QVERIFY2(error.endsWith("': it is in use by another program"), qPrintable(error));
        }
        QCOMPARE(readBytes(file("other.out")), std::string("another program's\r\n"));
        QVERIFY2(output->saveTo(file("listed"), error), qPrintable(error));
        const std::string listed = readBytes(file("listed"));
        QCOMPARE(std::size_t(std::count(listed.begin(), listed.end(), '\n')), output->rows());
        QVERIFY2(output->saveTo(file("other.out"), error), qPrintable(error));
        QCOMPARE(readBytes(file("other.out")), listed);
        QVERIFY2(output->saveTo(file("other.out"), error), qPrintable(error));
        QCOMPARE(readBytes(file("other.out")), listed);
    }

    void keyboardAndMouseSelectRanges() {
        const QString base = file("b");
        std::string text = "first|\n";
        for (int i = 0; i < 100; ++i) {
            text += "k" + std::to_string(i) + "|a\nK" + std::to_string(i) + "|b\n";
        }
        writeBytes(base, text);
        fn1->setText(base);
        MessageRecorder messages(0);
        pressStart();
        QCOMPARE(output->rows(), std::size_t{100});
        output->setFocus();
        std::size_t first = 0;
        std::size_t last = 0;
        QTest::keyClick(output, Qt::Key_End, Qt::ControlModifier);
        QVERIFY(output->selection(first, last));
        QCOMPARE(first, std::size_t{99});
        QCOMPARE(output->topRow() + output->rowsInSight(), std::size_t{100});  // in sight
        QTest::keyClick(output, Qt::Key_Up, Qt::ShiftModifier);
        QTest::keyClick(output, Qt::Key_Up, Qt::ShiftModifier);
        QVERIFY(output->selection(first, last));
        QCOMPARE(first, std::size_t{97});
        QCOMPARE(last, std::size_t{99});
        QTest::keyClick(output, Qt::Key_Home, Qt::ControlModifier);
        QCOMPARE(output->topRow(), std::size_t{0});
        QTest::keyClick(output, Qt::Key_PageDown, Qt::ShiftModifier);
        QVERIFY(output->selection(first, last));
        QCOMPARE(first, std::size_t{0});
        QVERIFY(last > 0);
        QCOMPARE(output->selectedText().count(u'\n'), qsizetype(last));
        // A click on the third row, then Shift+click on the fifth.
        QTest::mouseClick(output->viewport(), Qt::LeftButton, {}, output->rowRect(2).center());
        QTest::mouseClick(output->viewport(), Qt::LeftButton, Qt::ShiftModifier,
                          output->rowRect(4).center());
        QVERIFY(output->selection(first, last));
        QCOMPARE(first, std::size_t{2});
        QCOMPARE(last, std::size_t{4});
        QCOMPARE(output->selectedText(), QStringLiteral("K2|b\nK3|b\nK4|b"));

        // Out of focus, the selection keeps readable text: the inactive group's text on the
        // inactive highlight (a style whose inactive highlight is nearly the window's colour
        // would otherwise show white on light grey).
        QPalette palette = output->palette();
        palette.setColor(QPalette::Active, QPalette::Highlight, QColor(0, 0, 160));
        palette.setColor(QPalette::Active, QPalette::HighlightedText, Qt::white);
        palette.setColor(QPalette::Inactive, QPalette::Highlight, QColor(225, 225, 225));
        palette.setColor(QPalette::Inactive, QPalette::HighlightedText, Qt::black);
        palette.setColor(QPalette::Inactive, QPalette::Base, Qt::white);
        output->setPalette(palette);
        fn1->setFocus();
        QVERIFY(!output->hasFocus());
        form->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(form.get()));
        const QImage shot = output->viewport()->grab().toImage();
        const QRect row = output->rowRect(3);
        int dark = 0;
        for (int y = row.top(); y <= row.bottom(); ++y) {
            for (int x = row.left(); x <= row.right(); ++x) {
                const QColor c = shot.pixelColor(x, y);
                QVERIFY2(c != QColor(Qt::white),
                         qPrintable(QStringLiteral("white at %1,%2").arg(x).arg(y)));
                dark += c.lightness() < 100 ? 1 : 0;
            }
        }
        QVERIFY(dark > 0);
        output->setPalette(QPalette());
    }

    void aScreenReaderReadsTheLines() {
        const QString base = file("b");
        writeBytes(base, "q1|a\r\nq2|b\r\nQ1|c\r\nq2|d\r\n");
        fn1->setText(base);
        MessageRecorder messages(0);
        pressStart();
        QAccessibleInterface* list = QAccessible::queryAccessibleInterface(output);
        QVERIFY(list != nullptr);
        QCOMPARE(list->role(), QAccessible::List);
        QCOMPARE(list->childCount(), 2);
        QAccessibleInterface* second = list->child(1);
        QVERIFY(second != nullptr);
        QCOMPARE(second->role(), QAccessible::ListItem);
        QCOMPARE(second->text(QAccessible::Name), QStringLiteral("q2|d"));
        QCOMPARE(list->indexOfChild(second), 1);
        QCOMPARE(second->parent(), list);
        // Every control has a name; the list says how many lines it has, and each line why it
        // went, the first of a run after its band.
        const QList<QPair<QWidget*, QString>> named = {
            {fn1, "Base file"},
            {output, "Removed lines"},
            {form->findChild<QProgressBar*>("progress"), "Reading the base"},
            {pan, "Status"}};
        for (const auto& [widget, name] : named) {
            QAccessibleInterface* control = QAccessible::queryAccessibleInterface(widget);
            QVERIFY(control != nullptr);
            QCOMPARE(control->text(QAccessible::Name), name);
        }
        QCOMPARE(list->text(QAccessible::Description), QStringLiteral("2 lines"));
        // The kept line is read back from the base for it.
        QCOMPARE(second->text(QAccessible::Description),
                 QStringLiteral("Line 4 of '%1' matched line 2 of '%1': q2|b").arg(base));
        QCOMPARE(list->child(0)->text(QAccessible::Description),
                 output->separatorAbove(0) +
                     QStringLiteral(". Line 3 of '%1' matched line 1 of '%1': q1|a").arg(base));
        // The status line is a status bar whose text is its description.
        QAccessibleInterface* status = QAccessible::queryAccessibleInterface(pan);
        QCOMPARE(status->role(), QAccessible::StatusBar);
        QVERIFY(QMetaObject::invokeMethod(form.get(), "Timer1Timer"));  // as a tick shows them
        QVERIFY(!pan->text().isEmpty());
        QCOMPARE(status->text(QAccessible::Description), pan->text());
        output->clearList();
        QCOMPARE(list->childCount(), 0);
    }

    void enterInTheBoxRunsStart() {
        const QString base = file("b");
        writeBytes(base, "k|1\nK|2\n");
        fn1->setText(base);
        fn1->setFocus();
        MessageRecorder messages(0);
        pressStart([this] { QTest::keyClick(fn1, Qt::Key_Return); });
        QCOMPARE(messages.texts, QStringList{"New base in file " + base + ".out"});
        QCOMPARE(shownLines(), QStringLiteral("K|2"));
        // With an empty box Enter does nothing.
        fn1->clear();
        QTest::keyClick(fn1, Qt::Key_Return);
        QVERIFY(!form->building());
    }

    void aDroppedFileFillsTheBox() {
        // A drop gives '/' on every system; the box and the run's messages name the files in
        // the system's spelling.
        const QString dropped = file("dropped base.txt");
        const QString second = file("second.txt");
        writeBytes(dropped, "x|1\nX|2\n");
        writeBytes(second, "y|1\n");
        QMimeData data;
        data.setUrls({QUrl::fromLocalFile(dropped), QUrl::fromLocalFile(second)});
        const QPoint at = output->geometry().center();
        QDragEnterEvent enter(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(form.get(), &enter);
        QVERIFY(enter.isAccepted());
        QDropEvent drop(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(form.get(), &drop);
        QCOMPARE(fn1->text(), u'"' + dropped + QStringLiteral("\" \"") + second + u'"');
        QVERIFY(start->isEnabled());
        MessageRecorder messages(0);
        pressStart();
        QCOMPARE(messages.texts,
                 QStringList{QStringLiteral("New bases in files ") + dropped +
                             QStringLiteral(".out, ") + second + QStringLiteral(".out")});
    }

    void theEncodingMenuDecidesHowKeysCompare_data() {
        QTest::addColumn<QString>("action");
        QTest::addColumn<QString>("removed");
        QTest::addColumn<QString>("told");
        // UTF-8 text: as UTF-8, привет repeats Привет; read as Windows-1251, the second bytes
        // of Ш and и (Ё and ё there) fold together instead.
        QTest::newRow("auto") << "encodingAuto" << QString::fromUtf8("привет|2")
                              << "Keys compared as UTF-8 (detected).";
        QTest::newRow("UTF-8") << "encodingUtf8" << QString::fromUtf8("привет|2")
                               << "Keys compared as UTF-8 (as told).";
        QTest::newRow("Windows-1251")
            << "encodingCp1251" << QString::fromUtf8("\u0420\u0451\u0420\u00B0\u0421\u0402|4")
            << "Keys compared as Windows-1251 (as told).";
    }
    void theEncodingMenuDecidesHowKeysCompare() {
        QFETCH(QString, action);
        QFETCH(QString, removed);
        QFETCH(QString, told);
        const QString base = file("b");
        writeBytes(base, "Привет|1\r\nпривет|2\r\nШар|3\r\nиар|4\r\n");
        fn1->setText(base);
        form->findChild<QAction*>(action)->trigger();
        MessageRecorder messages(0);
        pressStart();
        QCOMPARE(messages.informative, QStringList{told});
        QCOMPARE(shownLines(), removed);
    }

    void aBaseThatMixesEncodingsIsListedLineByLine() {
        // Two bases run together into one file, Windows-1251 then UTF-8: the removed lines of
        // each half are shown in their own encoding, and the message says how it was read.
        const QString base = file("mixed");
        writeBytes(base,
                   "\xD1\xF2\xE0\xF0\xFB\xE9|1\n\xD1\xD2\xC0\xD0\xDB\xC9|2\n"
                   "Новый|3\nНОВЫЙ|4\nШум|5\nиум|6\n");
        fn1->setText(base);
        MessageRecorder messages(0);
        pressStart();
        QCOMPARE(shownLines(), QString::fromUtf8("СТАРЫЙ|2\nНОВЫЙ|4"));
        QVERIFY2(messages.informative.join(u'\n').contains(
                     QString::fromUtf8("mixes encodings: 2 lines read as Windows-1251, 4 as "
                                       "UTF-8; keys compared as text.")),
                 qPrintable(messages.informative.join(u'\n')));
    }

    void looseKeysInTheEncodingMenu() {
        // Checked, the same question typed twice goes, and the message says how keys compared;
        // unchecked again, it stays.
        const QString base = file("b");
        writeBytes(base,
                   "Кто написал «Войну и мир»?|1\r\nкто написал \"войну и мир\"|2\r\n"
                   "Ёлка|3\r\nелка|4\r\n2+2|5\r\n22|6\r\n");
        fn1->setText(base);
        auto* loose = form->findChild<QAction*>("looseKeys");
        QVERIFY(loose->isCheckable() && !loose->isChecked());
        loose->trigger();
        {
            MessageRecorder messages(0);
            pressStart();
            QCOMPARE(messages.informative, QStringList{QString::fromUtf8(
                                               "Keys compared loosely as UTF-8 (detected): ё as "
                                               "е, punctuation and spaces ignored.")});
            QCOMPARE(shownLines(), QString::fromUtf8("кто написал \"войну и мир\"|2\nелка|4"));
        }
        output->clearList();
        loose->trigger();
        MessageRecorder messages(0);
        pressStart();
        QCOMPARE(messages.informative, QStringList{"Keys compared as UTF-8 (detected)."});
        QCOMPARE(shownLines(), QString());
    }

    void keysEndAtTheCharacterChosen() {
        // Encoding > Key ends at: each choice gives its own keys, the next window remembers
        // it, and Other... takes a character that may end a key or says, as the command line
        // does, why not.
        const QString base = file("b");
        writeBytes(base, "Q\tx,1\nq\ty,2\nz,a\nZ,b\n");
        fn1->setText(base);
        const auto runShows = [&](const QString& removed) {
            output->clearList();
            MessageRecorder messages(0);
            pressStart();
            QCOMPARE(messages.texts.size(), 1);
            QCOMPARE(shownLines(), removed);
        };
        runShows(QStringLiteral("q\ty,2\nz,a\nZ,b"));  // '|': no line has a key
        form->findChild<QAction*>("keyEndsAtTab")->trigger();
        runShows(QStringLiteral("q\ty,2\nZ,b"));
        makeForm();
        fn1->setText(base);
        QVERIFY(form->findChild<QAction*>("keyEndsAtTab")->isChecked());
        runShows(QStringLiteral("q\ty,2\nZ,b"));
        auto* other = form->findChild<QAction*>("keyEndsAtOther");
        for (const QString& typed : {QStringLiteral("x"), QStringLiteral(",")}) {
            ModalWatcher answer([&](QWidget* w) {
                if (auto* dialog = qobject_cast<QInputDialog*>(w)) {
                    QCOMPARE(dialog->textValue(), QStringLiteral("tab"));  // the one in force
                    dialog->setTextValue(typed);
                    QTimer::singleShot(0, dialog, &QDialog::accept);
                }
            });
            MessageRecorder messages(0);
            other->trigger();
            QTRY_VERIFY(QApplication::activeModalWidget() == nullptr);
            if (typed == "x") {
                QCOMPARE(messages.details,
                         QStringList{QString::fromStdString(virudi::separatorError("x"))});
                QVERIFY(form->findChild<QAction*>("keyEndsAtTab")->isChecked());
            } else {
                QVERIFY(messages.texts.isEmpty());
                QVERIFY(other->isChecked());
                QCOMPARE(other->text(), QStringLiteral("&Other (,)..."));
            }
        }
        runShows(QStringLiteral("Z,b"));
    }

    void keepingTheLastLineOfEachKey() {
        // Keep the last: each key's last line stays at its place, across the bases, and the
        // gutter points on to it (down to a later file); Keep the first again as before.
        const QString a = file("a");
        const QString b = file("b");
        writeBytes(a, "k|1\nm|2\nK|3\n");
        writeBytes(b, "M|4\nn|5\n");
        fn1->setText(Tforma::boxText({a, b}));
        form->findChild<QAction*>("keepLast")->trigger();
        {
            MessageRecorder messages(0);
            pressStart();
            QCOMPARE(messages.texts.size(), 1);
        }
        QCOMPARE(readBytes(a + ".out"), std::string("K|3\r\n"));
        QCOMPARE(readBytes(b + ".out"), std::string("M|4\r\nn|5\r\n"));
        QCOMPARE(shownLines(), QStringLiteral("k|1\nm|2"));
        QCOMPARE((QStringList{output->gutterText(0), output->gutterText(1)}),
                 (QStringList{u"1\u21923"_qs, u"2\u21981"_qs}));
        output->clearList();
        form->findChild<QAction*>("keepFirst")->trigger();
        MessageRecorder messages(0);
        pressStart();
        QCOMPARE(readBytes(a + ".out"), std::string("k|1\r\nm|2\r\n"));
        QCOMPARE(shownLines(), QStringLiteral("K|3\nM|4"));
    }

    void settingsOfEarlierVersionsMoveOnce() {
        // Kept under the maker's name now, as the installer's key is: what an earlier version
        // kept under the program's name moves over once, and never over choices made since.
        QSettings now(QSettings::NativeFormat, QSettings::UserScope, "Devizud", "Virudi");
        now.clear();
        now.sync();
        QSettings earlier(QSettings::NativeFormat, QSettings::UserScope, "Virudi", "Virudi");
        earlier.setValue("keySeparator", ";");
        earlier.sync();
        virudi::ui::moveEarlierSettings();
        QCOMPARE(virudi::ui::loadKeySeparator(), ';');
        earlier.sync();
        QVERIFY(earlier.allKeys().isEmpty());
        earlier.setValue("keySeparator", "tab");
        earlier.sync();
        virudi::ui::moveEarlierSettings();
        QCOMPARE(virudi::ui::loadKeySeparator(), ';');
        earlier.clear();
        earlier.sync();
    }

    void similarKeysAreListedSavedAndRemoved() {
        // Keys > Find similar keys: the list's tabs; after a run, each kept line a typo from an
        // earlier one with that line, the differing characters marked; Save similar as...
        // writes virudi-dedup's rows; Remove from the new base runs the bases again without
        // the chosen lines, which join the removed lines as similar to their near lines.
        const QString base = file("b");
        writeBytes(base,
                   "Столица Франции?|Париж\n"
                   "Who wrote Hamlet|Shakespeare\n"
                   "Столица Францыи?|Париж\n"
                   "Who wrote Hamlet?|S\n"
                   "СТОЛИЦА ФРАНЦЫИ?|дубль\n");
        auto* tabs = form->findChild<QTabBar*>("listTabs");
        auto* similar = form->findChild<virudi::ui::SimilarKeysView*>("similarKeys");
        QVERIFY(tabs != nullptr && similar != nullptr);
        const QRect listArea = output->geometry();
        QVERIFY(!tabs->isVisible());
        form->findChild<QAction*>("findSimilar")->trigger();
        QVERIFY(tabs->isVisible());
        QCOMPARE(output->geometry().bottom(), listArea.bottom());
        QVERIFY(output->geometry().top() >= tabs->geometry().bottom());
        QVERIFY(virudi::ui::loadFindSimilar());  // remembered
        fn1->setText(base);
        {
            MessageRecorder messages(0);
            pressStart();
            QCOMPARE(messages.texts, QStringList{"New base in file " + base + ".out"});
        }
        QCOMPARE(tabs->tabText(1), QStringLiteral("Si&milar keys (2)"));
        tabs->setCurrentIndex(1);
        QVERIFY(similar->isVisible() && !output->isVisible());
        const virudi::ui::SimilarKeysModel& model = similar->model();
        QCOMPARE(model.rowCount(), 2);
        const auto cell = [&](int row, int column, int role = Qt::DisplayRole) {
            return model.data(model.index(row, column), role).toString();
        };
        QCOMPARE(cell(0, 0), QStringLiteral("Столица Францыи?|Париж"));
        QCOMPARE(cell(0, 1), QStringLiteral("Столица Франции?|Париж"));
        QCOMPARE(cell(0, 2), QStringLiteral("1"));
        QCOMPARE(cell(0, 0, virudi::ui::SimilarKeysModel::kMarksRole),
                 QString(13, u'0') + u'1' + QString(8, u'0'));
        QCOMPARE(cell(1, 0, virudi::ui::SimilarKeysModel::kMarksRole),
                 QString(16, u'0') + u'1' + QString(2, u'0'));  // the '?' inserted
        QCOMPARE(cell(1, 1, virudi::ui::SimilarKeysModel::kMarksRole), QString(28, u'0'));
        QCOMPARE(cell(0, 0, Qt::AccessibleTextRole),
                 "line 3 of '" + base + "': Столица Францыи?|Париж");
        QCOMPARE(cell(0, 1, Qt::AccessibleTextRole),
                 "similar to line 1 of '" + base + "': Столица Франции?|Париж");
        // As a screen reader gets them: each cell's name, the pair as its description.
        QAccessibleInterface* table = QAccessible::queryAccessibleInterface(similar);
        QVERIFY(table != nullptr && table->tableInterface() != nullptr);
        QCOMPARE(table->text(QAccessible::Name), QStringLiteral("Similar keys"));
        QAccessibleInterface* first = table->tableInterface()->cellAt(0, 0);
        QVERIFY(first != nullptr);
        QCOMPARE(first->text(QAccessible::Name), cell(0, 0, Qt::AccessibleTextRole));
        QCOMPARE(first->text(QAccessible::Description),
                 "Line 3 of '" + base + "' is similar to line 1 of '" + base + "': 1 edit");

        {
            ModalWatcher answer([&](QWidget* w) {
                auto* dialog = qobject_cast<QFileDialog*>(w);
                if (dialog == nullptr) {
                    return;
                }
                QCOMPARE(QDir::toNativeSeparators(dialog->selectedFiles().value(0)),
                         base + ".similar.tsv");
                QTimer::singleShot(0, dialog, [dialog] {
                    auto* name = dialog->findChild<QLineEdit*>("fileNameEdit");
                    QVERIFY(name != nullptr);
                    name->setText(QStringLiteral("near"));
                    QTest::keyClick(name, Qt::Key_Return);
                });
            });
            similar->saveAs();
        }
        const std::string b = base.toStdString();
        QCOMPARE(readBytes(file("near.tsv")),
                 b + "\t3\t" + b + "\t1\t1\r\n" + b + "\t4\t" + b + "\t2\t1\r\n");

        similar->selectRow(0);
        {
            MessageRecorder messages(0);
            pressStart([&] { similar->removeFromNewBase(similar->selectedPairs()); });
            QCOMPARE(messages.texts, QStringList{"New base in file " + base + ".out"});
        }
        QCOMPARE(readBytes(base + ".out"),
                 std::string("Столица Франции?|Париж\r\nWho wrote Hamlet|Shakespeare\r\n"
                             "Who wrote Hamlet?|S\r\n"));
        QCOMPARE(output->text(output->rows() - 2, 100), QStringLiteral("Столица Францыи?|Париж"));
        QCOMPARE(output->gutterText(output->rows() - 2), u"3\u22481"_qs);
        QCOMPARE(output->gutterText(output->rows() - 1), u"5\u21923"_qs);
        QCOMPARE(model.rowCount(), 1);
        QCOMPARE(cell(0, 0), QStringLiteral("Who wrote Hamlet?|S"));
        QCOMPARE(tabs->tabText(1), QStringLiteral("Si&milar keys (1)"));
        // The places name the lines of the files the run read: a base changed since refuses.
        writeBytes(base, readBytes(base) + "another|line\n");
        similar->selectRow(0);
        {
            MessageRecorder messages(0);
            similar->removeFromNewBase(similar->selectedPairs());
            QCOMPARE(messages.texts, QStringList{"Error."});
            QCOMPARE(messages.details.value(0),
                     "cannot read again '" + base +
                         "': it has changed since the run that found the similar keys: press "
                         "Start to run it again first");
        }

        form->findChild<QAction*>("findSimilar")->trigger();
        QVERIFY(!tabs->isVisible() && output->isVisible());
        QCOMPARE(output->geometry(), listArea);
    }

    void saveCountsAsReadsTheRunAgain() {
        // After a run, Save counts as... offers BASE.counts.tsv and writes each kept line
        // after the lines with its key; a name that is the run's new base is refused.
        const QString base = file("b");
        writeBytes(base, "a|1\nb|2\nA|3\n");
        fn1->setText(base);
        {
            MessageRecorder messages(0);
            pressStart();
        }
        const std::string newBase = readBytes(base + ".out");
        for (const QString& typed : {QStringLiteral("mine"), QStringLiteral("b.out")}) {
            QString offered;
            ModalWatcher answer([&](QWidget* w) {
                // "b.out already exists": the user says to go on.
                if (auto* box = qobject_cast<QMessageBox*>(w);
                    box != nullptr && box->button(QMessageBox::Yes) != nullptr) {
                    QTimer::singleShot(0, box, [box] { box->button(QMessageBox::Yes)->click(); });
                }
                auto* dialog = qobject_cast<QFileDialog*>(w);
                if (dialog == nullptr) {
                    return;
                }
                offered = QDir::toNativeSeparators(dialog->selectedFiles().value(0));
                QTimer::singleShot(0, dialog, [dialog, typed] {
                    auto* name = dialog->findChild<QLineEdit*>("fileNameEdit");
                    QVERIFY(name != nullptr);
                    name->setText(typed);
                    QTest::keyClick(name, Qt::Key_Return);
                });
            });
            MessageRecorder messages(0);
            output->saveCounts();
            QCOMPARE(offered, base + ".counts.tsv");
            if (typed == "mine") {
                QCOMPARE(messages.texts, QStringList{"Counts in file " + file("mine.tsv")});
                QCOMPARE(readBytes(file("mine.tsv")), std::string("2\ta|1\r\n1\tb|2\r\n"));
            } else {
                QCOMPARE(messages.texts, QStringList{"Error."});
                QVERIFY2(messages.details.value(0).endsWith("it is the new base of '" + base + "'"),
                         qPrintable(messages.details.value(0)));
            }
        }
        QCOMPARE(readBytes(base + ".out"), newBase);
    }

    void theBoxsNameAsTheSystemResolvesIt() {
        // On Windows a trailing space of a pasted name is no part of the file's name: the base
        // read and its output are the one file's, and the message names it so. Elsewhere the
        // space is the name's, and no such file is there.
        const QString base = file("t.txt");
        writeBytes(base, "a|1\nA|2\n");
        fn1->setText(base + u' ');
        MessageRecorder messages(0);
        pressStart();
#ifdef _WIN32
        QCOMPARE(messages.texts, QStringList{"New base in file " + base + ".out"});
        QCOMPARE(readBytes(base + ".out"), std::string("a|1\r\n"));
        QVERIFY(!QFileInfo::exists(base + " .out"));
#else
        QCOMPARE(messages.texts, QStringList{"File is missing."});
#endif
    }

    void theReasonIsBehindShowDetails() {
        const QString base = file("b");
        writeBytes(base, "a|1\na|2\n");
        dir().mkdir("b.out");
        fn1->setText(base);
        // Show Details... has an Alt letter, and keeps one as it turns to Hide Details...
        QStringList texts;
        QStringList details;
        QStringList buttonTexts;
        ModalWatcher answer([&](QWidget* w) {
            auto* box = qobject_cast<QMessageBox*>(w);
            if (box == nullptr) {
                return;
            }
            texts << box->text();
            details << box->detailedText();
            for (QAbstractButton* button : box->buttons()) {
                if (box->buttonRole(button) == QMessageBox::ActionRole) {
                    buttonTexts << button->text();
                    button->click();
                    QTRY_COMPARE_WITH_TIMEOUT(button->text(), QStringLiteral("Hide &Details..."),
                                              10000);
                    buttonTexts << button->text();
                }
            }
            box->button(QMessageBox::Ok)->click();
        });
        pressStart();
        QCOMPARE(texts, QStringList{"Error."});
        QCOMPARE(details, QStringList{"cannot create '" + base + ".out': Is a directory"});
        QCOMPARE(buttonTexts, (QStringList{"Show &Details...", "Hide &Details..."}));
    }

    void tooltipsStayOnTheScreen() {
        // 4,096 characters without a space, and with spaces: broken to the screen's width,
        // cut with "…" where the screen ends, the whole tooltip within the screen.
        const QFontMetrics metrics(QToolTip::font());
        const QSize screen(1280, 900);
        const QString solid(4096, u'x');
        QString words;
        while (words.size() < 4096) {
            words += QStringLiteral("word ");
        }
        for (const QString& text : {solid, words, QStringLiteral("short")}) {
            const QString tip = virudi::ui::RemovedLinesView::fitOnScreen(text, metrics, screen);
            const QStringList lines = tip.split(u'\n');
            QVERIFY(lines.size() * metrics.lineSpacing() <= screen.height());
            for (const QString& line : lines) {
                QVERIFY2(metrics.horizontalAdvance(line) <= screen.width(), qPrintable(line));
            }
            const QString whole = QString(tip).remove(u'\n');
            if (whole.endsWith(QChar(0x2026))) {
                QVERIFY(text.startsWith(whole.chopped(1)));
            } else {
                QCOMPARE(whole, text);
            }
        }
        QCOMPARE(
            virudi::ui::RemovedLinesView::fitOnScreen(QStringLiteral("short"), metrics, screen),
            QStringLiteral("short"));
        const QStringList cut =
            virudi::ui::RemovedLinesView::fitOnScreen(solid, metrics, QSize(400, 200)).split(u'\n');
        QVERIFY(cut.last().endsWith(QChar(0x2026)));
        // Two long texts (a long removed line and its long kept line): each gets its share
        // of the screen, so the second is never pushed off it.
        const QString kept = QStringLiteral("Line 9 of 'a' matched line 2 of 'b': ") + words;
        const QSize low(1280, 400);
        const QString both =
            virudi::ui::RemovedLinesView::fitOnScreen(QStringList{solid, kept}, metrics, low);
        QVERIFY(both.split(u'\n').size() * metrics.lineSpacing() <= low.height());
        QVERIFY(both.contains(QStringLiteral("\n\nLine 9 of 'a' matched line 2 of 'b': word")));
        QVERIFY(both.endsWith(QChar(0x2026)));
        // Words are broken between them: each line but the last ends at a space.
        const QStringList wrapped =
            virudi::ui::RemovedLinesView::fitOnScreen(words, metrics, QSize(400, 100000))
                .split(u'\n');
        QVERIFY(wrapped.size() > 1);
        for (qsizetype i = 0; i + 1 < wrapped.size(); ++i) {
            QVERIFY2(wrapped[i].endsWith(u' '), qPrintable(wrapped[i]));
        }
    }

    void farRowsLieBeyondTheEdges() {
        // A row 200 million rows away (a screen reader may ask of one) is below the view, not
        // above it through an overflow.
        const int height = output->viewport()->height();
        for (const std::size_t row :
             {std::size_t{107374183}, std::size_t{200000000}, std::size_t{1} << 40}) {
            QVERIFY(output->rowRect(row).top() > height);
        }
    }

#ifndef _WIN32
    void aFifoAsTheOutputIsRefusedAtOnce() {
        // Nothing reads it: opening it to write would wait for ever, and Cancel could not help.
        const QString base = file("gui.txt");
        writeBytes(base, "a|1\na|2\n");
        QCOMPARE(::mkfifo((base + ".out").toUtf8().constData(), 0600), 0);
        fn1->setText(base);
        MessageRecorder messages(0);
        pressStart();
        QCOMPARE(messages.texts, QStringList{"Error."});
        QCOMPARE(messages.details,
                 QStringList{"cannot create '" + base + ".out': not a regular file"});
        QVERIFY(!form->building());
    }

    void aFailedWriteEndsTheListWhereTheNewBaseEnds() {
        // The new base hits the file-size limit: it, the list and the status line all end at
        // the line the message names, and hold what a run on the lines up to it would give.
        std::string text;
        for (int i = 0; i < 20000; ++i) {
            text += "q" + std::to_string(i) + "|" + std::string(200, 'k') + "\n";
            if (i % 2 == 1) {
                text += "Q" + std::to_string(i) + "|r\n";
            }
        }
        const QString base = file("b");
        writeBytes(base, text);
        fn1->setText(base);
        MessageRecorder messages(0);
        std::signal(SIGXFSZ, SIG_IGN);
        rlimit saved{};
        QCOMPARE(::getrlimit(RLIMIT_FSIZE, &saved), 0);
        rlimit limited = saved;
        limited.rlim_cur = 100003;
        QCOMPARE(::setrlimit(RLIMIT_FSIZE, &limited), 0);
        pressStart();
        QCOMPARE(::setrlimit(RLIMIT_FSIZE, &saved), 0);
        QCOMPARE(messages.texts, QStringList{"Error."});
        const std::string details = messages.details.value(0).toStdString();
        const std::size_t at = details.find("; what was written ends at line ");
        QVERIFY2(at != std::string::npos, details.c_str());
        const std::size_t end = std::stoul(details.substr(at + 32));
        std::size_t bytes = 0;
        for (std::size_t i = 0; i < end; ++i) {
            bytes = text.find('\n', bytes) + 1;
        }
        const auto model = testing_support::modelBuild(text.substr(0, bytes));
        QVERIFY(readBytes(base + ".out") == model.output);
        QCOMPARE(output->rows(), model.removed.size());
        for (std::size_t i = 0; i < model.removed.size(); ++i) {
            QCOMPARE(output->text(i, 100).toStdString(), model.removed[i]);
        }
        // What the status line shows while the message is up.
        QCOMPARE(virudi::statusText(),
                 std::to_string(model.processed) + " strings are processed, " +
                     std::to_string(model.processed - model.kept) + " string(s) is(are) deleted.");
    }
#endif

    void aTemporaryFolderThatCannotBeWrittenStopsTheListNotTheBuild() {
        // The list's files cannot be made (the temporary folder is not there): the new base is
        // written whole all the same, the list stays empty, and the new base's message says
        // why as its informative text, naming the folder; Clear list is offered all the same.
        const QString missing = file("no such folder");
        const QByteArray names[] = {"TMPDIR", "TMP", "TEMP"};
        QList<std::optional<QByteArray>> was;
        for (const QByteArray& name : names) {
            was << (qEnvironmentVariableIsSet(name.constData())
                        ? std::optional(qgetenv(name.constData()))
                        : std::nullopt);
            qputenv(name.constData(), missing.toLocal8Bit());
        }
        form.reset();  // made again: the list takes its folder when it is made
        makeForm();
        for (int k = 0; k < 3; ++k) {
            if (was[k]) {
                qputenv(names[k].constData(), *was[k]);
            } else {
                qunsetenv(names[k].constData());
            }
        }
        const std::string text = "q|1\nQ|2\nw|3\nq|4\n";
        writeBytes(file("b"), text);
        fn1->setText(file("b"));
        MessageRecorder messages(0);
        pressStart();
        QCOMPARE(messages.texts,
                 QStringList{QStringLiteral("New base in file ") + file("b") + ".out"});
        const QStringList informative = messages.informative.value(0).split(u'\n');
        QCOMPARE(informative.size(), 2);  // the keys' words, then the list's
        QCOMPARE(informative.value(1).left(44),
                 QStringLiteral("the list could not keep every removed line: "));
        QVERIFY2(informative.value(1).endsWith(
                     QStringLiteral(" in the temporary folder '%1'").arg(missing)),
                 qPrintable(informative.value(1)));
        QCOMPARE(readBytes(file("b") + ".out"), std::string("q|1\r\nw|3\r\n"));
        QCOMPARE(output->rows(), std::size_t{0});
        QVERIFY(output->clearOffered());
    }

    void everyButtonHasAMnemonicOfItsOwnAndShiftF10OpensMenus() {
        // Alt+letter for every button, no letter twice among the buttons and the menu bar.
        QStringList letters;
        auto* cancel = form->findChild<QPushButton*>("cancel");
        for (const QPushButton* b : {loadbase, start, cancel}) {
            const qsizetype amp = b->text().indexOf(u'&');
            QVERIFY2(amp >= 0 && amp + 1 < b->text().size(), qPrintable(b->objectName()));
            letters << b->text().mid(amp + 1, 1).toLower();
        }
        for (const QAction* a : form->menuBar()->actions()) {
            const qsizetype amp = a->text().indexOf(u'&');
            QVERIFY2(amp >= 0, qPrintable(a->text()));
            letters << a->text().mid(amp + 1, 1).toLower();
        }
        QCOMPARE(QSet<QString>(letters.begin(), letters.end()).size(), letters.size());
        // Shift+F10 opens the context menu of whatever has the focus: the box, the list.
        writeBytes(file("b"), "a|1\nA|2\n");
        fn1->setText(file("b"));
        {
            MessageRecorder messages(0);
            pressStart();
        }
        for (QWidget* w : {static_cast<QWidget*>(fn1), static_cast<QWidget*>(output)}) {
            QApplication::setActiveWindow(form.get());  // again, once the message has gone
            w->setFocus();
            QTRY_VERIFY2(w->hasFocus(), qPrintable(w->objectName() + " " +
                                                   (QApplication::focusWidget()
                                                        ? QApplication::focusWidget()->objectName()
                                                        : QStringLiteral("none"))));
            QString opened;
            QTimer closer;  // looks for the menu as soon as it is up, and closes it
            closer.setInterval(5);
            connect(&closer, &QTimer::timeout, this, [&] {
                if (auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget())) {
                    opened = menu->parentWidget() != nullptr ? menu->parentWidget()->objectName()
                                                             : QStringLiteral("?");
                    menu->close();
                    closer.stop();
                }
            });
            closer.start();
            QTest::keyClick(w, Qt::Key_F10, Qt::ShiftModifier);
            QTRY_VERIFY2(!opened.isEmpty(), qPrintable(w->objectName()));
        }
        // Alt+L opens the file dialog instead of typing "l" into the box.
        {
            bool dialog = false;
            ModalWatcher closer([&](QWidget* w) {
                dialog = dialog || qobject_cast<QFileDialog*>(w) != nullptr;
                if (auto* d = qobject_cast<QDialog*>(w)) {
                    QTimer::singleShot(0, d, [d] { d->reject(); });
                }
            });
            fn1->setFocus();
            const QString typed = fn1->text();
            QTest::keyClick(fn1, Qt::Key_L, Qt::AltModifier);
            QTRY_VERIFY(dialog);
            QCOMPARE(fn1->text(), typed);
            QTRY_VERIFY(QApplication::activeModalWidget() == nullptr);
        }
    }

    void aRelativePathIsTakenFromTheStartFolder() {
        // Typed as it is, resolved against the folder the window started in, named in full.
        const QString before = QDir::currentPath();
        QVERIFY(QDir::setCurrent(scratch->path()));
        Tforma started;
        QVERIFY(QDir::setCurrent(QDir::tempPath()));
        writeBytes(file("rel.txt"), "a|1\nA|2\n");
        auto* box = started.findChild<QLineEdit*>("fn1");
        box->setText(QStringLiteral("rel.txt"));
        QSignalSpy finished(&started, &Tforma::startFinished);
        MessageRecorder messages(0);
        started.findChild<QPushButton*>("start")->click();
        QVERIFY(finished.count() > 0 || finished.wait(30000));
        QVERIFY(QDir::setCurrent(before));
        QCOMPARE(messages.texts, QStringList{"New base in file " + file("rel.txt") + ".out"});
        QCOMPARE(box->text(), QStringLiteral("rel.txt"));
        QCOMPARE(readBytes(file("rel.txt.out")), std::string("a|1\r\n"));
    }

    void pastTheMemorySetTheKeysGoToDiskAndTheSettingIsKept() {
        // Settings > Memory and temporary folder...: a size it cannot read is refused in the
        // dialog; a budget the base's keys pass at once gives the new base and the list of the
        // run in memory, and Show Details says where the keys went; the next window has it.
        std::string text;
        for (int i = 0; i < 60000; ++i) {
            text += "q" + std::to_string(i * 7919 % 25000) + "|a" + std::to_string(i) + "\n";
        }
        const QString base = file("many");
        writeBytes(base, text);
        fn1->setText(base);
        {
            MessageRecorder messages(0);
            pressStart();
            QCOMPARE(messages.details, QStringList{QString()});
        }
        const std::string inMemory = readBytes(base + ".out");
        const QString inMemoryList = shownLines();
        QCOMPARE(output->rows(), std::size_t{60000 - 25000});
        QVERIFY(dir().mkdir("temp"));
        const auto setMemory = [&](const QString& memory, const QString& folder) {
            QStringList problems;
            ModalWatcher answer([&](QWidget* w) {
                auto* memoryBox = w->findChild<QLineEdit*>("memory");
                auto* folderBox = w->findChild<QLineEdit*>("tempFolder");
                auto* problem = w->findChild<QLabel*>("problem");
                QVERIFY(memoryBox && folderBox && problem);
                memoryBox->setText(QStringLiteral("lots"));
                auto* box = w->findChild<QDialogButtonBox*>();
                box->button(QDialogButtonBox::Ok)->click();
                QVERIFY(w->isVisible());  // still open, saying why
                problems << problem->text();
                // The dialog has grown to hold the reason whole, wrapped.
                QApplication::processEvents();
                QVERIFY(problem->isVisible());
                QVERIFY(problem->height() >= problem->heightForWidth(problem->width()));
                memoryBox->setText(memory);
                folderBox->setText(folder);
                box->button(QDialogButtonBox::Ok)->click();
            });
            form->findChild<QAction*>("memorySettings")->trigger();
            QCOMPARE(problems, QStringList{"unknown size 'lots' (bytes, or with K, M, G or T: "
                                           "512M, 2G)"});
        };
        setMemory(QStringLiteral("64K"), file("temp"));
        output->clearList();
        {
            MessageRecorder messages(0);
            pressStart();
            QCOMPARE(messages.texts, QStringList{"New base in file " + base + ".out"});
            QCOMPARE(messages.informative.size(), 1);
            const QString spilled = messages.informative[0].section(u'\n', 1);
            QVERIFY2(spilled.startsWith("The keys did not fit in 64.0 KiB: ") &&
                         spilled.endsWith(" were written to the temporary folder '" + file("temp") +
                                          "' and removed."),
                     qPrintable(spilled));
        }
        QVERIFY(readBytes(base + ".out") == inMemory);
        QCOMPARE(shownLines(), inMemoryList);
        QVERIFY(dir()
                    .entryList({"*"}, QDir::NoDotAndDotDot | QDir::AllEntries, QDir::Name)
                    .contains("temp"));
        QVERIFY(QDir(file("temp")).isEmpty());
        // Kept for the next window, as written.
        makeForm();
        QString shown;
        {
            ModalWatcher look([&](QWidget* w) {
                shown = w->findChild<QLineEdit*>("memory")->text() + u' ' +
                        w->findChild<QLineEdit*>("tempFolder")->text();
                qobject_cast<QDialog*>(w)->reject();
            });
            form->findChild<QAction*>("memorySettings")->trigger();
        }
        QCOMPARE(shown, "64K " + file("temp"));
    }

    void settingsBrowseChoosesTheTemporaryFolder() {
        // Browse... beside the folder opens the system's dialog for a folder; the one chosen
        // lands in the box.
        QVERIFY(dir().mkdir("chosen"));
        QString taken;
        ModalWatcher answer([&](QWidget* w) {
            if (auto* folder = qobject_cast<QFileDialog*>(w)) {
                QCOMPARE(folder->objectName(), QStringLiteral("browseFolder"));
                QCOMPARE(folder->fileMode(), QFileDialog::Directory);
                QTimer::singleShot(0, folder, [folder, this] {
                    auto* name = folder->findChild<QLineEdit*>("fileNameEdit");
                    QVERIFY(name != nullptr);
                    name->setText(file("chosen"));
                    QTest::keyClick(name, Qt::Key_Return);
                });
                return;
            }
            if (w->findChild<QLineEdit*>("tempFolder") != nullptr) {
                QTimer::singleShot(0, w, [w, &taken] {
                    w->findChild<QPushButton*>("browse")->click();
                    taken = w->findChild<QLineEdit*>("tempFolder")->text();
                    qobject_cast<QDialog*>(w)->reject();
                });
            }
        });
        form->findChild<QAction*>("memorySettings")->trigger();
        QCOMPARE(taken, QDir::toNativeSeparators(file("chosen")));
    }

    void strayBytesAndACtrlZAreToldUnderTheMessage() {
        // Told where the user reads without asking: under the new base's message as written.
        const QString base = file("stray");
        writeBytes(base,
                   "Словарь\ncaf\xE9|coffee\nвода|water\nгода|years\n\x1A"
                   "forgotten");
        fn1->setText(base);
        MessageRecorder messages(0);
        pressStart();
        QCOMPARE(messages.texts, QStringList{"New base in file " + base + ".out"});
        QCOMPARE(messages.informative,
                 QStringList{"Keys compared as UTF-8 (detected).\n"
                             "1 byte is not valid UTF-8; it is compared as it is.\n"
                             "The text ends at byte 57 (Ctrl-Z); 9 bytes after it were not "
                             "read."});
        QCOMPARE(messages.details, QStringList{QString()});
        QCOMPARE(output->rows(), std::size_t{0});
    }

    void programArguments() {
        struct Case {
            QStringList arguments;
            QStringList paths;
            std::optional<int> status;
        };
        const Case cases[] = {
            {{"virudi"}, {}, std::nullopt},
            {{"virudi", "quiz base.txt"}, {"quiz base.txt"}, std::nullopt},
            {{"virudi", "--", "-odd"}, {"-odd"}, std::nullopt},
            {{"virudi", "old.txt", "new.txt"}, {"old.txt", "new.txt"}, std::nullopt},
            {{"virudi", "--bogus"}, {}, 2},
        };
        for (const auto& c : cases) {
            const auto got = virudi::ui::fileFromArguments(c.arguments);
            QCOMPARE(got.paths, c.paths);
            QCOMPARE(got.exitStatus, c.status);
        }
        // Several go into the box as several quoted names.
        QCOMPARE(Tforma::basesIn(Tforma::boxText({"old.txt", "new.txt"})),
                 (QStringList{"old.txt", "new.txt"}));
        // Answered without a window, and so without a display.
        struct Run {
            QStringList arguments;
            int status;
            QString out;
            QString err;
        };
        const Run runs[] = {
            {{"--version"}, 0, "virudi " VIRUDI_VERSION "\n" VIRUDI_ABOUT_TEXT "\n", ""},
            {{"--help"}, 0, "Usage: virudi [FILE...]", ""},
#ifndef _WIN32  // Windows always has a desktop to show the window on
            {{},
             1,
             "",
             "virudi: the window needs a display (X11 or Wayland); virudi-dedup BASE does the "
             "same work on the command line\n"},
#endif
            // A usage error is told as one, display or not.
            {{"--bogus"},
             2,
             "",
             "virudi: unknown option --bogus\nRun with --help for more information.\n"},
        };
        for (const auto& r : runs) {
            QProcess p;
            QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
            for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
                env.remove(name);
            }
            p.setProcessEnvironment(env);
            p.start(QStringLiteral(VIRUDI_WINDOW), r.arguments);
            QVERIFY(p.waitForFinished(30000));
            QCOMPARE(p.exitStatus(), QProcess::NormalExit);
            QCOMPARE(p.exitCode(), r.status);
            // Lines end as the system's text does (CR LF on Windows).
            const QString out = QString::fromUtf8(p.readAllStandardOutput()).remove(u'\r');
            QVERIFY2(out.left(r.out.size()) == r.out, qPrintable(out));
            const QString err = QString::fromUtf8(p.readAllStandardError()).remove(u'\r');
            QVERIFY2(r.err.isEmpty() ? err.isEmpty() : err.endsWith(r.err), qPrintable(err));
        }
    }

#ifdef VIRUDI_TEST_LOCALES
    void answersWithoutAWindowInTheLanguageOfTheLocale() {
        // --help and a usage error before any window, in Ukrainian.
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("LOCPATH"), QStringLiteral(VIRUDI_TEST_LOCALES));
        env.insert(QStringLiteral("LC_ALL"), QStringLiteral("uk_UA.UTF-8"));
        env.insert(QStringLiteral("LANGUAGE"), QString());
        QProcess help;
        help.setProcessEnvironment(env);
        help.start(QStringLiteral(VIRUDI_WINDOW), {QStringLiteral("--help")});
        QVERIFY(help.waitForFinished(30000));
        QCOMPARE(help.exitCode(), 0);
        QVERIFY2(QString::fromUtf8(help.readAllStandardOutput())
                     .startsWith(QString::fromUtf8("Використання: virudi [FILE...]\nВідкриває")),
                 "--help is not in Ukrainian");
        QProcess bogus;
        bogus.setProcessEnvironment(env);
        bogus.start(QStringLiteral(VIRUDI_WINDOW), {QStringLiteral("--bogus")});
        QVERIFY(bogus.waitForFinished(30000));
        QCOMPARE(bogus.exitCode(), 2);
        const QString err = QString::fromUtf8(bogus.readAllStandardError());
        QVERIFY2(err.endsWith(QString::fromUtf8(
                     "virudi: невідомий параметр --bogus\nДокладніше: --help.\n")),
                 qPrintable(err));
    }
#endif

    void startOnABase() {
        const QString base = file("quiz base.txt");
        writeBytes(base, "q1|a\r\nq2|b\r\nQ1|c\r\nq2|d\r\n");
        fn1->setText(base);
        {
            MessageRecorder messages(1500);  // held long enough for a tick to fall due
            pressStart([this] { QTest::mouseClick(start, Qt::LeftButton); });
            QCOMPARE(messages.texts, QStringList{"New base in file " + base + ".out"});
            QCOMPARE(messages.titles, QStringList{virudi::ui::applicationTitle()});
        }
        QCOMPARE(readBytes(base + ".out"), std::string("q1|a\r\nq2|b\r\n"));
        QCOMPARE(shownLines(), QStringLiteral("Q1|c\nq2|d"));
        QCOMPARE(pan->text(),
                 QStringLiteral("3 strings are processed, 2 string(s) is(are) deleted."));
        QVERIFY(!form->Timer1.isActive());
        QVERIFY(!virudi::baseReady);

        // Again: the same base, and the removed lines once more.
        MessageRecorder again(0);
        pressStart();
        QCOMPARE(again.texts, QStringList{"New base in file " + base + ".out"});
        QCOMPARE(readBytes(base + ".out"), std::string("q1|a\r\nq2|b\r\n"));
        QCOMPARE(shownLines(), QStringLiteral("Q1|c\nq2|d\nQ1|c\nq2|d"));

        // Cleared, the list starts again with the next run's lines.
        output->clearList();
        QCOMPARE(output->rows(), std::size_t{0});
        MessageRecorder third(0);
        pressStart();
        QCOMPARE(shownLines(), QStringLiteral("Q1|c\nq2|d"));
    }

    void eachRunsLinesUnderASeparator() {
        // Above each run's first line a separator names when it ran and its base; a run that
        // removed nothing has none. It is painted, never a line: not copied, not saved, and a
        // click on it takes the line under it.
        const QString a = file("a.txt");
        const QString none = file("none.txt");
        const QString b = file("b.txt");
        writeBytes(a, "q|1\nQ|2\n");
        writeBytes(none, "n|1\n");
        writeBytes(b, "x|1\nX|2\nx|3\n");
        for (const QString& base : {a, none, b}) {
            fn1->setText(base);
            MessageRecorder messages(0);
            pressStart();
        }
        QCOMPARE(output->rows(), std::size_t{3});
        const QRegularExpression label(QStringLiteral("^\\d\\d:\\d\\d:\\d\\d  (.+)$"));
        const auto named = [&](std::size_t row) {
            return label.match(output->separatorAbove(row)).captured(1);
        };
        QCOMPARE(named(0), QDir::toNativeSeparators(a));
        QCOMPARE(named(1), QDir::toNativeSeparators(b));
        QVERIFY(output->separatorAbove(2).isEmpty());
        // Too narrow for the whole path: the folder goes, the base's name stays, and the
        // tooltip gives the whole label.
        const QString whole = output->separatorAbove(0);
        QCOMPARE(output->separatorShown(0, 100000), whole);
        const int narrow = output->fontMetrics().horizontalAdvance(whole) / 2;
        const QString cut = output->separatorShown(0, narrow);
        QVERIFY2(cut.endsWith(QStringLiteral("  a.txt")), qPrintable(cut));
        const QSize before = output->size();
        output->resize(narrow, before.height());
        QHelpEvent help(QEvent::ToolTip, QPoint(5, output->rowHeight() / 2),
                        output->viewport()->mapToGlobal(QPoint(5, output->rowHeight() / 2)));
        QApplication::sendEvent(output->viewport(), &help);
        QCOMPARE(QToolTip::text().remove(u'\n'), whole);
        output->resize(before);

        // One row's height above each run's lines, none between the lines of one run.
        const int h = output->rowHeight();
        QCOMPARE(output->rowRect(0).top(), h);
        QCOMPARE(output->rowRect(1).top(), output->rowRect(0).top() + 2 * h);
        QCOMPARE(output->rowRect(2).top(), output->rowRect(1).top() + h);
        const QImage shot = output->viewport()->grab().toImage();
        const QColor band = output->palette().color(QPalette::AlternateBase);
        QCOMPARE(shot.pixelColor(shot.width() - 3, h / 2), band);
        QCOMPARE(shot.pixelColor(shot.width() - 3, output->rowRect(1).top() - h / 2), band);
        QVERIFY(shot.pixelColor(shot.width() - 3, output->rowRect(2).center().y()) != band);

        QTest::mouseClick(output->viewport(), Qt::LeftButton, {},
                          QPoint(10, output->rowRect(1).top() - h / 2));
        QCOMPARE(output->currentRow(), std::size_t{1});
        output->selectAll();
        QCOMPARE(output->selectedText(), QStringLiteral("Q|2\nX|2\nx|3"));
        QString error;
        QVERIFY2(output->saveTo(file("saved"), error), qPrintable(error));
        QCOMPARE(readBytes(file("saved")), std::string("Q|2\r\nX|2\r\nx|3\r\n"));

        // Cleared, the list starts again with the next run, under its own separator.
        output->clearList();
        fn1->setText(b);
        MessageRecorder messages(0);
        pressStart();
        QCOMPARE(named(0), QDir::toNativeSeparators(b));
        QVERIFY(output->separatorAbove(1).isEmpty());
    }

    void awkwardPathsAreUsedAsGiven_data() {
        QTest::addColumn<QString>("name");
        QTest::newRow("space") << "with space";
        QTest::newRow("leading dash") << "-dash";
        QTest::newRow("non-ASCII") << QString::fromUtf8("Вопросы");
#ifdef _WIN32
        QTest::newRow("quote, brackets") << "it's [a] (copy)";
#else  // names Windows forbids
        QTest::newRow("quotes") << "quo\"te's";
        QTest::newRow("newline") << "new\nline";
#endif
    }
    void awkwardPathsAreUsedAsGiven() {
        QFETCH(QString, name);
        const QString base = file(name);
        writeBytes(base, "q|1\nQ|2\n");
        fn1->setText(base);
        MessageRecorder messages(0);
        pressStart();
        QCOMPARE(messages.texts, QStringList{"New base in file " + base + ".out"});
        QCOMPARE(readBytes(base + ".out"), std::string("q|1\r\n"));
        QCOMPARE(shownLines(), QStringLiteral("Q|2"));
    }

    void aQuicklyDismissedRunLeavesTheStatusLine() {
        const QString base = file("b");
        writeBytes(base, "k|1\nk|2\n");
        fn1->setText(base);
        pan->setText("earlier");
        MessageRecorder messages(0);
        pressStart();
        QCOMPARE(messages.texts.size(), 1);
        QCOMPARE(pan->text(), QStringLiteral("earlier"));
        QVERIFY(!form->Timer1.isActive());
    }

    void removedLinesShownInTheirOwnScript_data() {
        QTest::addColumn<QByteArray>("base");
        QTest::addColumn<QString>("shown");
        QTest::newRow("Windows-1251") << QByteArray("\xC0|1\r\n\xE0|2\r\nx\0y\r\nx\0z\r\n", 20)
                                      << QString::fromUtf8("а|2\nx\u2400z");
        QTest::newRow("UTF-8")
            << QByteArray("Привет|a\r\nпривет|b\r\nШар|1\r\nиар|2\r\nё\0|z\r\nЁ\0|w\r\n", 66)
            << QString::fromUtf8("привет|b\nЁ\u2400|w");
        // Valid UTF-8 over the whole window decides; a later stray byte shows as U+FFFD.
        QByteArray later = QString(40000, QChar(0x0416)).toUtf8() + "|1\r\n\xFF|1\r\n\xFF|2\r\n";
        QTest::newRow("UTF-8 with a stray byte") << later << QString::fromUtf8("\uFFFD|2");
    }

    void removedLinesShownInTheirOwnScript() {
        QFETCH(QByteArray, base);
        QFETCH(QString, shown);
        const QString path = file("base");
        writeBytes(path, base.toStdString());
        fn1->setText(path);
        MessageRecorder messages(0);
        pressStart();
        QCOMPARE(messages.texts, QStringList{"New base in file " + path + ".out"});
        QCOMPARE(shownLines(), shown);
    }

    void theListFollowsNewLinesWhileItsLastRowIsInSight() {
        // As a log's view: with its last row in sight the list follows the lines a run adds
        // (its band too); scrolled up, it stays where it was put; Ctrl+End makes it follow again.
        std::string text = "k|0\n";
        for (int i = 1; i <= 300; ++i) {
            text += "K|" + std::to_string(i) + "\n";
        }
        writeBytes(file("b"), text);
        fn1->setText(file("b"));
        QScrollBar* const bar = output->verticalScrollBar();
        const auto run = [&] {
            MessageRecorder messages(0);
            pressStart();
        };
        run();
        QVERIFY(bar->maximum() > 0);
        QCOMPARE(bar->value(), bar->maximum());
        bar->setValue(0);
        run();
        QCOMPARE(bar->value(), 0);
        output->setFocus();
        QTest::keyClick(output, Qt::Key_End, Qt::ControlModifier);
        QCOMPARE(bar->value(), bar->maximum());
        const int before = bar->maximum();
        run();
        QVERIFY(bar->maximum() > before);
        QCOMPARE(bar->value(), bar->maximum());
    }

    void theStatusLineHoldsEveryCount() {
        // Up to 2^32 lines and past them, the whole status text shows in the panel (its font
        // made smaller where it must be), and is its tooltip and accessible description.
        const QFont designed = pan->font();
        for (const virudi::RunCounts counts :
             {virudi::RunCounts{12, 9}, virudi::RunCounts{100000001, 1},
              virudi::RunCounts{4294967295u, 0}, virudi::RunCounts{std::uint64_t{1} << 33, 7}}) {
            virudi::publishCounts(counts);
            QVERIFY(QMetaObject::invokeMethod(form.get(), "Timer1Timer"));
            const QString text = QString::fromStdString(virudi::statusText());
            QCOMPARE(pan->text(), text);
            QCOMPARE(pan->toolTip(), text);
            QCOMPARE(pan->accessibleDescription(), text);
            QVERIFY2(
                QFontMetricsF(pan->font()).horizontalAdvance(text) <= pan->contentsRect().width(),
                qPrintable(text));
            if (counts.processed == 12) {
                QCOMPARE(pan->font().pointSizeF(),
                         designed.pointSizeF());  // no smaller than need be
            }
        }
        virudi::publishCounts({});
        QVERIFY(QMetaObject::invokeMethod(form.get(), "Timer1Timer"));
    }

    void fileMissing_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("reason");
        QTest::newRow("missing") << "nothing here"
                                 << QString::fromStdString(testing_support::missingWords());
        QTest::newRow("directory") << "folder"
                                   << "Is a directory";
#ifndef _WIN32
        QTest::newRow("FIFO") << "fifo"
                              << "not a regular file";
        // A file named as a folder: the reason the command line gives for it too.
        QTest::newRow("file as a folder") << "f/"
                                          << "Not a directory";
#endif
    }
    void fileMissing() {
        // The text stays "File is missing."; Show Details... says why, and the status line goes
        // back to how it was before any run: nothing was read, so there are no counts.
        QFETCH(QString, name);
        QFETCH(QString, reason);
        dir().mkdir("folder");
        writeBytes(file("f"), "a|1\n");
#ifndef _WIN32
        QCOMPARE(::mkfifo(file("fifo").toUtf8().constData(), 0600), 0);
#endif
        fn1->setText(file(name));
        virudi::publishCounts({7, 2});
        form->Timer1.start();
        MessageRecorder messages(0);
        pressStart();
        QCOMPARE(messages.texts, QStringList{"File is missing."});
        QCOMPARE(messages.details, QStringList{"cannot open '" + file(name) + "': " + reason});
        QVERIFY(!QFileInfo::exists(file(name) + ".out"));
        QVERIFY(!form->Timer1.isActive());
        QVERIFY(pan->text().isEmpty());
    }

    void errorIsShownOnceWhenTheOutputCannotBeCreated() {
        const QString base = file("b");
        writeBytes(base, "a|1\na|2\n");
        dir().mkdir("b.out");
        fn1->setText(base);
        {
            MessageRecorder messages(1500);
            pressStart();
            QCOMPARE(messages.texts, QStringList{"Error."});
            // Nothing was read: no counts, which would read like a finished run.
            QVERIFY(pan->text().isEmpty());
        }
        QVERIFY(!form->Timer1.isActive());
        // The window stays usable: the next run succeeds.
        dir().rmdir("b.out");
        MessageRecorder next(0);
        pressStart();
        QCOMPARE(next.texts, QStringList{"New base in file " + base + ".out"});
    }

    void errorWhenAnotherProgramHoldsTheOutput() {
        const QString base = file("b");
        writeBytes(base, "a|1\na|2\n");
        writeBytes(base + ".out", "theirs\r\n");
#ifdef _WIN32
        // Another program writing the output base: a handle open for writing, which Windows'
        // sharing rule sets against a second writer.
        QFile other(base + ".out");
        QVERIFY(other.open(QIODevice::WriteOnly | QIODevice::Append));
#else
        QProcess other;  // another program writing the output base, holding its lock
        other.start("flock", {"-x", base + ".out", "sleep", "60"});
        QVERIFY(other.waitForStarted());
        QVERIFY(testing_support::waitUntilHeldByAnother(
            QFile::encodeName(base + ".out").toStdString()));
#endif
        fn1->setText(base);
        MessageRecorder messages(0);
        pressStart();
#ifdef _WIN32
        other.close();
#else
        other.kill();
        other.waitForFinished();
#endif
        QCOMPARE(messages.texts, QStringList{"Error."});
        QCOMPARE(readBytes(base + ".out"), std::string("theirs\r\n"));
    }

    void loadFileThroughTheDialog() {
        const QString chosen = file("not yet there.txt");
        QStringList openedWith;
        bool accept = true;
        {
            ModalWatcher answer([&](QWidget* w) {
                auto* dialog = qobject_cast<QFileDialog*>(w);
                QVERIFY(dialog != nullptr);
                QCOMPARE(dialog->objectName(), QStringLiteral("opd"));
                QCOMPARE(dialog->parent(), form.get());
                QVERIFY(dialog->nameFilters().join("").isEmpty() ||
                        dialog->nameFilters() == QStringList{QStringLiteral("All Files (*)")});
                QCOMPARE(dialog->fileMode(), QFileDialog::AnyFile);
                QVERIFY(dialog->windowTitle().isEmpty());
                openedWith << QDir::toNativeSeparators(dialog->selectedFiles().value(0));
                QTimer::singleShot(0, dialog, [dialog, chosen, &accept] {
                    if (accept) {  // typed into the name box, as a user would
                        auto* name = dialog->findChild<QLineEdit*>("fileNameEdit");
                        QVERIFY(name != nullptr);
                        name->setText(chosen);
                        QTest::keyClick(name, Qt::Key_Return);
                    } else {
                        dialog->reject();
                    }
                });
            });
            form->Timer1.start();
            pan->setText("earlier");
            loadbase->click();
            QCOMPARE(fn1->text(), chosen);
            QCOMPARE(fn1->toolTip(), chosen);
            QVERIFY(start->isEnabled());
            QVERIFY(pan->text().isEmpty());
            QVERIFY(!form->Timer1.isActive());

            // Cancelled: nothing changes; it had opened with the last choice filled in.
            form->Timer1.start();
            pan->setText("kept");
            accept = false;
            loadbase->click();
            QCOMPARE(openedWith.size(), 2);
            QCOMPARE(openedWith[1], chosen);
            QCOMPARE(fn1->text(), chosen);
            QCOMPARE(pan->text(), QStringLiteral("kept"));
            QVERIFY(form->Timer1.isActive());
            QVERIFY(form->findChildren<QFileDialog*>().isEmpty());  // gone once closed
        }

        // The typed name of a missing file lands in the box; Start then says so.
        MessageRecorder messages(0);
        pressStart();
        QCOMPARE(messages.texts, QStringList{"File is missing."});

        // Several names typed each in double quotes are several bases, in that order.
        writeBytes(file("one"), "a|1\n");
        writeBytes(file("two"), "b|1\n");
        {
            ModalWatcher answer([&](QWidget* w) {
                auto* dialog = qobject_cast<QFileDialog*>(w);
                QVERIFY(dialog != nullptr);
                QTimer::singleShot(0, dialog, [dialog, this] {
                    auto* name = dialog->findChild<QLineEdit*>("fileNameEdit");
                    QVERIFY(name != nullptr);
                    name->setText(u'"' + file("two") + QStringLiteral("\" \"") + file("one") +
                                  u'"');
                    QTest::keyClick(name, Qt::Key_Return);
                });
            });
            loadbase->click();
        }
        QCOMPARE(Tforma::basesIn(fn1->text()), (QStringList{file("two"), file("one")}));
    }

    void loadFileOpensNearTheNameInTheBox() {
        // The dialog opens in the folder of the base the box names (relative to the folder the
        // window started in), with its name, not with the last choice's name in another folder.
        QVERIFY(dir().mkdir("sub"));
        const QString inSub = file("sub/q.txt");
        writeBytes(inSub, "a|1\n");
        fn1->setText(inSub);
        QString folder;
        QString selected;
        ModalWatcher answer([&](QWidget* w) {
            auto* dialog = qobject_cast<QFileDialog*>(w);
            QVERIFY(dialog != nullptr);
            folder = QDir::toNativeSeparators(dialog->directory().absolutePath());
            selected = QDir::toNativeSeparators(dialog->selectedFiles().value(0));
            QTimer::singleShot(0, dialog, [dialog] { dialog->reject(); });
        });
        loadbase->click();
        QCOMPARE(folder, QDir::toNativeSeparators(file("sub")));
        QCOMPARE(selected, QDir::toNativeSeparators(inSub));
        QCOMPARE(fn1->text(), inSub);  // cancelled: as it was
    }

    void aboutBox() {
        QString text;
        QMessageBox::Icon icon = QMessageBox::Critical;
        int buttons = 0;
        ModalWatcher answer([&](QWidget* w) {
            auto* box = qobject_cast<QMessageBox*>(w);
            QVERIFY(box != nullptr);
            text = box->text();
            icon = box->icon();
            buttons = static_cast<int>(box->buttons().size());
            QTimer::singleShot(0, box, [box] { QTest::keyClick(box, Qt::Key_Escape); });
        });
        form->findChild<QAction*>("About1")->trigger();
        QVERIFY(text.contains("Virudi Editor"));
        QVERIFY(text.contains(VIRUDI_VERSION));
        QVERIFY(text.contains("Devizud"));
        QCOMPARE(icon, QMessageBox::NoIcon);
        QCOMPARE(buttons, 1);
    }

    void messageBoxAnswersEnterAndEscape_data() {
        QTest::addColumn<int>("key");
        QTest::newRow("Enter") << int(Qt::Key_Return);
        QTest::newRow("Esc") << int(Qt::Key_Escape);
    }
    void aLongPathWrapsAtItsFolders() {
        // A 339-character path in a message wraps after its folder separators: every folder's
        // name whole on some line, the box within the screen, its text as it was.
        QString path = QStringLiteral("/home/user");
        for (int k = 0; path.size() < 320; ++k) {
            path += QStringLiteral("/папка с базами номер %1").arg(k);
        }
        path += QStringLiteral("/викторина.txt.out");
        const QString text = QStringLiteral("New base in file ") + path;
        bool checked = false;
        ModalWatcher answer([&](QWidget* w) {
            auto* box = qobject_cast<QMessageBox*>(w);
            if (box == nullptr) {
                return;
            }
            QTimer::singleShot(0, box, [&, box] {
                auto* shown = box->findChild<QLabel*>("qt_msgbox_labelShown");
                QVERIFY(shown != nullptr && shown->isVisible());
                QCOMPARE(box->text(), text);
                QCOMPARE(QString(shown->text()).remove(QChar(0x200B)), text);
                QCOMPARE(shown->accessibleName(), text);
                // Every line whole: no folder's name wider than the label, all lines in sight.
                QVERIFY(shown->minimumSizeHint().width() <= shown->width());
                QVERIFY(shown->heightForWidth(shown->width()) <= shown->height());
                QVERIFY(shown->height() > 2 * shown->fontMetrics().height());
                const QRect screen = box->screen()->availableGeometry();
                QVERIFY(box->width() <= screen.width());
                checked = true;
                box->button(QMessageBox::Ok)->click();
            });
        });
        virudi::ui::showMessage(form.get(), text);
        QVERIFY(checked);
    }
    void theDetailsPaneIsWideEnoughForAPath() {
        // Show Details... opens a pane as wide as the path it holds (the screen allowing).
        const QString path = QStringLiteral(
            "/home/user/базы викторины/2026/декабрь/вопросы о "
            "столицах мира.txt.out");
        const QString details = "cannot create '" + path + "': No space left on device";
        bool checked = false;
        bool visible = false;
        QString shownText;
        int room = 0;
        int needed = 0;
        ModalWatcher answer([&](QWidget* w) {
            auto* box = qobject_cast<QMessageBox*>(w);
            if (box == nullptr) {
                return;
            }
            QTimer::singleShot(0, box, [&, box] {
                for (QAbstractButton* button : box->buttons()) {
                    if (box->buttonRole(button) == QMessageBox::ActionRole) {
                        button->click();  // Show Details...
                    }
                }
                QTimer::singleShot(0, box, [&, box] {
                    if (auto* pane = box->findChild<QTextEdit*>(); pane != nullptr) {
                        shownText = pane->toPlainText();
                        visible = pane->isVisible();
                        room = pane->viewport()->width();
                        needed = pane->fontMetrics().horizontalAdvance(details);
                    }
                    checked = true;
                    box->button(QMessageBox::Ok)->click();
                });
            });
        });
        virudi::ui::showMessage(form.get(), QStringLiteral("Error."), QString(), details);
        QVERIFY(checked);
        QVERIFY(visible);
        QCOMPARE(shownText, details);
        // The screen allowing: the pane takes up to three fifths of its width.
        const int screen = QGuiApplication::primaryScreen()->availableGeometry().width();
        QVERIFY2(room >= std::min(needed, screen / 2),
                 qPrintable(QStringLiteral("%1 for %2 on %3").arg(room).arg(needed).arg(screen)));
    }
    void messageBoxAnswersEnterAndEscape() {
        QFETCH(int, key);
        bool seen = false;
        ModalWatcher answer([&](QWidget* w) {
            seen = true;
            QTimer::singleShot(0, w, [w, key] { QTest::keyClick(w, Qt::Key(key)); });
        });
        QElapsedTimer clock;
        clock.start();
        virudi::ui::showMessage(form.get(), "hello");
        QVERIFY(seen);
        QVERIFY(clock.elapsed() < 5000);
    }

    void messageBoxesComeOneAtATimeOverTheWindow() {
        // A box asked for while another is up (a build that ends while an error shows) comes
        // once that one is dismissed, never stacked on it; each is the window's own.
        QStringList order;
        int mostShown = 0;
        ModalWatcher answer([&](QWidget* w) {
            auto* box = qobject_cast<QMessageBox*>(w);
            QVERIFY(box != nullptr);
            QCOMPARE(box->parentWidget(), form.get());
            int shown = 0;
            for (QWidget* top : QApplication::topLevelWidgets()) {
                shown += qobject_cast<QMessageBox*>(top) != nullptr && top->isVisible() ? 1 : 0;
            }
            mostShown = std::max(mostShown, shown);
            order << box->text();
            if (box->text() == QStringLiteral("first")) {
                QTimer::singleShot(0, form.get(), [&] {
                    virudi::ui::showMessage(form.get(), QStringLiteral("second"));
                    order << QStringLiteral("second returned");
                });
                QTimer::singleShot(100, box, [box] { box->button(QMessageBox::Ok)->click(); });
            } else {
                QTimer::singleShot(0, box, [box] { box->button(QMessageBox::Ok)->click(); });
            }
        });
        virudi::ui::showMessage(form.get(), QStringLiteral("first"));
        order << QStringLiteral("first returned");
        QCOMPARE(order, (QStringList{"first", "second", "second returned", "first returned"}));
        QCOMPARE(mostShown, 1);
    }

    void timerSwitchedOnAgainKeepsItsPeriod() {
        // Switched on again far more often than its period, it still fires: a switch that
        // started it over would hold it back for ever.
        QTimer timer;
        timer.setInterval(100);
        QSignalSpy fired(&timer, &QTimer::timeout);
        virudi::ui::switchTimer(timer, true);
        QTimer again;
        again.setInterval(5);
        connect(&again, &QTimer::timeout, [&timer] { virudi::ui::switchTimer(timer, true); });
        again.start();
        QVERIFY(fired.wait(5000));
        QVERIFY(timer.isActive());
        virudi::ui::switchTimer(timer, false);
        QVERIFY(!timer.isActive());
    }

    void titleFromTheExecutableName() {
        QCOMPARE(virudi::ui::titleFromExecutable("C:/Tools/MyTool.New.EXE"), QString("Mytool"));
        QCOMPARE(virudi::ui::titleFromExecutable("/opt/build/bin/virudi"), QString("virudi"));
        QCOMPARE(virudi::ui::titleFromExecutable("VIRUDI.exe"), QString("Virudi"));
        QCOMPARE(virudi::ui::titleFromExecutable("x"), QString("x"));
    }
};

QTEST_MAIN(WindowTest)
#include "windowTest.moc"
