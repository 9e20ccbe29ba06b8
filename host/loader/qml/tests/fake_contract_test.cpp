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
        QTest::addColumn<int>("fakeIndex"); // in kFakes
        QTest::newRow("instrument") << QString("TessivListElement") << 0;
        QTest::newRow("search") << QString("CommsThread") << 1;
        QTest::newRow("plug-in") << QString("PluginListElement") << 2;
        QTest::newRow("window") << QString("AppWindow") << 3;
    }
    void fakesOfferWhatTheRealClassesOffer()
    {
        static const QMetaObject* const kFakes[] = {&FakeTessiv::staticMetaObject, &FakeComms::staticMetaObject,
                                                    &FakePlugin::staticMetaObject, &FakeApp::staticMetaObject};
        QFETCH(QString, real);
        QFETCH(int, fakeIndex);
        const QMetaObject* fake = kFakes[fakeIndex];
        const QSet<QString> members = realMembers(real);
        QVERIFY2(!members.isEmpty(), "zelloader-meta-members gave nothing");
        // Arguments of the element classes are QObject* in the fakes (they
        // are not those classes); QML passes the same objects either way.
        QSet<QString> have = metacontract::members(*fake);
        for (const QString& m : QSet<QString>(have))
            if (m.contains("QObject*"))
                have.insert(
                    QString(m).replace("loadApp(QObject*,QObject*)", "loadApp(PluginListElement*,TessivListElement*)"));
        const QStringList lacking = metacontract::missing(members, have);
        QVERIFY2(lacking.isEmpty(), qPrintable("the fake of " + real + " lacks:\n  " + lacking.join("\n  ")));
    }
};

QTEST_MAIN(FakeContractTest)
#include "fake_contract_test.moc"
