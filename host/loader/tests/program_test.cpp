// The program as a process: a root interface that does not load is fatal
// (status 99), the start-up lists the plug-ins of the working directory and
// logs the ones it rejects, and ZelLoader itself comes up and stays up.
#include <QProcess>
#include <QtTest>

#include "loader_testkit.hpp"

using namespace loadertest;

namespace {

QProcessEnvironment headless()
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QT_QPA_PLATFORM", "offscreen");
    env.insert("QT_QUICK_BACKEND", "software");
    // Nothing answers at this address.
    env.insert("TESSIV_SEARCH", QString::fromStdString(fake::Instrument().address_text()));
    return env;
}

// Ends a child that is still running (by its own pid) and waits for it.
void end(QProcess& p)
{
    if (p.state() != QProcess::NotRunning) {
        p.kill();
        p.waitForFinished(10000);
    }
}

} // namespace

class ProgramTest : public QObject {
    Q_OBJECT

private slots:
    void rootInterfaceThatDoesNotLoadIsFatal()
    {
        QProcess p;
        p.setProcessEnvironment(headless());
        p.start(ZELLOADER_PROBE, {LOADER_TEST_QML "/Broken.qml"});
        QVERIFY(p.waitForFinished(60000));
        const QString err = QString::fromUtf8(p.readAllStandardError());
        QCOMPARE(p.exitStatus(), QProcess::NormalExit);
        QCOMPARE(p.exitCode(), 99);
        const int at = err.indexOf("Fatal exception: ");
        QVERIFY2(at >= 0, qPrintable(err));
        QVERIFY2(err.mid(at).contains("notAProperty") && err.endsWith('\n'), qPrintable(err));
    }

    void startUpListsThePluginsOfTheWorkingDirectory()
    {
        QProcess p;
        p.setProcessEnvironment(headless());
        p.setWorkingDirectory(LOADER_TEST_PLUGINS);
        p.setProcessChannelMode(QProcess::MergedChannels);
        p.start(ZELLOADER_PROBE, {LOADER_TEST_QML "/TestMain.qml"});
        QVERIFY(p.waitForStarted(20000));
        QString out;
        const QString plugins = QDir(LOADER_TEST_PLUGINS).absolutePath();
        const bool seen = QTest::qWaitFor(
            [&] {
                out += QString::fromUtf8(p.readAll());
                return out.contains(plugins + "/Large.zelplugin") &&
                       out.contains(QString("Failed to load plugin from %1/NotALibrary.zelplugin (").arg(plugins)) &&
                       out.contains(QString("Plugin loaded from %1/Version2.zelplugin is incompatible").arg(plugins));
            },
            30000);
        QTest::qWait(1000);
        const bool running = p.state() == QProcess::Running;
        end(p);
        QVERIFY2(seen, qPrintable(out));
        QVERIFY2(running, qPrintable(out));
        QVERIFY2(!out.contains("Fatal exception"), qPrintable(out));
    }

    void zelLoaderComesUpAndStaysUp()
    {
        QProcess p;
        p.setProcessEnvironment(headless());
        p.setProcessChannelMode(QProcess::MergedChannels);
        p.start(ZELLOADER, QStringList{});
        QVERIFY(p.waitForStarted(20000));
        QTest::qWait(3000);
        const bool running = p.state() == QProcess::Running;
        end(p);
        const QString out = QString::fromUtf8(p.readAll());
        QVERIFY2(running, qPrintable(out));
        QVERIFY2(!out.contains("Fatal exception") && !out.contains("qrc:/ZelLoader/Main.qml:"), qPrintable(out));
    }
};

LOADER_TEST_MAIN(ProgramTest)
#include "program_test.moc"
