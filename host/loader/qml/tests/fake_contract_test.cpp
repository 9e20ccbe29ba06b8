// The loader's QML tests run against fakes of its objects: each must offer
// QML what the real class offers (properties with type, writability and
// notify, public signals, slots and invokables), or the tests would pass
// against members the program does not have. The real classes' members come
// from zelloader-meta-members (a program of its own: the fakes and the real
// classes both define ZelEnums).
#include <QProcess>
#include <QtTest>

#include "fake_loader.hpp"
#include "host/testkit/meta_contract.hpp"

class FakeContractTest : public QObject {
    Q_OBJECT

    static QSet<QString> realMembers(const QString& name)
    {
        QProcess p;
        p.start(QStringLiteral(ZELLOADER_META_MEMBERS), {name});
        if (!p.waitForFinished(60000) || p.exitCode() != 0) return {};
        QSet<QString> out;
        for (const QString& line : QString::fromUtf8(p.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts))
            out.insert(line);
        return out;
    }

private slots:
    void fakesOfferWhatTheRealClassesOffer_data()
    {
        QTest::addColumn<QString>("real");
        QTest::addColumn<const QMetaObject*>("fake");
        QTest::newRow("instrument") << QString("TessivListElement") << &FakeTessiv::staticMetaObject;
        QTest::newRow("search") << QString("CommsThread") << &FakeComms::staticMetaObject;
        QTest::newRow("plug-in") << QString("PluginListElement") << &FakePlugin::staticMetaObject;
        QTest::newRow("window") << QString("AppWindow") << &FakeApp::staticMetaObject;
    }
    void fakesOfferWhatTheRealClassesOffer()
    {
        QFETCH(QString, real);
        QFETCH(const QMetaObject*, fake);
        const QSet<QString> members = realMembers(real);
        QVERIFY2(!members.isEmpty(), "zelloader-meta-members gave nothing");
        const QStringList lacking = metacontract::missing(members, metacontract::members(*fake));
        QVERIFY2(lacking.isEmpty(), qPrintable("the fake of " + real + " lacks:\n  " + lacking.join("\n  ")));
    }
};

QTEST_MAIN(FakeContractTest)
#include "fake_contract_test.moc"
