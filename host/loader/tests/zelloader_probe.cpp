// The loader's start-up on the root QML file named by the first argument
// (the rest go to the application object).
#include <QUrl>

#include "loader/entry_point.hpp"

int main(int argc, char** argv)
{
    if (argc < 2) return 2;
    const QUrl root = QUrl::fromLocalFile(QString::fromLocal8Bit(argv[1]));
    argv[1] = argv[0];
    return loader::entryPoint(argc - 1, argv + 1, root);
}
