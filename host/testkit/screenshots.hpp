#pragma once
// What the PC side's screenshot programs and GUI benchmarks share (header
// only; its users link Qt Quick): the window to shoot, one screenshot saved
// (and its path printed, or the failure said), an output folder from the
// command line, a guard against a scene that never finishes, and letting the
// event loop run for a while.
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QImage>
#include <QQmlApplicationEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTimer>

#include <cstdio>

namespace hosttest {

// Runs the event loop for `ms` milliseconds (animations, dialogs and the
// first frames settle).
inline void run_events_for(int ms)
{
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < ms) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
}

// The engine's root window, or null.
inline QQuickWindow* root_window(QQmlApplicationEngine& engine)
{
    return engine.rootObjects().isEmpty() ? nullptr : qobject_cast<QQuickWindow*>(engine.rootObjects().first());
}

// The last visible Qt Quick window of the program (its main window, or a
// dialog's window above it).
inline QQuickWindow* visible_window()
{
    QQuickWindow* window = nullptr;
    for (QWindow* w : QGuiApplication::topLevelWindows())
        if (auto* quick = qobject_cast<QQuickWindow*>(w); quick && quick->isVisible()) window = quick;
    return window;
}

// Saves `window` as DIR/NAME.png (only the part under `item` when one is
// given) and prints the path; says why not and returns false otherwise.
inline bool save_screenshot(QQuickWindow* window, const QString& dir, const QString& name, QQuickItem* item = nullptr)
{
    const QString path = QDir(dir).filePath(name + ".png");
    QImage image = window ? window->grabWindow() : QImage();
    if (!image.isNull() && item) {
        const qreal dpr = image.devicePixelRatio();
        const QRectF r = item->mapRectToScene(QRectF(0, 0, item->width(), item->height()));
        image = image.copy(QRectF(r.topLeft() * dpr, r.size() * dpr).toAlignedRect());
    }
    if (image.isNull() || !image.save(path)) {
        std::fprintf(stderr, "screenshots: cannot save %s\n", qPrintable(path));
        return false;
    }
    std::printf("%s\n", qPrintable(path));
    std::fflush(stdout);
    return true;
}

// The output folder of "PROGRAM OUTPUT_DIR" into `dir`, made if missing.
// Returns 0, or the exit status after saying why not: 2 for a usage error, 1
// for a folder that cannot be made.
inline int output_dir(int argc, char** argv, QString& dir)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUTPUT_DIR\n", argv[0]);
        return 2;
    }
    if (!QDir().mkpath(QString::fromLocal8Bit(argv[1]))) {
        std::fprintf(stderr, "screenshots: cannot create %s\n", argv[1]);
        return 1;
    }
    dir = QString::fromLocal8Bit(argv[1]);
    return 0;
}

// Ends the program with status 1 after `ms` milliseconds: a scene that never
// finishes must not hang a script.
inline void exit_after(QObject* context, int ms)
{
    QTimer::singleShot(ms, context, [] {
        std::fprintf(stderr, "screenshots: timed out\n");
        QCoreApplication::exit(1);
    });
}

} // namespace hosttest
