// Qt Quick Test runner for the loader's QML: every engine gets the
// program's resources, fonts, style and types, and fakes for the loader
// objects behind the context properties.
#include "fake_loader.hpp"

#include <QtQuickTest>

class Setup : public QObject {
    Q_OBJECT
public slots:
    void applicationAvailable() { fake_loader::prepareApplication(); }
    void qmlEngineAvailable(QQmlEngine* engine) { fake_loader::prepareEngine(*engine); }
};

QUICK_TEST_MAIN_WITH_SETUP(zelloader_qml, Setup)

#include "qml_tests.moc"
