// The page's tests run against a fake controller: it must offer QML what the
// real StreamCaskGUI offers (properties with their types, writability and
// notify signals, public signals, slots and invokables), or the tests would
// pass against members the real controller does not have, and the page would
// fail against the real one.
#include <QtTest>

#include "fake_controller.hpp"
#include "host/testkit/meta_contract.hpp"
#include "plugin/gui/streamcask_gui.hpp"

class FakeContractTest : public QObject {
    Q_OBJECT

private slots:
    void fakeControllerOffersWhatTheControllerOffers()
    {
        const QStringList lacking =
            metacontract::missing(StreamCask::StreamCaskGUI::staticMetaObject, fake::Controller::staticMetaObject);
        QVERIFY2(lacking.isEmpty(), qPrintable("the fake controller lacks:\n  " + lacking.join("\n  ")));
    }

    // The comparison itself finds a member that differs.
    void aDifferenceIsFound()
    {
        QVERIFY(
            !metacontract::missing(StreamCask::StreamCaskGUI::staticMetaObject, QObject::staticMetaObject).isEmpty());
        QVERIFY(
            metacontract::missing(fake::Controller::staticMetaObject, fake::Controller::staticMetaObject).isEmpty());
    }
};

QTEST_MAIN(FakeContractTest)
#include "fake_contract_test.moc"
