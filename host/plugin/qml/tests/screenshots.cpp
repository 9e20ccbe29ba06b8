// Takes screenshots of StreamCask's page and dialogs with a fake controller:
// runs screenshots.qml, which sets up each scene and calls shooter.take.
//
//   streamcask-qml-screenshots OUTPUT_DIR      (needs a display: xvfb-run -a)
#include <QDir>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QImage>
#include <QQmlApplicationEngine>
#include <QQmlContext>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTimer>

#include <cstdio>

#include "fake_controller.hpp"
#include "host/testkit/screenshots.hpp"

namespace {

class Shooter : public QObject {
    Q_OBJECT
public:
    Shooter(QQmlApplicationEngine& engine, QString dir) : engine_(engine), dir_(std::move(dir)) {}

    // Saves the window as NAME.png, or only the part under `item` when one
    // is given.
    Q_INVOKABLE bool take(const QString& name, QQuickItem* item = nullptr)
    {
        if (hosttest::save_screenshot(hosttest::root_window(engine_), dir_, name, item)) return true;
        failed_ = true;
        return false;
    }
    // Lets animations and dialogs settle.
    Q_INVOKABLE void wait(int ms) { hosttest::run_events_for(ms); }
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
    fake::prepareApplication();
    QGuiApplication::setFont(QFont(QStringLiteral("Font Awesome 5 Free"))); // as the loader does
    QQmlApplicationEngine engine;
    fake::prepareEngine(engine);
    Shooter shooter(engine, dir);
    engine.rootContext()->setContextProperty("shooter", &shooter);
    engine.load(QUrl::fromLocalFile(SCREENSHOTS_QML));
    if (engine.rootObjects().isEmpty()) return 1;
    hosttest::exit_after(&app, 120000);
    return app.exec();
}

#include "screenshots.moc"
