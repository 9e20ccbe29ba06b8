// Screenshots of the real loader against the instruments it finds: the
// program's own start-up, with real_screenshots.qml (which holds Main.qml
// and drives it) as the root item. The QML saves each scene through the
// singleton Shooter (module ZelLoaderScreenshots), registered as the
// application object comes up, before the program makes its engine.
//
//   TESSIV_SEARCH=ADDR,ADDR zelloader-real-screenshots OUTPUT_DIR   (needs a display)
#include "host/testkit/screenshots.hpp"
#include "loader/entry_point.hpp"

#include <QCoreApplication>
#include <QDir>
#include <QGuiApplication>
#include <QQuickWindow>
#include <QUrl>
#include <QtQml>

#include <cstdio>

namespace {

QString outputDir;

class Shooter : public QObject {
    Q_OBJECT
public:
    // Saves the program's window (dialogs included) as OUTPUT_DIR/NAME.png.
    Q_INVOKABLE bool take(const QString& name)
    {
        return hosttest::save_screenshot(hosttest::visible_window(), outputDir, name);
    }
    // Ends the program (its engine has no quit connection of its own).
    Q_INVOKABLE void finish(bool ok) { QCoreApplication::exit(ok ? 0 : 1); }
};

void registerShooter()
{
    qmlRegisterSingletonType<Shooter>("ZelLoaderScreenshots", 1, 0, "Shooter",
                                      [](QQmlEngine*, QJSEngine*) -> QObject* { return new Shooter; });
}
Q_COREAPP_STARTUP_FUNCTION(registerShooter)

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUTPUT_DIR\n", argv[0]);
        return 2;
    }
    outputDir = QString::fromLocal8Bit(argv[1]);
    return loader::entryPoint(argc, argv, QUrl::fromLocalFile(QStringLiteral(REAL_SCREENSHOTS_QML)));
}

#include "real_screenshots.moc"
