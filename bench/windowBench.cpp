// Times Start in the real window on a base: from the click to the moment the message naming
// the new base is on screen (removed lines already in the list). Prints seconds.
//
//   QT_QPA_PLATFORM=offscreen windowBench BASE
#include <QApplication>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <cstdio>

#include "mainUnit.h"

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: windowBench BASE\n");
        return 2;
    }
    Tforma form;
    form.show();
    form.findChild<QLineEdit*>("fn1")->setText(QString::fromLocal8Bit(argv[1]));
    QElapsedTimer clock;
    double seconds = -1;
    QString text;
    // The message box comes up inside the click; a zero-delay timer runs in its event loop.
    QTimer poll;
    poll.setInterval(0);
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
            if (seconds < 0) {
                seconds = static_cast<double>(clock.nsecsElapsed()) / 1e9;
                text = box->text();
            }
            box->button(QMessageBox::Ok)->click();
        }
    });
    poll.start();
    clock.start();
    form.findChild<QPushButton*>("start")->click();
    if (!text.startsWith(QStringLiteral("New base in file "))) {
        std::fprintf(stderr, "unexpected message: %s\n", qPrintable(text));
        return 1;
    }
    std::printf("%.3f\n", seconds);
    return 0;
}
