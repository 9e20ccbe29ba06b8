// Qt Quick Test runner for the plug-in's QML: every engine gets what the
// loader gives a plug-in (ZELQML, fonts, icons), the plug-in's resource file
// and QML types, and a fake controller as "streamcask".
#include <QtQuickTest>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQmlIncubationController>

#include "fake_controller.hpp"

// "incubation" in the tests: objects still being created asynchronously (a
// file chooser makes its folder model so) are finished before the test
// case's view goes. An engine destroyed with creations pending leaks what
// they had compiled, and a loaded machine leaves them pending more often.
class Incubation : public QObject {
    Q_OBJECT
public:
    explicit Incubation(QQmlEngine& engine) : QObject(&engine), engine_(engine) {}

    // Drives the pending creations for at most `ms`; returns how many are left.
    Q_INVOKABLE int finish(int ms)
    {
        QQmlIncubationController* c = engine_.incubationController();
        if (!c) return 0;
        QElapsedTimer t;
        t.start();
        while (c->incubatingObjectCount() > 0 && t.elapsed() < ms) {
            c->incubateFor(10);
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        }
        return c->incubatingObjectCount();
    }

private:
    QQmlEngine& engine_;
};

class Setup : public QObject {
    Q_OBJECT
public slots:
    void applicationAvailable() { fake::prepareApplication(); }
    void qmlEngineAvailable(QQmlEngine* engine)
    {
        fake::prepareEngine(*engine);
        engine->rootContext()->setContextProperty(QStringLiteral("incubation"), new Incubation(*engine));
    }
};

QUICK_TEST_MAIN_WITH_SETUP(streamcask_qml, Setup)

#include "qml_tests.moc"
