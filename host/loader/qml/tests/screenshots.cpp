// Takes screenshots of the loader's pages and dialogs with fake instruments:
// runs screenshots.qml, which sets up each scene and calls shooter.take.
//
//   zelloader-qml-screenshots OUTPUT_DIR      (needs a display: xvfb-run -a)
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
        auto* window = engine_.rootObjects().isEmpty()
                           ? nullptr
                           : qobject_cast<QQuickWindow*>(engine_.rootObjects().first());
        const QString path = QDir(dir_).filePath(name + ".png");
        if (!window || !window->grabWindow().save(path)) {
            std::fprintf(stderr, "screenshots: cannot save %s\n", qPrintable(path));
            failed_ = true;
            return false;
        }
        std::printf("%s\n", qPrintable(path));
        return true;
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
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUTPUT_DIR\n", argv[0]);
        return 2;
    }
    if (!QDir().mkpath(argv[1])) {
        std::fprintf(stderr, "screenshots: cannot create %s\n", argv[1]);
        return 1;
    }
    fake_loader::prepareApplication();
    QQmlApplicationEngine engine;
    fake_loader::prepareEngine(engine);
    Shooter shooter(engine, QString::fromLocal8Bit(argv[1]));
    engine.rootContext()->setContextProperty("shooter", &shooter);
    engine.load(QUrl::fromLocalFile(SCREENSHOTS_QML));
    if (engine.rootObjects().isEmpty())
        return 1;
    // A scene that never finishes must not hang a script.
    QTimer::singleShot(120000, &app, [] {
        std::fprintf(stderr, "screenshots: timed out\n");
        QCoreApplication::exit(1);
    });
    return app.exec();
}

#include "screenshots.moc"
