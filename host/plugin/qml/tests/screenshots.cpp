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

namespace {

class Shooter : public QObject {
    Q_OBJECT
public:
    Shooter(QQmlApplicationEngine& engine, QString dir) : engine_(engine), dir_(std::move(dir)) {}

    // Saves the window as NAME.png, or only the part under `item` when one
    // is given.
    Q_INVOKABLE bool take(const QString& name, QQuickItem* item = nullptr)
    {
        auto* window = engine_.rootObjects().isEmpty() ? nullptr
                                                       : qobject_cast<QQuickWindow*>(engine_.rootObjects().first());
        const QString path = QDir(dir_).filePath(name + ".png");
        QImage image = window ? window->grabWindow() : QImage();
        if (!image.isNull() && item) {
            const qreal dpr = image.devicePixelRatio();
            const QRectF r = item->mapRectToScene(QRectF(0, 0, item->width(), item->height()));
            image = image.copy(QRectF(r.topLeft() * dpr, r.size() * dpr).toAlignedRect());
        }
        if (image.isNull() || !image.save(path)) {
            std::fprintf(stderr, "screenshots: cannot save %s\n", qPrintable(path));
            failed_ = true;
            return false;
        }
        std::printf("%s\n", qPrintable(path));
        return true;
    }
    // Lets animations and dialogs settle.
    Q_INVOKABLE void wait(int ms)
    {
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < ms) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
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
    fake::prepareApplication();
    QGuiApplication::setFont(QFont(QStringLiteral("Font Awesome 5 Free"))); // as the loader does
    QQmlApplicationEngine engine;
    fake::prepareEngine(engine);
    Shooter shooter(engine, QString::fromLocal8Bit(argv[1]));
    engine.rootContext()->setContextProperty("shooter", &shooter);
    engine.load(QUrl::fromLocalFile(SCREENSHOTS_QML));
    if (engine.rootObjects().isEmpty()) return 1;
    // A scene that never finishes must not hang a script.
    QTimer::singleShot(120000, &app, [] {
        std::fprintf(stderr, "screenshots: timed out\n");
        QCoreApplication::exit(1);
    });
    return app.exec();
}

#include "screenshots.moc"
