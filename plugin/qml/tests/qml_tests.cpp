// Qt Quick Test runner for the plug-in's QML: every engine gets what the
// loader gives a plug-in (ZELQML, fonts, icons), the plug-in's resource file
// and QML types, and a fake controller as "streamcask".
#include <QtQuickTest>

#include "fake_controller.hpp"

class Setup : public QObject {
    Q_OBJECT
public slots:
    void applicationAvailable() { fake::prepareApplication(); }
    void qmlEngineAvailable(QQmlEngine* engine) { fake::prepareEngine(*engine); }
};

QUICK_TEST_MAIN_WITH_SETUP(streamcask_qml, Setup)

#include "qml_tests.moc"
