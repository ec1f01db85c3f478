// Virudi: creates the main window, shows it and runs the event loop until it is closed.
#include <csignal>

#include "mainUnit.h"
#include "platform.h"

int main(int argc, char** argv) {
    // A write past the file-size limit then fails with an error instead of ending the process.
    std::signal(SIGXFSZ, SIG_IGN);
    virudi::ui::Application application(argc, argv);
    Tforma window;
    forma = &window;
    forma->show();
    return application.exec();
}
