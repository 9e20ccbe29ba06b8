// Serves the user guide from a built resource file the way the plug-in's
// help server does, for a browser to look at:
//
//   streamcask-guide-server STREAMCASK_RCC   prints the guide's URL, serves
//                                            until its standard input closes
#include <QCoreApplication>
#include <QResource>
#include <QSocketNotifier>

#include <cstdio>
#include <unistd.h>

#include "plugin/core/help_server.hpp"

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s STREAMCASK_RCC\n", argv[0]);
        return 2;
    }
    if (!QResource::registerResource(QString::fromLocal8Bit(argv[1]))) {
        std::fprintf(stderr, "guide server: cannot register %s\n", argv[1]);
        return 1;
    }
    StreamCask::HelpServer server;
    std::printf("%s\n", server.docsUrl().c_str());
    std::fflush(stdout);
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, [&] {
        char c;
        if (::read(STDIN_FILENO, &c, 1) <= 0) QCoreApplication::quit();
    });
    return app.exec();
}
