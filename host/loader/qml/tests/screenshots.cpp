// Takes screenshots of the loader's pages and dialogs with fake instruments:
// runs screenshots.qml, which sets up each scene and calls shooter.take.
//
//   zelloader-qml-screenshots OUTPUT_DIR      (needs a display: xvfb-run -a)
#include "host/testkit/screenshots.hpp"
#include "fake_loader.hpp"

#include <QDir>
#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQmlContext>
#include <QQuickWindow>
#include <QTimer>

#include <cstdio>

namespace {

class Shooter : public QObject {
    Q_OBJECT
public:
    Shooter(QQmlApplicationEngine& engine, QString dir) : engine_(engine), dir_(std::move(dir)) {}

    Q_INVOKABLE bool take(const QString& name)
    {
        if (hosttest::save_screenshot(hosttest::root_window(engine_), dir_, name)) return true;
        failed_ = true;
        return false;
    }
    Q_INVOKABLE void done() { QCoreApplication::exit(failed_ ? 1 : 0); }

private:
    QQmlApplicationEngine& engine_;
    QString dir_;
    bool failed_ = false;
};

} // namespace

int main(int argc, char** argv)
{
    QGuiApplication app(argc, argv);
    QString dir;
    if (int status = hosttest::output_dir(argc, argv, dir)) return status;
    fake_loader::prepareApplication();
    QQmlApplicationEngine engine;
    fake_loader::prepareEngine(engine);
    Shooter shooter(engine, dir);
    engine.rootContext()->setContextProperty("shooter", &shooter);
    engine.load(QUrl::fromLocalFile(SCREENSHOTS_QML));
    if (engine.rootObjects().isEmpty()) return 1;
    hosttest::exit_after(&app, 120000);
    return app.exec();
}

#include "screenshots.moc"
