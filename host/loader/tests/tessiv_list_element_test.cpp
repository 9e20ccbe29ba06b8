// One listed instrument: what opening it reads, its properties as the pages
// show them, the identity queries and what happens to answers that come
// after the element is gone.
#include <QPointer>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QThread>
#include <QtTest>

#include "loader/device_busy_exception.hpp"
#include "loader/tessiv_list_element.hpp"
#include "loader_testkit.hpp"

using namespace loadertest;

class TessivListElementTest : public QObject {
    Q_OBJECT

    std::unique_ptr<TessivListElement> open(FakeLauncher& l, int type = 1)
    {
        return std::make_unique<TessivListElement>(std::make_unique<FakeDevice>(1, l.address(), type));
    }

private slots:
    void serialIsEightLowerCaseHexDigits_data()
    {
        QTest::addColumn<uint>("serial");
        QTest::addColumn<QString>("shown");
        QTest::newRow("1a2b") << 0x1A2Bu << "00001a2b";
        QTest::newRow("zero") << 0u << "00000000";
        QTest::newRow("all digits") << 0xDEADBEEFu << "deadbeef";
    }
    void serialIsEightLowerCaseHexDigits()
    {
        QFETCH(uint, serial);
        QFETCH(QString, shown);
        FakeLauncher l;
        l.set(0xE8, u32s({serial}));
        auto e = open(l);
        QCOMPARE(e->serial(), shown);
        QCOMPARE(e->serialNumber(), serial);
    }

    void openReadsSerialAndFriendlyName()
    {
        FakeLauncher l;
        auto e = open(l);
        QCOMPARE(e->friendlyName(), QString("bench one"));
        QCOMPARE(l.codes(), (std::vector<std::uint8_t>{0xE8, 0xE7}));
        QCOMPARE(e->connection(), ZelEnums::Eth);
        // no features read yet
        QCOMPARE(e->model(), QString("Unknown"));
        QCOMPARE(e->fpgaVersion(), QString("0.0.0"));
        QVERIFY(!e->failed());
    }

    void refusedFriendlyNameReadsUnknown()
    {
        FakeLauncher l;
        l.refuse(0xE7);
        auto e = open(l);
        QCOMPARE(e->friendlyName(), QString("UNKNOWN"));
    }

    void instrumentThatCannotBeIdentifiedIsBusy_data()
    {
        QTest::addColumn<bool>("unreachable");
        QTest::newRow("serial refused") << false;
        QTest::newRow("cannot open") << true;
    }
    void instrumentThatCannotBeIdentifiedIsBusy()
    {
        QFETCH(bool, unreachable);
        FakeLauncher l;
        l.refuse(0xE8);
        FakeDevice d(1, l.address());
        if (unreachable) d.failingWith("Cannot connect to instrument at 127.9.9.9: Connection refused");
        try {
            TessivListElement e(d.clone());
            QFAIL("opened");
        } catch (const DeviceBusyException& e) {
            if (unreachable)
                QCOMPARE(QString(e.what()), QString("Cannot connect to instrument at 127.9.9.9: Connection refused"));
            else
                QVERIFY2(QString(e.what()).contains("rejected command 0xE8"), e.what());
        }
    }

    void featuresAsThePagesShowThem_data()
    {
        QTest::addColumn<uint>("version");
        QTest::addColumn<uint>("date");
        QTest::addColumn<uint>("time");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("fpgaVersion");
        QTest::addColumn<QString>("fpgaDate");
        QTest::addColumn<QString>("fpgaTime");
        QTest::addColumn<QString>("model");
        QTest::addColumn<QString>("linux");
        QTest::addColumn<QString>("firmware");
        QTest::newRow("Tessiv30") << 0x01020362u << 0x0C0707E8u << 0x00173B05u
                                  << "Linux x 5.15 : Tessiv30 Launcher V1.0"
                                  << "1.2.3"
                                  << "12/7/2024"
                                  << "23:59:5"
                                  << "Tessiv30"
                                  << "Linux x 5.15 "
                                  << "Tessiv30 Launcher V1.0";
        QTest::newRow("Tessiv20") << 0xFF000061u << 0u << 0xFF000000u << "k : x"
                                  << "255.0.0"
                                  << "0/0/0"
                                  << "0:0:0"
                                  << "Tessiv20"
                                  << "k "
                                  << "x";
        QTest::newRow("Tessiv30WB") << 0x00000163u << 0x01020304u << 0x00010203u << "k : WB"
                                    << "0.0.1"
                                    << "1/2/772"
                                    << "1:2:3"
                                    << "Tessiv30WB"
                                    << "k "
                                    << "WB";
        QTest::newRow("LP whatever the FPGA says") << 0x00000062u << 0u << 0u << "k : Tessiv LP Launcher"
                                                   << "0.0.0"
                                                   << "0/0/0"
                                                   << "0:0:0"
                                                   << "TessivLP"
                                                   << "k "
                                                   << "Tessiv LP Launcher";
        QTest::newRow("LP only further on") << 0x00000062u << 0u << 0u << "k : A Tessiv LP"
                                            << "0.0.0"
                                            << "0/0/0"
                                            << "0:0:0"
                                            << "Tessiv30"
                                            << "k "
                                            << "A Tessiv LP";
        QTest::newRow("unknown letter") << 0x00000064u << 0u << 0u << "k : "
                                        << "0.0.0"
                                        << "0/0/0"
                                        << "0:0:0"
                                        << "Unknown"
                                        << "k "
                                        << "";
    }
    void featuresAsThePagesShowThem()
    {
        QFETCH(uint, version);
        QFETCH(uint, date);
        QFETCH(uint, time);
        QFETCH(QString, text);
        FakeLauncher l;
        l.set(0xC0, features(version, date, time, text.toStdString()));
        auto e = open(l);
        QSignalSpy changed(e.get(), &TessivListElement::featuresChanged);
        e->getFeatures();
        QVERIFY(changed.wait(10000));
        QTEST(e->fpgaVersion(), "fpgaVersion");
        QTEST(e->fpgaDate(), "fpgaDate");
        QTEST(e->fpgaTime(), "fpgaTime");
        QTEST(e->model(), "model");
        QTEST(e->linuxVersion(), "linux");
        QTEST(e->fwVersion(), "firmware");
        QTEST(e->name(), "firmware");
    }

    void identityQueriesDeliverOnTheGuiThread()
    {
        FakeLauncher l;
        auto e = open(l);
        QSignalSpy manufacturing(e.get(), &TessivListElement::manufacturingStringChanged);
        QSignalSpy mac(e.get(), &TessivListElement::macAddressChanged);
        QSignalSpy name(e.get(), &TessivListElement::friendlyNameChanged);
        QThread* gui = QThread::currentThread();
        QThread* seenOn = nullptr;
        connect(e.get(), &TessivListElement::macAddressChanged, this, [&] { seenOn = QThread::currentThread(); });
        l.set(0xE7, text0("renamed \xC3\xA9"));
        e->getManufacturingString();
        e->getMacAddress();
        e->getFriendlyName();
        QTRY_COMPARE_WITH_TIMEOUT(manufacturing.count() + mac.count() + name.count(), 3, 10000);
        QCOMPARE(e->manufacturingString(), QString("made in test"));
        QCOMPARE(e->macAddress(), QString("02:54"));
        QCOMPARE(e->friendlyName(), QString::fromUtf8("renamed \xC3\xA9"));
        QCOMPARE(seenOn, gui);
    }

    // An error answer is dropped: no message, no flag, no signal.
    void refusedIdentityQueryIsDropped()
    {
        Shown shown;
        FakeLauncher l;
        auto e = open(l);
        l.refuse(0xC0);
        l.refuse(0xEE);
        QSignalSpy changed(e.get(), &TessivListElement::featuresChanged);
        e->getFeatures();
        e->getManufacturingString();
        QVERIFY(l.instrument().wait_requests(4));
        QTest::qWait(200);
        QCOMPARE(changed.count(), 0);
        QCOMPARE(shown.count(), 0);
        QVERIFY(!e->failed());
    }

    // A query that cannot even be sent marks the element failed and says so.
    void queryThatCannotStartFails_data()
    {
        QTest::addColumn<int>("which");
        QTest::addColumn<QString>("message");
        QTest::newRow("features") << 0 << "Failed to get features (gone away)";
        QTest::newRow("friendly name") << 1 << "Failed to get friendly name (gone away)";
        QTest::newRow("manufacturing string") << 2 << "Failed to get manufacturing string (gone away)";
        QTest::newRow("MAC address") << 3 << "Failed to get MAC address (gone away)";
    }
    void queryThatCannotStartFails()
    {
        QFETCH(int, which);
        QFETCH(QString, message);
        Shown shown;
        FakeLauncher l;
        // Opens once, then the instrument is unreachable.
        struct Once : FakeDevice {
            using FakeDevice::FakeDevice;
            std::unique_ptr<TessivDevice> clone() const override { return std::make_unique<Once>(*this); }
            TessivTransport getTransport() const override
            {
                if (opens() > 0) {
                    FakeDevice::getTransport();
                    throw std::runtime_error("gone away");
                }
                return FakeDevice::getTransport();
            }
        };
        TessivListElement e(std::make_unique<Once>(1, l.address()));
        switch (which) {
        case 0: e.getFeatures(); break;
        case 1: e.getFriendlyName(); break;
        case 2: e.getManufacturingString(); break;
        default: e.getMacAddress(); break;
        }
        QCOMPARE(shown.messages(), QStringList{message});
        QVERIFY(e.failed());
    }

    // The answer comes after the element was deleted (the instrument left
    // the list while its page asked): dropped, no crash.
    void lateAnswerForADeletedElementIsDropped()
    {
        FakeLauncher l;
        auto e = open(l);
        l.hold(0xC0);
        l.hold(0xE7);
        e->getFeatures();
        e->getFriendlyName();
        QTRY_COMPARE_WITH_TIMEOUT(l.heldCount(), 1, 10000);
        e.reset();
        l.release();
        QVERIFY(l.instrument().wait_requests(4));
        QTest::qWait(300); // the answers arrive and are posted nowhere
        QCoreApplication::processEvents();
        // The connection is still good for the next element.
        auto again = open(l);
        QCOMPARE(again->friendlyName(), QString("bench one"));
    }

    // What QML sees: every property by its name, and a page's reference
    // that becomes null when the element is deleted. (A `var` property
    // tells its bindings; a `QtObject` property turns null silently.)
    void qmlSeesThePropertiesAndLosesADeletedElement()
    {
        FakeLauncher l;
        auto e = open(l, 0);
        QSignalSpy changed(e.get(), &TessivListElement::featuresChanged);
        e->getFeatures();
        QVERIFY(changed.wait(10000));
        QQmlEngine engine;
        qmlRegisterUncreatableMetaObject(ZelEnums::staticMetaObject, "ZelLoader", 1, 0, "ZelEnums",
                                         "Error: only enums");
        engine.rootContext()->setContextProperty("element", e.get());
        QQmlComponent c(&engine);
        c.setData(R"(
            import QtQuick 2.12
            import ZelLoader 1.0
            QtObject {
                property var tessiv
                Component.onCompleted: tessiv = element
                property string shown: tessiv ? [tessiv.serial, tessiv.model, tessiv.fpgaVersion, tessiv.fpgaDate,
                    tessiv.fpgaTime, tessiv.linux, tessiv.fwVersion, tessiv.name, tessiv.friendlyName,
                    tessiv.hostname, tessiv.ip.join("."), tessiv.currentGateway.length].join("|") : "none"
                property bool usb: tessiv ? tessiv.connection === ZelEnums.USB : false
            })",
                  QUrl());
        std::unique_ptr<QObject> page(c.create());
        QVERIFY2(page, qPrintable(c.errorString()));
        QCOMPARE(page->property("shown").toString(),
                 QString("00001a2b|Tessiv30|1.2.3|12/7/4660|23:59:5|Linux test |Tessiv30 Launcher V1.0|"
                         "Tessiv30 Launcher V1.0|bench one||0.0.0.0|4"));
        QCOMPARE(page->property("usb").toBool(), true);
        e.reset();
        QVERIFY(page->property("tessiv").isNull());
        QCOMPARE(page->property("shown").toString(), QString("none"));
    }

    void addressListsAndNameCuts_data()
    {
        QTest::addColumn<QVariantList>("octets");
        QTest::addColumn<qlonglong>("address"); // -1: refused
        QTest::newRow("ordinary") << QVariantList{192, 168, 10, 5} << qlonglong(0xC0A80A05);
        QTest::newRow("as texts") << QVariantList{"10", "0", "0", "1"} << qlonglong(0x0A000001);
        QTest::newRow("top") << QVariantList{255, 255, 255, 255} << qlonglong(0xFFFFFFFF);
        QTest::newRow("three") << QVariantList{192, 168, 10} << qlonglong(-1);
        QTest::newRow("five") << QVariantList{1, 2, 3, 4, 5} << qlonglong(-1);
        QTest::newRow("empty") << QVariantList{} << qlonglong(-1);
        QTest::newRow("256") << QVariantList{192, 168, 256, 1} << qlonglong(-1);
        QTest::newRow("negative") << QVariantList{-1, 0, 0, 0} << qlonglong(-1);
        QTest::newRow("letters") << QVariantList{"a", 0, 0, 0} << qlonglong(-1);
    }
    void addressListsAndNameCuts()
    {
        QFETCH(QVariantList, octets);
        QFETCH(qlonglong, address);
        const auto a = TessivListElement::addressFromOctets(octets);
        if (address < 0) {
            QVERIFY(!a);
        } else {
            QVERIFY(a);
            QCOMPARE(qlonglong(*a), address);
            QCOMPARE(TessivListElement::octets(*a),
                     (QVariantList{octets[0].toInt(), octets[1].toInt(), octets[2].toInt(), octets[3].toInt()}));
        }
    }

    void utf8PrefixNeverSplitsACharacter()
    {
        QCOMPARE(TessivListElement::utf8Prefix(QString(300, 'n'), 255), QByteArray(255, 'n'));
        QCOMPARE(TessivListElement::utf8Prefix("short", 255), QByteArray("short"));
        // 63 ASCII bytes then a two-byte character: cut before it.
        const QString name = QString(63, 'h') + QString::fromUtf8("\xC3\xA9");
        QCOMPARE(TessivListElement::utf8Prefix(name, 64), QByteArray(63, 'h'));
        QCOMPARE(TessivListElement::utf8Prefix(name, 65), name.toUtf8());
    }
};

LOADER_TEST_MAIN(TessivListElementTest)
#include "tessiv_list_element_test.moc"
