// Virudi: creates the main window, shows it and runs the event loop until it is closed.
#include <QLineEdit>

#include "mainUnit.h"
#include "memoryDialog.h"
#include "osFile.h"
#include "platform.h"

int main(int argc, char** argv) {
    virudi::prepareProcess();
    if (const auto status = virudi::ui::answerWithoutWindow(argc, argv)) {
        return *status;
    }
    virudi::ui::Application application(argc, argv);
    const auto start = virudi::ui::fileFromArguments(QApplication::arguments());
    if (start.exitStatus) {
        return *start.exitStatus;
    }
    virudi::ui::moveEarlierSettings();
    Tforma window;
    forma = &window;
    // Files named on the command line go into the box as if typed there.
    if (!start.paths.isEmpty()) {
        window.findChild<QLineEdit*>(QStringLiteral("fn1"))->setText(Tforma::boxText(start.paths));
    }
    forma->show();
    return application.exec();
}
