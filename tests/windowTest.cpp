// The window, driven as a user would: real form, real files in a scratch directory. Message
// boxes and the open-file dialog are answered by a watcher that looks for the active modal
// widget, as a person would see it on screen.
#include <sys/stat.h>

#include <QAction>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMenuBar>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProcess>
#include <QPushButton>
#include <QTemporaryDir>
#include <QtTest>
#include <algorithm>
#include <functional>
#include <optional>
#include <string>

#include "mainUnit.h"
#include "newBase.h"
#include "platform.h"
#include "testSupport.h"
#include "virudiVersion.h"

namespace {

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
    explicit ModalWatcher(std::function<void(QWidget*)> onModal) : onModal_(std::move(onModal)) {
        poll_.setInterval(5);
        connect(&poll_, &QTimer::timeout, this, [this] {
            QWidget* w = QApplication::activeModalWidget();
            if (w != nullptr && !w->property("virudiSeen").toBool()) {
                w->setProperty("virudiSeen", true);
                w->installEventFilter(this);  // seen until it is hidden again
                onModal_(w);
            }
        });
        poll_.start();
    }

    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Hide) {
            watched->setProperty("virudiSeen", false);
            watched->removeEventFilter(this);
        }
        return false;
    }

  private:
    std::function<void(QWidget*)> onModal_;
    QTimer poll_;
};

// Records the text of every message box and dismisses it after `holdMs`.
class MessageRecorder : public ModalWatcher {
  public:
    explicit MessageRecorder(int holdMs)
        : ModalWatcher([this, holdMs](QWidget* w) {
              auto* box = qobject_cast<QMessageBox*>(w);
              if (box == nullptr) {
                  return;
              }
              texts.append(box->text());
              titles.append(box->windowTitle());
              QTimer::singleShot(holdMs, box, [box] { box->button(QMessageBox::Ok)->click(); });
          }) {}
    QStringList texts;
    QStringList titles;
};

}  // namespace

class WindowTest : public QObject {
    Q_OBJECT

  private:
    std::unique_ptr<Tforma> form;
    std::unique_ptr<QTemporaryDir> scratch;
    QLineEdit* fn1 = nullptr;
    QPushButton* loadbase = nullptr;
    QPushButton* start = nullptr;
    QLabel* pan = nullptr;
    QPlainTextEdit* output = nullptr;

    QString file(const QString& name) const { return scratch->filePath(name); }
    QDir dir() const { return QDir(scratch->path()); }

  private slots:
    void init() {
        virudi::processedCount = 0;
        virudi::keptCount = 0;
        virudi::baseReady = false;
        scratch = std::make_unique<QTemporaryDir>();
        form = std::make_unique<Tforma>();
        form->show();
        QApplication::setActiveWindow(form.get());
        fn1 = form->findChild<QLineEdit*>("fn1");
        loadbase = form->findChild<QPushButton*>("loadbase");
        start = form->findChild<QPushButton*>("start");
        pan = form->findChild<QLabel*>("pan");
        output = form->findChild<QPlainTextEdit*>("output");
        QVERIFY(fn1 && loadbase && start && pan && output);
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
        QCOMPARE(start->text(), QStringLiteral("Start"));
        QCOMPARE(loadbase->text(), QStringLiteral("Load file"));
        QVERIFY(output->toPlainText().isEmpty());
        QVERIFY(pan->text().isEmpty());
        QVERIFY(!form->Timer1.isActive());
        QCOMPARE(form->Timer1.interval(), 500);
        QCOMPARE(form->Timer1.objectName(), QStringLiteral("Timer1"));
        QCOMPARE(form->opd.objectName(), QStringLiteral("opd"));
        QVERIFY(form->opd.nameFilters().join("").isEmpty() ||
                form->opd.nameFilters() == QStringList{QStringLiteral("All Files (*)")});
        QCOMPARE(form->opd.fileMode(), QFileDialog::AnyFile);
    }

    void windowShowsItsIcon() {
        const QIcon icon = form->windowIcon();
        QVERIFY(!icon.isNull());
        QVERIFY(icon.availableSizes().contains(QSize(32, 32)));
        QVERIFY(icon.availableSizes().contains(QSize(256, 256)));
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
        QCOMPARE(output->lineWrapMode(), QPlainTextEdit::WidgetWidth);
        QVERIFY(!output->isReadOnly());
        QVERIFY(output->tabChangesFocus());
        QCOMPARE(pan->focusPolicy(), Qt::NoFocus);
        QCOMPARE(pan->alignment(), Qt::AlignCenter);
        QCOMPARE(pan->frameShadow(), QFrame::Raised);
        QCOMPARE(form->findChild<QFrame*>("Bevel1")->frameShadow(), QFrame::Sunken);

        const QList<QAction*> menu = form->menuBar()->actions();
        QCOMPARE(menu.size(), 1);
        QCOMPARE(menu[0]->objectName(), QStringLiteral("About1"));
        QCOMPARE(menu[0]->text(), QStringLiteral("&About"));  // Alt+A
        QVERIFY(menu[0]->menu() == nullptr);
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

    void busyCursorFromTheStartOfABuildToItsMessage() {
        const QString base = file("b");
        writeBytes(base, "k|1\r\nK|2\r\n");
        fn1->setText(base);
        QVERIFY(QApplication::overrideCursor() == nullptr);
        // The removed lines reach the list while the build's work is still going on.
        QList<Qt::CursorShape> whileBuilding;
        connect(output->document(), &QTextDocument::contentsChanged, this, [&] {
            const QCursor* c = QApplication::overrideCursor();
            whileBuilding.append(c != nullptr ? c->shape() : Qt::ArrowCursor);
        });
        QList<bool> busyAtMessage;
        ModalWatcher answer([&](QWidget* w) {
            busyAtMessage.append(QApplication::overrideCursor() != nullptr);
            auto* box = qobject_cast<QMessageBox*>(w);
            QTimer::singleShot(0, box, [box] { box->button(QMessageBox::Ok)->click(); });
        });
        start->click();
        QVERIFY(!whileBuilding.isEmpty());
        QVERIFY(std::all_of(whileBuilding.begin(), whileBuilding.end(),
                            [](Qt::CursorShape c) { return c == Qt::WaitCursor; }));
        QCOMPARE(busyAtMessage, QList<bool>{false});
        QVERIFY(QApplication::overrideCursor() == nullptr);
    }

    void programArguments() {
        struct Case {
            QStringList arguments;
            QString path;
            std::optional<int> status;
        };
        const Case cases[] = {
            {{"virudi"}, QString(), std::nullopt},
            {{"virudi", "quiz base.txt"}, "quiz base.txt", std::nullopt},
            {{"virudi", "--", "-odd"}, "-odd", std::nullopt},
            {{"virudi", "a", "b"}, QString(), 2},
            {{"virudi", "--bogus"}, QString(), 2},
        };
        for (const auto& c : cases) {
            const auto got = virudi::ui::fileFromArguments(c.arguments);
            QCOMPARE(got.path, c.path);
            QCOMPARE(got.exitStatus, c.status);
        }
        // Answered without a window, and so without a display.
        struct Run {
            QStringList arguments;
            int status;
            QString out;
            QString err;
        };
        const Run runs[] = {
            {{"--version"}, 0, "virudi " VIRUDI_VERSION "\n", ""},
            {{"--help"}, 0, "Usage: virudi [FILE]", ""},
            {{},
             1,
             "",
             "virudi: the window needs a display (X11 or Wayland); virudi-dedup BASE does the "
             "same work on the command line\n"},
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
            const QString out = QString::fromUtf8(p.readAllStandardOutput());
            QVERIFY2(out.left(r.out.size()) == r.out, qPrintable(out));
            const QString err = QString::fromUtf8(p.readAllStandardError());
            QVERIFY2(r.err.isEmpty() ? err.isEmpty() : err.endsWith(r.err), qPrintable(err));
        }
    }

    void startOnABase() {
        const QString base = file("quiz base.txt");
        writeBytes(base, "q1|a\r\nq2|b\r\nQ1|c\r\nq2|d\r\n");
        fn1->setText(base);
        output->setPlainText("from before");
        {
            MessageRecorder messages(1500);  // held long enough for a tick to fall due
            QTest::mouseClick(start, Qt::LeftButton);
            QCOMPARE(messages.texts, QStringList{"New base in file " + base + ".out"});
            QCOMPARE(messages.titles, QStringList{virudi::ui::applicationTitle()});
        }
        QCOMPARE(readBytes(base + ".out"), std::string("q1|a\r\nq2|b\r\n"));
        QCOMPARE(output->toPlainText(), QStringLiteral("from before\nQ1|c\nq2|d"));
        QCOMPARE(pan->text(),
                 QStringLiteral("3 strings are processed, 2 string(s) is(are) deleted."));
        QVERIFY(!form->Timer1.isActive());
        QVERIFY(!virudi::baseReady);

        // Again: the same base, and the removed lines once more.
        MessageRecorder again(0);
        start->click();
        QCOMPARE(again.texts, QStringList{"New base in file " + base + ".out"});
        QCOMPARE(readBytes(base + ".out"), std::string("q1|a\r\nq2|b\r\n"));
        QCOMPARE(output->toPlainText(), QStringLiteral("from before\nQ1|c\nq2|d\nQ1|c\nq2|d"));
    }

    void awkwardPathsAreUsedAsGiven_data() {
        QTest::addColumn<QString>("name");
        QTest::newRow("space") << "with space";
        QTest::newRow("quotes") << "quo\"te's";
        QTest::newRow("leading dash") << "-dash";
        QTest::newRow("non-ASCII") << QString::fromUtf8("Вопросы");
        QTest::newRow("newline") << "new\nline";
    }
    void awkwardPathsAreUsedAsGiven() {
        QFETCH(QString, name);
        const QString base = file(name);
        writeBytes(base, "q|1\nQ|2\n");
        fn1->setText(base);
        MessageRecorder messages(0);
        start->click();
        QCOMPARE(messages.texts, QStringList{"New base in file " + base + ".out"});
        QCOMPARE(readBytes(base + ".out"), std::string("q|1\r\n"));
        QCOMPARE(output->toPlainText(), QStringLiteral("Q|2"));
    }

    void aQuicklyDismissedRunLeavesTheStatusLine() {
        const QString base = file("b");
        writeBytes(base, "k|1\nk|2\n");
        fn1->setText(base);
        pan->setText("earlier");
        MessageRecorder messages(0);
        start->click();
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
        start->click();
        QCOMPARE(messages.texts, QStringList{"New base in file " + path + ".out"});
        QCOMPARE(output->toPlainText(), shown);
    }

    void fileMissing_data() {
        QTest::addColumn<QString>("name");
        QTest::newRow("missing") << "nothing here";
        QTest::newRow("directory") << "folder";
    }
    void fileMissing() {
        QFETCH(QString, name);
        dir().mkdir("folder");
        fn1->setText(file(name));
        virudi::processedCount = 7;
        virudi::keptCount = 2;
        MessageRecorder messages(0);
        start->click();
        QCOMPARE(messages.texts, QStringList{"File is missing."});
        QVERIFY(!QFileInfo::exists(file(name) + ".out"));
        QVERIFY(form->Timer1.isActive());  // stays on: the status line shows the last counts
        QVERIFY(pan->text().isEmpty());
        QTRY_COMPARE_WITH_TIMEOUT(
            pan->text(), QStringLiteral("7 strings are processed, 5 string(s) is(are) deleted."),
            2000);
        QCOMPARE(virudi::processedCount, 7u);
    }

    void errorIsShownOnceWhenTheOutputCannotBeCreated() {
        const QString base = file("b");
        writeBytes(base, "a|1\na|2\n");
        dir().mkdir("b.out");
        fn1->setText(base);
        {
            MessageRecorder messages(1500);
            start->click();
            QCOMPARE(messages.texts, QStringList{"Error."});
            QCOMPARE(pan->text(),
                     QStringLiteral("0 strings are processed, 0 string(s) is(are) deleted."));
        }
        QVERIFY(!form->Timer1.isActive());
        // The window stays usable: the next run succeeds.
        dir().rmdir("b.out");
        MessageRecorder next(0);
        start->click();
        QCOMPARE(next.texts, QStringList{"New base in file " + base + ".out"});
    }

    void errorWhenAnotherProgramHoldsTheOutput() {
        const QString base = file("b");
        writeBytes(base, "a|1\na|2\n");
        writeBytes(base + ".out", "theirs\r\n");
        QProcess other;  // another program writing the output base, holding its lock
        other.start("flock", {"-x", base + ".out", "sleep", "60"});
        QVERIFY(other.waitForStarted());
        QVERIFY(testing_support::waitUntilHeldByAnother(
            QFile::encodeName(base + ".out").toStdString()));
        fn1->setText(base);
        MessageRecorder messages(0);
        start->click();
        other.kill();
        other.waitForFinished();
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
                QCOMPARE(dialog, &form->opd);
                openedWith << dialog->selectedFiles().value(0);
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
        }

        // The typed name of a missing file lands in the box; Start then says so.
        MessageRecorder messages(0);
        start->click();
        QCOMPARE(messages.texts, QStringList{"File is missing."});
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
        form->menuBar()->actions().at(0)->trigger();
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
    void messageBoxAnswersEnterAndEscape() {
        QFETCH(int, key);
        bool seen = false;
        ModalWatcher answer([&](QWidget* w) {
            seen = true;
            QTimer::singleShot(0, w, [w, key] { QTest::keyClick(w, Qt::Key(key)); });
        });
        QElapsedTimer clock;
        clock.start();
        virudi::ui::showMessage("hello");
        QVERIFY(seen);
        QVERIFY(clock.elapsed() < 5000);
    }

    void timerSwitchedOnAgainKeepsItsPeriod() {
        QTimer timer;
        timer.setInterval(500);
        virudi::ui::switchTimer(timer, true);
        QTest::qWait(300);
        virudi::ui::switchTimer(timer, true);
        QVERIFY(timer.isActive());
        QVERIFY(timer.remainingTime() < 300);
        virudi::ui::switchTimer(timer, false);
        QVERIFY(!timer.isActive());
    }

    void titleFromTheExecutableName() {
        QCOMPARE(virudi::ui::titleFromExecutable("C:/Tools/MyTool.New.EXE"), QString("Mytool"));
        QCOMPARE(virudi::ui::titleFromExecutable("/opt/build/bin/virudi"), QString("virudi"));
        QCOMPARE(virudi::ui::titleFromExecutable("VIRUDI.exe"), QString("Virudi"));
        QCOMPARE(virudi::ui::titleFromExecutable("x"), QString("x"));
    }

    void fileExistsTest() {
        writeBytes(file("f"), "x");
        dir().mkdir("d");
        QVERIFY(virudi::ui::fileExists(file("f")));
        QVERIFY(!virudi::ui::fileExists(file("d")));
        QVERIFY(!virudi::ui::fileExists(file("none")));
        QVERIFY(!virudi::ui::fileExists(QString()));
    }
};

QTEST_MAIN(WindowTest)
#include "windowTest.moc"
