// Times Start in the real window on a base: from the click to the moment the message naming
// the new base is on screen (every removed line in the list by then). Prints seconds, then
// the longest the window went without answering during the build, in milliseconds (a timer
// that should fire every 10 ms is watched), and the window's peak memory in MiB.
//
//   QT_QPA_PLATFORM=offscreen windowBench BASE
#include <QApplication>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <cstdio>
#include <fstream>
#include <string>

#include "mainUnit.h"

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

}  // namespace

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
    form.findChild<QPushButton*>("start")->click();
    if (form.building()) {
        app.exec();
    }
    if (!text.startsWith(QStringLiteral("New base in file "))) {
        std::fprintf(stderr, "unexpected message: %s\n", qPrintable(text));
        return 1;
    }
    std::printf("%.3f %lld %.1f\n", seconds, static_cast<long long>(longestWait),
                static_cast<double>(peakKb()) / 1024);
    return 0;
}
