// ZelLoader: finds the instruments on USB and Ethernet, maintains them and
// runs application plug-ins on them.
#include <QUrl>

#include "entry_point.hpp"

int main(int argc, char** argv)
{
    return loader::entryPoint(argc, argv, QUrl(QStringLiteral("qrc:/ZelLoader/Main.qml")));
}
