// Maintenance of a listed instrument against a launcher that records every
// request: the firmware update's commands and failures, network settings,
// friendly name and restart.
#include <QDir>
#include <QTemporaryDir>
#include <QUrl>
#include <QtTest>

#include <zlib.h>

#include "loader/tessiv_list_element.hpp"
#include "loader_testkit.hpp"

using namespace loadertest;

namespace {

std::uint32_t crc(const Bytes& b)
{
    return static_cast<std::uint32_t>(crc32(crc32(0L, Z_NULL, 0), b.data(), static_cast<uInt>(b.size())));
}

Bytes pattern(std::size_t n)
{
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 7 + (i >> 8));
    return b;
}

} // namespace

class MaintenanceTest : public QObject {
    Q_OBJECT

    QTemporaryDir dir;

    QString writeFile(const QString& name, const Bytes& bytes)
    {
        const QString path = dir.filePath(name);
        QFile f(path);
        if (!f.open(QIODevice::WriteOnly)) qFatal("cannot write %s", qPrintable(path));
        f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<qint64>(bytes.size()));
        return path;
    }

    // An element whose features (when `model` is set) name that model.
    std::unique_ptr<TessivListElement> open(FakeLauncher& l, const QString& model = {})
    {
        if (model == "TessivLP") l.set(0xC0, features(0x62, 0, 0, "k : Tessiv LP Launcher V1.0"));
        if (model == "Tessiv30") l.set(0xC0, features(0x62, 0, 0, "k : Tessiv30 Launcher V1.0"));
        auto e = std::make_unique<TessivListElement>(std::make_unique<FakeDevice>(1, l.address()));
        if (!model.isEmpty()) {
            QSignalSpy changed(e.get(), &TessivListElement::featuresChanged);
            e->getFeatures();
            if (!changed.wait(10000)) qFatal("no features");
        }
        return e;
    }

    // Runs an update and waits for its flashDone; the requests it sent.
    std::vector<fake::Request> update(FakeLauncher& l, TessivListElement& e, const QString& path)
    {
        const std::size_t before = l.requests().size();
        // Emitted on the worker thread, received here queued.
        QObject context;
        int done = 0;
        connect(&e, &TessivListElement::flashDone, &context, [&] { ++done; });
        e.updateFirmware(QUrl::fromLocalFile(path));
        if (!QTest::qWaitFor([&] { return done > 0; }, 30000)) qFatal("no flashDone");
        QTest::qWait(50);
        if (done != 1) qFatal("flashDone more than once");
        auto all = l.requests();
        return std::vector<fake::Request>(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
    }

private slots:
    void firmwareIsSentInChunks_data()
    {
        QTest::addColumn<QString>("model");
        QTest::addColumn<QString>("file");
        QTest::addColumn<int>("size");
        QTest::addColumn<int>("target");
        QTest::addColumn<bool>("finish"); // 0xFD after programming
        QTest::newRow("empty firmware") << "Tessiv30"
                                        << "a.zelfw" << 0 << 0 << true;
        QTest::newRow("one byte") << "Tessiv30"
                                  << "b.zelfw" << 1 << 0 << true;
        QTest::newRow("one chunk") << "Tessiv30"
                                   << "c.zelfw" << 2048 << 0 << true;
        QTest::newRow("two chunks") << "Tessiv30"
                                    << "d.zelfw" << 4096 << 0 << true;
        QTest::newRow("two chunks and a byte") << "Tessiv30"
                                               << "e.zelfw" << 4097 << 0 << true;
        QTest::newRow("firmware on a TessivLP") << "TessivLP"
                                                << "f.zelfw" << 3000 << 0 << false;
        QTest::newRow("boot application on a TessivLP") << "TessivLP"
                                                        << "g.zelapp" << 5000 << 1 << false;
    }
    void firmwareIsSentInChunks()
    {
        QFETCH(QString, model);
        QFETCH(QString, file);
        QFETCH(int, size);
        QFETCH(int, target);
        QFETCH(bool, finish);
        Shown shown;
        FakeLauncher l;
        auto e = open(l, model);
        const Bytes image = pattern(static_cast<std::size_t>(size));
        const auto sent = update(l, *e, writeFile(file, image));
        QCOMPARE(shown.messages(), QStringList{});

        std::vector<std::uint8_t> want{0x60};
        for (int at = 0; at < size; at += 2048) want.push_back(0x61);
        want.insert(want.end(), {0x64, 0x65});
        if (finish) want.push_back(0xFD);
        std::vector<std::uint8_t> codes;
        for (const auto& r : sent) codes.push_back(r.code);
        QCOMPARE(codes, want);
        QCOMPARE(sent[0].payload, u32s({static_cast<std::uint32_t>(size), crc(image)}));
        Bytes joined;
        for (std::size_t i = 1; i + 1 < sent.size() && sent[i].code == 0x61; ++i) {
            const std::size_t chunk = sent[i].payload.size();
            QVERIFY(chunk == 2048 || (i + 2 < sent.size() && sent[i + 1].code == 0x64 && chunk > 0));
            joined.insert(joined.end(), sent[i].payload.begin(), sent[i].payload.end());
        }
        QCOMPARE(joined, image);
        const std::size_t program = 1 + (static_cast<std::size_t>(size) + 2047) / 2048;
        QCOMPARE(sent[program].payload, Bytes{static_cast<std::uint8_t>(target)});
        QCOMPARE(sent[program + 1].payload, Bytes{static_cast<std::uint8_t>(target)});
        if (finish) QVERIFY(sent.back().payload.empty());
        QVERIFY(!e->failed());
    }

    // Every rejected attempt still ends with flashDone, sends nothing and
    // leaves the element listed.
    void rejectedFirmwareFiles_data()
    {
        QTest::addColumn<QString>("model");
        QTest::addColumn<QString>("name"); // created in the temporary directory unless it starts with '!'
        QTest::addColumn<QString>("message");
        QTest::newRow("upper-case ending") << "Tessiv30"
                                           << "X.ZELFW"
                                           << "Invalid firmware file %1";
        QTest::newRow("other ending") << "Tessiv30"
                                      << "x.bin"
                                      << "Invalid firmware file %1";
        QTest::newRow("ending inside the name") << "Tessiv30"
                                                << "x.zelfw.txt"
                                                << "Invalid firmware file %1";
        QTest::newRow("boot application on a Tessiv30") << "Tessiv30"
                                                        << "x.zelapp"
                                                        << "Boot application programming only on TessivLP";
        QTest::newRow("boot application, features never read") << ""
                                                               << "y.zelapp"
                                                               << "Boot application programming only on TessivLP";
        QTest::newRow("missing file") << "Tessiv30"
                                      << "!missing.zelfw"
                                      << "Cannot open firmware file";
        QTest::newRow("a directory") << "Tessiv30"
                                     << "!dir.zelfw"
                                     << "Cannot open firmware file";
    }
    void rejectedFirmwareFiles()
    {
        QFETCH(QString, model);
        QFETCH(QString, name);
        QFETCH(QString, message);
        Shown shown;
        FakeLauncher l;
        auto e = open(l, model);
        QString path;
        if (name == "!dir.zelfw") {
            path = dir.filePath("dir.zelfw");
            QDir().mkpath(path);
        } else if (name.startsWith('!')) {
            path = dir.filePath(name.mid(1));
        } else {
            path = writeFile(name, pattern(10));
        }
        const auto sent = update(l, *e, path);
        QCOMPARE(shown.messages(), QStringList{message.contains("%1") ? message.arg(path) : message});
        QCOMPARE(sent.size(), std::size_t{0});
        QVERIFY(!e->failed());
    }

    // A refused command stops the update with the library's text; the
    // remaining commands are not sent.
    void refusedProgrammingCommand_data()
    {
        QTest::addColumn<int>("code");
        QTest::newRow("size and CRC") << 0x60;
        QTest::newRow("chunk") << 0x61;
        QTest::newRow("target") << 0x64;
        QTest::newRow("program") << 0x65;
        QTest::newRow("finish") << 0xFD;
    }
    void refusedProgrammingCommand()
    {
        QFETCH(int, code);
        Shown shown;
        FakeLauncher l;
        auto e = open(l, "Tessiv30");
        l.refuse(static_cast<std::uint8_t>(code));
        const auto sent = update(l, *e, writeFile("r.zelfw", pattern(5000)));
        QCOMPARE(shown.count(), 1);
        QVERIFY2(shown.last().contains(QString::asprintf("rejected command 0x%02X", code)), qPrintable(shown.last()));
        QCOMPARE(int(sent.back().code), code);
        QVERIFY(!e->failed());
    }

    // The element leaves the list while its update runs: the worker
    // finishes through its own connection and signals nothing.
    void updateOutlivesItsElement()
    {
        Shown shown;
        FakeLauncher l;
        auto e = open(l, "Tessiv30");
        l.hold(0x65);
        e->updateFirmware(QUrl::fromLocalFile(writeFile("late.zelfw", pattern(3000))));
        QTRY_COMPARE_WITH_TIMEOUT(l.heldCount(), 1, 20000);
        e.reset();
        l.release();
        QTRY_COMPARE_WITH_TIMEOUT(int(l.requests().back().code), 0xFD, 20000);
        QTest::qWait(100);
        QCOMPARE(shown.messages(), QStringList{});
    }

    void getNetworkFillsTheRecord()
    {
        FakeLauncher l;
        auto e = open(l);
        QSignalSpy changed(e.get(), &TessivListElement::networkChanged);
        e->getNetwork();
        QCOMPARE(changed.count(), 1);
        QCOMPARE(e->dhcp(), true);
        QCOMPARE(e->ip(), (QVariantList{192, 168, 10, 5}));
        QCOMPARE(e->subnet(), (QVariantList{255, 255, 255, 0}));
        QCOMPARE(e->gateway(), (QVariantList{192, 168, 10, 1}));
        QCOMPARE(e->currentIp(), (QVariantList{127, 0, 0, 9}));
        QCOMPARE(e->currentSubnet(), (QVariantList{255, 0, 0, 0}));
        QCOMPARE(e->currentGateway(), (QVariantList{127, 255, 255, 255}));
        QCOMPARE(e->hostname(), QString("tessiv-001a2b"));

        l.refuse(0xFA);
        e->getNetwork();
        QCOMPARE(changed.count(), 2);
        // a refused host name reads empty
        QCOMPARE(e->hostname(), QString());
        QVERIFY(!e->failed());
    }

    void failedNetworkQueryMarksTheElement()
    {
        Shown shown;
        FakeLauncher l;
        auto e = open(l);
        l.refuse(0xFC);
        QSignalSpy changed(e.get(), &TessivListElement::networkChanged);
        e->getNetwork();
        QCOMPARE(changed.count(), 0);
        QVERIFY(e->failed());
        QCOMPARE(shown.count(), 1);
        QVERIFY2(shown.last().contains("rejected command 0xFC"), qPrintable(shown.last()));
    }

    void setNetworkWritesAddressesThenHostName()
    {
        FakeLauncher l;
        auto e = open(l);
        QSignalSpy changed(e.get(), &TessivListElement::networkChanged);
        const std::size_t before = l.requests().size();
        const QString longName(70, 'h');
        e->setNetwork(true, {10, 1, 2, 3}, {255, 255, 0, 0}, {10, 1, 0, 254}, longName);
        QCOMPARE(changed.count(), 1);
        const auto all = l.requests();
        std::vector<fake::Request> sent(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
        QCOMPARE(sent.size(), std::size_t{4});
        QCOMPARE(int(sent[0].code), 0x64);
        QCOMPARE(sent[0].payload, Bytes{2});
        QCOMPARE(int(sent[1].code), 0x7C);
        QCOMPARE(sent[1].payload, u32s({1, 0x0A010203, 0xFFFF0000, 0x0A0100FE}));
        QCOMPARE(int(sent[2].code), 0x64);
        QCOMPARE(sent[2].payload, Bytes{2});
        QCOMPARE(int(sent[3].code), 0x7A);
        QCOMPARE(sent[3].payload, text0(std::string(64, 'h')));
        // What the instrument answered is what is shown.
        QCOMPARE(e->dhcp(), false);
        QCOMPARE(e->ip(), (QVariantList{10, 0, 0, 1}));
        QCOMPARE(e->hostname(), QString("host-set"));
    }

    void setNetworkWithBadListsSendsNothing_data()
    {
        QTest::addColumn<QVariantList>("ip");
        QTest::addColumn<QVariantList>("subnet");
        QTest::addColumn<QVariantList>("gateway");
        QTest::newRow("three entries") << QVariantList{10, 0, 0} << QVariantList{255, 0, 0, 0}
                                       << QVariantList{10, 0, 0, 1};
        QTest::newRow("five entries") << QVariantList{10, 0, 0, 1} << QVariantList{255, 0, 0, 0, 0}
                                      << QVariantList{10, 0, 0, 1};
        QTest::newRow("empty gateway") << QVariantList{10, 0, 0, 1} << QVariantList{255, 0, 0, 0} << QVariantList{};
        QTest::newRow("octet over 255") << QVariantList{10, 0, 256, 1} << QVariantList{255, 0, 0, 0}
                                        << QVariantList{10, 0, 0, 1};
    }
    void setNetworkWithBadListsSendsNothing()
    {
        QFETCH(QVariantList, ip);
        QFETCH(QVariantList, subnet);
        QFETCH(QVariantList, gateway);
        Shown shown;
        FakeLauncher l;
        auto e = open(l);
        QSignalSpy changed(e.get(), &TessivListElement::networkChanged);
        const std::size_t before = l.requests().size();
        e->setNetwork(false, ip, subnet, gateway, "name");
        QCOMPARE(shown.messages(), QStringList{"Internal error, Invalid network settings"});
        QVERIFY(e->failed());
        QCOMPARE(changed.count(), 0);
        QTest::qWait(100);
        QCOMPARE(l.requests().size(), before);
    }

    void refusedNetworkWriteMarksTheElement_data()
    {
        QTest::addColumn<int>("code");
        QTest::newRow("selector") << 0x64;
        QTest::newRow("addresses") << 0x7C;
        QTest::newRow("host name") << 0x7A;
    }
    void refusedNetworkWriteMarksTheElement()
    {
        QFETCH(int, code);
        Shown shown;
        FakeLauncher l;
        auto e = open(l);
        l.refuse(static_cast<std::uint8_t>(code));
        QSignalSpy changed(e.get(), &TessivListElement::networkChanged);
        e->setNetwork(false, {10, 0, 0, 1}, {255, 0, 0, 0}, {10, 0, 0, 254}, "h");
        QCOMPARE(changed.count(), 0);
        QVERIFY(e->failed());
        QCOMPARE(shown.count(), 1);
        // nothing after a refused selector
        if (code == 0x64) QCOMPARE(int(l.requests().back().code), 0x64);
    }

    void friendlyNameIsCutAndReadBack()
    {
        FakeLauncher l;
        auto e = open(l);
        QSignalSpy changed(e.get(), &TessivListElement::friendlyNameChanged);
        const std::size_t before = l.requests().size();
        e->setFriendlyName(QString(300, 'n'));
        QVERIFY(changed.wait(10000));
        const auto all = l.requests();
        std::vector<fake::Request> sent(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
        QCOMPARE(sent.size(), std::size_t{3});
        QCOMPARE(int(sent[0].code), 0x64);
        QCOMPARE(sent[0].payload, Bytes{5});
        QCOMPARE(int(sent[1].code), 0x67);
        QCOMPARE(sent[1].payload, text0(std::string(255, 'n')));
        QCOMPARE(int(sent[2].code), 0xE7);
        QVERIFY(!e->failed());
    }

    void failedFriendlyNameIsReadBackAllTheSame()
    {
        Shown shown;
        FakeLauncher l;
        auto e = open(l);
        l.refuse(0x67);
        QSignalSpy changed(e.get(), &TessivListElement::friendlyNameChanged);
        e->setFriendlyName("new");
        QVERIFY(e->failed());
        QCOMPARE(shown.count(), 1);
        QVERIFY(changed.wait(10000));
        QCOMPARE(e->friendlyName(), QString("bench one"));
    }

    void hardwareReset()
    {
        Shown shown;
        FakeLauncher l;
        auto e = open(l);
        e->hardwareReset();
        QCOMPARE(int(l.requests().back().code), 0xFF);
        QVERIFY(l.requests().back().payload.empty());
        QCOMPARE(shown.count(), 0);
        QVERIFY(!e->failed());

        l.refuse(0xFF);
        e->hardwareReset();
        QCOMPARE(shown.count(), 1);
        QVERIFY2(shown.last().startsWith("Failed to perform hardware reset (") && shown.last().endsWith(")"),
                 qPrintable(shown.last()));
        QVERIFY(e->failed());
    }
};

LOADER_TEST_MAIN(MaintenanceTest)
#include "maintenance_test.moc"
