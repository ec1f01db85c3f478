// The small desktop layer the window stands on: message boxes, the open-file dialog, the
// repeating timer, the status line as a screen reader finds it, the file-exists test and the
// application object.
#pragma once

#include <QApplication>
#include <QFileDialog>
#include <QFont>
#include <QLabel>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <optional>

namespace virudi::ui {

// The application's title from the executable's path: the directory dropped, the name cut at
// its first dot, every character after the first in lower case ("MyTool.New.EXE" -> "Mytool").
QString titleFromExecutable(const QString& executablePath);
// The title of this process, from its executable.
QString applicationTitle();

// `designed` where its face is installed; elsewhere the same size in the platform's UI face,
// where the system draws a missing face with one of its kind (fontconfig); on Windows, where
// a missing face is drawn with whatever face the system puts in its place (under wine the
// first it lists, a serif one), in the first UI face that is installed, the platform's own
// first. A face is installed where it resolves to itself.
QFont faceOnThisSystem(const QFont& designed);

// Both programs' words, and the window's, in the user's language (virudi::chooseLanguage), with
// Qt's own for its dialogs; English where there are none. Once, at the start.
void speakTheUsersLanguage(QCoreApplication& application);

// The file `named` in the box names, in full and in the system's spelling, a relative name
// taken from `folder`: on Windows as the system resolves it (GetFullPathNameW: a trailing
// space or dot of the name dropped, "C:name" from that drive's own folder), so that the base,
// its output and every message name the one file.
QString fullPathName(const QString& folder, const QString& named);

// A modal box with `text`, no icon, one OK button (Enter and Esc both answer it), over
// `parent`'s window and centred on it (on the screen when there is none), titled with the
// application's title. Returns when it is dismissed. Text under it (`informative`) and behind
// "Show Details..." (`details`) only when given. One box at a time: a box asked for while
// another is up comes once that one is dismissed.
void showMessage(QWidget* parent, const QString& text, const QString& informative = QString(),
                 const QString& details = QString());

// A modal question with Yes and No, No the default (Enter) and Esc's answer, titled and
// placed as showMessage's boxes; true for Yes.
bool askYesNo(QWidget* parent, const QString& text, const QString& informative = QString());

// The status line: a label that a screen reader finds as a status bar, named by the form
// ("Status"), whose description is the text it shows; setStatus() changes both, and the
// change is told to the screen reader.
class StatusLine final : public QLabel {
    Q_OBJECT
  public:
    explicit StatusLine(QWidget* parent = nullptr);
    // The whole text shows, its font made smaller where the panel cannot hold it at its own
    // size (down to kSmallestPoints), and is its tooltip and accessible description too.
    void setStatus(const QString& text);
    static constexpr qreal kSmallestPoints = 5;

  protected:
    void resizeEvent(QResizeEvent* event) override;

  private:
    void fitText();
    std::optional<QFont> designed_;  // the font it was given, before any fitting
};

// Switches a repeating timer on or off. Switching on a timer that already runs keeps its
// period going rather than starting it again.
void switchTimer(QTimer& timer, bool on);

// The open-file dialog: no filter and no title; a typed name of a file that does not exist is
// accepted; it opens with the last chosen file name filled in. The dialog itself is made when
// execute() shows it and gone when it closes: a hidden file dialog's model would list and
// watch a folder all along, on the window's thread, during builds too.
class OpenDialog : public QObject {
    Q_OBJECT
  public:
    explicit OpenDialog(QWidget* parent);
    // Shows the dialog, in the folder of `beside` with its name given (the name in the box), or
    // of the last file chosen, or else the working folder (the user's documents when that is
    // the program's own, as a shortcut of the Start menu makes it); true when the user
    // confirmed a file, then in fileName(). Names typed each in double quotes ("a.txt"
    // "b.txt") are several files, all in fileNames().
    bool execute(const QString& beside = QString());
    QString fileName() const { return fileName_; }
    QStringList fileNames() const { return fileNames_; }

  private:
    QWidget* parent_;
    QString fileName_;
    QStringList fileNames_;
};

// What the program's arguments ask for before any window exists: --help and --version are
// answered here, on standard output, and the program ends with `exitStatus`.
std::optional<int> answerWithoutWindow(int argc, char** argv);
// The files named by the arguments left once the application has taken its own; a usage
// error (an unknown option) sets `exitStatus` instead.
struct StartFile {
    QStringList paths;
    std::optional<int> exitStatus;
};
StartFile fileFromArguments(const QStringList& arguments);

// The application object: an exception that escapes an event handler is shown in an error
// box captioned with the application's title, and the program carries on.
class Application : public QApplication {
    Q_OBJECT
  public:
    // Without a display there is no window to show: it says so in one line on standard
    // error, names the command-line program, and ends the process with status 1.
    Application(int& argc, char** argv);
    bool notify(QObject* receiver, QEvent* event) override;
};

}  // namespace virudi::ui
