// The loader's instrument list and maintenance against real emulated
// instruments (tessiv-emulator processes on loopback addresses of this
// test's own): found with their identity, settings written and read back
// across a power cycle, restart, and firmware that arrives intact.
#include <QAbstractItemModelTester>
#include <QElapsedTimer>
#include <QFile>
#include <QPointer>
#include <QTemporaryDir>
#include <QUrl>
#include <QtTest>

#include <zlib.h>

#include "host/testkit/launcher_fixture.hpp"
#include "loader/app_window.hpp"
#include "loader/comms_thread.hpp"
#include "loader/plugin_catalogue.hpp"
#include "loader_testkit.hpp"
#ifdef STREAMCASK_PLUGIN
#include "loader/qml/zelloader_resources.hpp"
#endif

using namespace loadertest;

namespace {

constexpr int kFound = 30000; // ms: generous, for a loaded 2-core machine

// The list, searching the given addresses.
struct List {
    struct Search {
        explicit Search(const std::string& addresses) { qputenv("TESSIV_SEARCH", addresses.c_str()); }
    } search; // read when the list starts its search
    CommsThread comms;
    QAbstractItemModelTester tester{&comms.model(), QAbstractItemModelTester::FailureReportingMode::QtTest};

    explicit List(const std::string& addresses) : search(addresses) {}

    // The listed, usable element of an instrument, or null.
    TessivListElement* find(const QString& serial)
    {
        for (TessivListElement* e : comms.model())
            if (e->serial() == serial && !e->failed()) return e;
        return nullptr;
    }
    TessivListElement* wait(const QString& serial)
    {
        TessivListElement* e = nullptr;
        (void)QTest::qWaitFor([&] { return (e = find(serial)) != nullptr; }, kFound);
        return e;
    }
    // The same for one attachment of the instrument (USB or Ethernet).
    TessivListElement* find(const QString& serial, ZelEnums::TransportType connection)
    {
        for (TessivListElement* e : comms.model())
            if (e->serial() == serial && e->connection() == connection && !e->failed()) return e;
        return nullptr;
    }
    TessivListElement* wait(const QString& serial, ZelEnums::TransportType connection)
    {
        TessivListElement* e = nullptr;
        (void)QTest::qWaitFor([&] { return (e = find(serial, connection)) != nullptr; }, kFound);
        return e;
    }
};

// Another PC program holding a USB port until it is destroyed.
class OtherProgram {
public:
    explicit OtherProgram(const std::string& address)
    {
        process_.start(TESSIV_USB_PROBE, {"hold", QString::fromStdString(address)});
        process_.waitForStarted(20000);
        process_.waitForReadyRead(20000);
        said_ = QString::fromUtf8(process_.readLine()).trimmed();
    }
    ~OtherProgram()
    {
        process_.closeWriteChannel(); // lets go of the port
        if (!process_.waitForFinished(10000)) {
            process_.kill();
            process_.waitForFinished(10000);
        }
    }
    const QString& said() const { return said_; }

private:
    QProcess process_;
    QString said_;
};

// Runs `what` and waits for `signal` (counted on this thread, also when it
// is emitted on a worker).
template <typename Signal> bool call(TessivListElement* e, Signal signal, const std::function<void()>& what)
{
    QObject context;
    int n = 0;
    QObject::connect(e, signal, &context, [&] { ++n; });
    what();
    return QTest::qWaitFor([&] { return n > 0; }, 20000);
}

QString independentVersion(std::uint32_t w)
{
    return QString("%1.%2.%3").arg(w >> 24).arg((w >> 16) & 0xFF).arg((w >> 8) & 0xFF);
}

Bytes pattern(std::size_t n)
{
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>((i * 131) ^ (i >> 7));
    return b;
}

std::uint32_t crc(const Bytes& b)
{
    return static_cast<std::uint32_t>(crc32(crc32(0L, Z_NULL, 0), b.data(), static_cast<uInt>(b.size())));
}

std::string launcherFeatures(const std::string& address)
{
    try {
        return TessivInterface(linklib::connect(address)).features().firmware;
    } catch (const std::exception&) {
        return {};
    }
}

} // namespace

class EmulatorTest : public QObject {
    Q_OBJECT

    QTemporaryDir files;

    QString writeFile(const QString& name, const Bytes& bytes)
    {
        const QString path = files.filePath(name);
        QFile f(path);
        if (!f.open(QIODevice::WriteOnly)) qFatal("cannot write %s", qPrintable(path));
        f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<qint64>(bytes.size()));
        return path;
    }

private slots:
    void oneInstrumentAppearsWithItsIdentity()
    {
        Shown shown;
        e2e::StateDir state;
        const std::uint32_t address = e2e::free_address();
        List list(wire::format_ipv4(address));
        QElapsedTimer since;
        since.start();
        e2e::Launcher launcher(state, address);
        TessivListElement* e = list.wait("00001a2b");
        QVERIFY(e);
        qInfo("launcher start to listed row: %lld ms", static_cast<long long>(since.elapsed()));
        QCOMPARE(list.comms.model().rowCount(), 1);
        QCOMPARE(e->friendlyName(), QString("Tessiv30 emulated"));
        QCOMPARE(e->connection(), ZelEnums::Eth);

        QVERIFY(call(e, &TessivListElement::featuresChanged, [&] { e->getFeatures(); }));
        const auto f = TessivInterface(linklib::connect(launcher.address_text())).features();
        QCOMPARE(e->model(), QString("Tessiv30"));
        QCOMPARE(e->fpgaVersion(), independentVersion(f.fpgaVersion));
        QCOMPARE(e->fpgaDate(),
                 QString("%1/%2/%3").arg(f.fpgaDate >> 24).arg((f.fpgaDate >> 16) & 0xFF).arg(f.fpgaDate & 0xFFFF));
        QCOMPARE(
            e->fpgaTime(),
            QString("%1:%2:%3").arg((f.fpgaTime >> 16) & 0xFF).arg((f.fpgaTime >> 8) & 0xFF).arg(f.fpgaTime & 0xFF));
        QCOMPARE(e->fwVersion(), QString("Tessiv30 Launcher V1.0"));
        QVERIFY(e->linuxVersion().endsWith(' '));
        QVERIFY(call(e, &TessivListElement::macAddressChanged, [&] { e->getMacAddress(); }));
        QCOMPARE(e->macAddress(), QString("02:54:56:00:1a:2b"));
        QVERIFY(call(e, &TessivListElement::manufacturingStringChanged, [&] { e->getManufacturingString(); }));
        QVERIFY(!e->manufacturingString().isEmpty());
        e->getNetwork();
        QCOMPARE(e->currentIp(), TessivListElement::octets(address));
        QCOMPARE(e->hostname(), QString("tessiv-001a2b"));
        QCOMPARE(shown.messages(), QStringList{});
    }

    void twoInstrumentsAtOnceAndOneStops()
    {
        e2e::StateDir stateA, stateB;
        const std::uint32_t a = e2e::free_address();
        std::uint32_t b = e2e::free_address();
        while (b == a) b = e2e::free_address();
        List list(wire::format_ipv4(a) + "," + wire::format_ipv4(b));
        e2e::Launcher one(stateA, a, {"--serial", "20A2"});
        std::optional<e2e::Launcher> two(std::in_place, stateB, b, std::vector<std::string>{"--serial", "30A3"});
        QVERIFY(list.wait("000020a2"));
        QVERIFY(list.wait("000030a3"));
        QCOMPARE(list.comms.model().rowCount(), 2);

        QPointer<TessivListElement> gone = list.find("000030a3");
        two.reset(); // ended by its pid
        QTRY_VERIFY_WITH_TIMEOUT(gone.isNull(), kFound);
        QTest::qWait(1000);
        QCOMPARE(list.comms.model().rowCount(), 1);
        QVERIFY(list.find("000020a2"));
    }

    void settingsAreWrittenReadBackAndSurviveAPowerCycle()
    {
        Shown shown;
        e2e::StateDir state;
        const std::uint32_t address = e2e::free_address();
        List list(wire::format_ipv4(address));
        std::optional<e2e::Launcher> launcher(std::in_place, state, address);
        TessivListElement* e = list.wait("00001a2b");
        QVERIFY(e);
        QVERIFY(call(e, &TessivListElement::friendlyNameChanged, [&] { e->setFriendlyName("bench seven"); }));
        QCOMPARE(e->friendlyName(), QString("bench seven"));
        QVERIFY(call(e, &TessivListElement::networkChanged, [&] {
            e->setNetwork(false, {192, 168, 10, 5}, {255, 255, 255, 0}, {192, 168, 10, 1}, "lab-seven");
        }));
        QCOMPARE(e->hostname(), QString("lab-seven"));
        e->getNetwork();
        QCOMPARE(e->dhcp(), false);
        QCOMPARE(e->ip(), (QVariantList{192, 168, 10, 5}));
        QCOMPARE(e->subnet(), (QVariantList{255, 255, 255, 0}));
        QCOMPARE(e->gateway(), (QVariantList{192, 168, 10, 1}));
        QCOMPARE(e->hostname(), QString("lab-seven"));

        // Power off: the row goes; power on: a new row with the settings.
        QPointer<TessivListElement> old = e;
        launcher.reset();
        QTRY_VERIFY_WITH_TIMEOUT(old.isNull(), kFound);
        launcher.emplace(state, address);
        e = list.wait("00001a2b");
        QVERIFY(e);
        QCOMPARE(e->friendlyName(), QString("bench seven"));
        e->getNetwork();
        QCOMPARE(e->ip(), (QVariantList{192, 168, 10, 5}));
        QCOMPARE(e->gateway(), (QVariantList{192, 168, 10, 1}));
        QCOMPARE(e->hostname(), QString("lab-seven"));
        QCOMPARE(shown.messages(), QStringList{});
    }

    // The instrument restarts (for longer than the list keeps a silent
    // Ethernet instrument): its row goes and a new one comes.
    void hardwareResetDropsTheRowAndItComesBack()
    {
        Shown shown;
        e2e::StateDir state;
        const std::uint32_t address = e2e::free_address();
        List list(wire::format_ipv4(address));
        e2e::Launcher launcher(state, address, {"--boot-delay-ms", "4500"});
        QPointer<TessivListElement> e = list.wait("00001a2b");
        QVERIFY(e);
        e->hardwareReset();
        QCOMPARE(shown.messages(), QStringList{});
        QTRY_VERIFY_WITH_TIMEOUT(e.isNull(), kFound);
        QCOMPARE(list.comms.model().rowCount(), 0);
        QVERIFY(list.wait("00001a2b"));
    }

    // Firmware to a Tessiv30: the image is stored by the launcher byte for
    // byte, 0xFD restarts the instrument, and it then reports the image.
    void firmwareArrivesIntactAndIsReportedAfterTheRestart()
    {
        Shown shown;
        e2e::StateDir state;
        const std::uint32_t address = e2e::free_address();
        List list(wire::format_ipv4(address));
        e2e::Launcher launcher(state, address);
        TessivListElement* e = list.wait("00001a2b");
        QVERIFY(e);
        const Bytes image = pattern(10000);
        QVERIFY(call(e, &TessivListElement::flashDone,
                     [&] { e->updateFirmware(QUrl::fromLocalFile(writeFile("new.zelfw", image))); }));
        QCOMPARE(shown.messages(), QStringList{});
        QCOMPARE(e2e::read_file(state.instrument() / "firmware/instrument-firmware.zelfw"), image);

        const QString note = QString(" (firmware 10000 bytes, CRC %1)").arg(crc(image), 8, 16, QChar('0'));
        QTRY_VERIFY_WITH_TIMEOUT(QString::fromStdString(launcherFeatures(launcher.address_text())).endsWith(note),
                                 kFound);
        TessivListElement* after = nullptr;
        QTRY_VERIFY_WITH_TIMEOUT((after = list.find("00001a2b")) != nullptr &&
                                     call(after, &TessivListElement::featuresChanged, [&] { after->getFeatures(); }) &&
                                     after->fwVersion().endsWith(note),
                                 kFound);
        QCOMPARE(after->fwVersion(), "Tessiv30 Launcher V1.0" + note);
    }

    // A boot application goes to a TessivLP only, and is not followed by
    // 0xFD (the instrument restarts by itself).
    void bootApplicationOnATessivLP()
    {
        Shown shown;
        e2e::StateDir state;
        const std::uint32_t address = e2e::free_address();
        List list(wire::format_ipv4(address));
        e2e::Launcher launcher(state, address, {"--model", "TessivLP"});
        TessivListElement* e = list.wait("00001a2b");
        QVERIFY(e);
        QVERIFY(call(e, &TessivListElement::featuresChanged, [&] { e->getFeatures(); }));
        QCOMPARE(e->model(), QString("TessivLP"));
        const Bytes image = pattern(4097);
        QVERIFY(call(e, &TessivListElement::flashDone,
                     [&] { e->updateFirmware(QUrl::fromLocalFile(writeFile("boot.zelapp", image))); }));
        QCOMPARE(shown.messages(), QStringList{});
        QCOMPARE(e2e::read_file(state.instrument() / "firmware/boot-application.zelapp"), image);
        QTest::qWait(1500);
        const Bytes log = e2e::read_file(state.log());
        QVERIFY2(std::string(log.begin(), log.end()).find("restarting") == std::string::npos, "0xFD was sent");
        QVERIFY(list.find("00001a2b") == e);
    }

    // One instrument on USB and Ethernet at once is two rows. With the cable
    // out only the USB row goes, once the list has not heard of it for its
    // 2 s; with the cable back a new USB row comes.
    void usbInstrumentIsListedBesideItsEthernetRowAndExpires()
    {
        Shown shown;
        e2e::StateDir state;
        const std::uint32_t address = e2e::free_address();
        List list(wire::format_ipv4(address));
        e2e::Launcher launcher(state, address, {"--usb"});
        QPointer<TessivListElement> usb = list.wait("00001a2b", ZelEnums::USB);
        QPointer<TessivListElement> eth = list.wait("00001a2b", ZelEnums::Eth);
        QVERIFY(usb && eth);
        QCOMPARE(list.comms.model().rowCount(), 2);
        QCOMPARE(usb->friendlyName(), QString("Tessiv30 emulated"));
        QVERIFY(call(usb, &TessivListElement::featuresChanged, [&] { usb->getFeatures(); }));
        QCOMPARE(usb->fwVersion(), QString("Tessiv30 Launcher V1.0"));
        QCOMPARE(usb->model(), QString("Tessiv30"));
        QVERIFY(call(usb, &TessivListElement::macAddressChanged, [&] { usb->getMacAddress(); }));
        QCOMPARE(usb->macAddress(), QString("02:54:56:00:1a:2b"));

        QElapsedTimer out;
        QVERIFY(::kill(launcher.pid(), SIGUSR1) == 0);
        out.start();
        QTRY_VERIFY_WITH_TIMEOUT(usb.isNull(), kFound);
        qInfo("cable out to USB row gone: %lld ms", static_cast<long long>(out.elapsed()));
        QVERIFY(eth);
        QCOMPARE(list.comms.model().rowCount(), 1);

        QVERIFY(::kill(launcher.pid(), SIGUSR2) == 0);
        QVERIFY(list.wait("00001a2b", ZelEnums::USB));
        QCOMPARE(list.comms.model().rowCount(), 2);
        QCOMPARE(shown.messages(), QStringList{});
    }

    // While another program holds the USB port the loader cannot open it:
    // no row, no message (the Ethernet row is there); once the port is free
    // the USB row comes.
    void usbInstrumentHeldByAnotherProgramIsListedOnceFree()
    {
        Shown shown;
        e2e::StateDir state;
        const std::uint32_t address = e2e::free_address();
        e2e::Launcher launcher(state, address, {"--usb"});
        std::optional<OtherProgram> other(std::in_place, "usb:00001a2b");
        QCOMPARE(other->said(), QString("held"));
        List list(wire::format_ipv4(address));
        QVERIFY(list.wait("00001a2b", ZelEnums::Eth));
        QTest::qWait(2000); // several reports of the held port
        QVERIFY(!list.find("00001a2b", ZelEnums::USB));
        other.reset();
        QVERIFY(list.wait("00001a2b", ZelEnums::USB));
        QCOMPARE(shown.messages(), QStringList{});
    }

    // The real StreamCask plug-in, run from the loader's window on an
    // emulated instrument, over the network or over USB: the device program
    // starts, the plug-in's item is shown, and unloading it sends the
    // instrument back to its launcher. A device program left running (by a
    // loader that crashed, or `streamcask --keep`) is ended first.
    void streamCaskRunsAndUnloads_data()
    {
        QTest::addColumn<ZelEnums::TransportType>("connection");
        QTest::addColumn<bool>("leftRunning");
        QTest::newRow("network") << ZelEnums::Eth << false;
        QTest::newRow("usb") << ZelEnums::USB << false;
        QTest::newRow("network, a program left running") << ZelEnums::Eth << true;
        QTest::newRow("usb, a program left running") << ZelEnums::USB << true;
    }
    void streamCaskRunsAndUnloads()
    {
#ifndef STREAMCASK_PLUGIN
        QSKIP("StreamCask.zelplugin is not built in this tree");
#else
        QFETCH(ZelEnums::TransportType, connection);
        QFETCH(bool, leftRunning);
        // The plug-in's page imports the loader's module ZELQML and icons.
        zelloader_init_resources();
        e2e::StateDir state;
        const std::uint32_t address = e2e::free_address();
        List list(wire::format_ipv4(address));
        e2e::Launcher launcher(state, address,
                               connection == ZelEnums::USB ? std::vector<std::string>{"--usb"}
                                                           : std::vector<std::string>{});
        AppWindow window(QUrl::fromLocalFile(LOADER_TEST_QML "/TestMain.qml"));
        QObject::connect(&window, &AppWindow::appStarting, &list.comms, &CommsThread::stopSearch);
        QObject::connect(&window, &AppWindow::appStopped, &list.comms, &CommsThread::startSearch);
        window.createRootItem();
        window.setGeometry(100, 100, 800, 450);
        window.plugins().append(std::make_unique<PluginListElement>(STREAMCASK_PLUGIN));
        PluginListElement* streamCask = window.plugins().at(0);
        QCOMPARE(streamCask->name(), QString("StreamCask"));
        QCOMPARE(streamCask->version(), QString("1.0"));
        TessivListElement* e = list.wait("00001a2b", connection);
        QVERIFY(e);
        if (leftRunning) {
            QFile zelapp(QStringLiteral(STREAMCASK_ZELAPP));
            QVERIFY(zelapp.open(QIODevice::ReadOnly));
            const QByteArray bytes = zelapp.readAll();
            TessivInterface other(linklib::connect(launcher.address_text()));
            other.uploadApplication(std::span(reinterpret_cast<const std::uint8_t*>(bytes.constData()),
                                              static_cast<std::size_t>(bytes.size())));
            other.runApplication();
            QTRY_VERIFY_WITH_TIMEOUT(
                [&] {
                    try {
                        return TessivInterface(linklib::connect(launcher.address_text())).features().application == 22u;
                    } catch (const std::exception&) {
                        return false;
                    }
                }(),
                kFound);
        }

        // The window's items apart from the popup overlay that the page's
        // dialogs add to it.
        const auto shown = [&] {
            QList<QQuickItem*> items;
            for (QQuickItem* i : window.contentItem()->childItems())
                if (!i->inherits("QQuickOverlay")) items << i;
            return items;
        };
        window.loadApp(streamCask, e);
        QVERIFY2(window.rootItem()->property("errors").toStringList().isEmpty(),
                 qPrintable(window.rootItem()->property("errors").toStringList().join("; ")));
        QCOMPARE(shown().size(), 1);
        QVERIFY(shown().first() != window.rootItem());
        QVERIFY(!list.comms.searching());
        QCOMPARE(TessivInterface(linklib::connect(launcher.address_text())).features().application, 22u);

        window.unloadApp();
        QCOMPARE(shown(), QList<QQuickItem*>{window.rootItem()});
        QVERIFY(list.comms.searching());
        // The plug-in ended its program: the launcher answers again.
        QTRY_VERIFY_WITH_TIMEOUT(
            [&] {
                try {
                    return TessivInterface(linklib::connect(launcher.address_text())).features().application == 0;
                } catch (const std::exception&) {
                    return false;
                }
            }(),
            kFound);
        QVERIFY(list.wait("00001a2b", connection));
        QVERIFY2(window.rootItem()->property("errors").toStringList().isEmpty(),
                 qPrintable(window.rootItem()->property("errors").toStringList().join("; ")));
#endif
    }

    // A copy of the StreamCask plug-in whose resource file is damaged: the
    // device program starts, the resource file is refused before Qt reads
    // it, the loader reports that and shows its own page again, and the
    // instrument is back at its launcher. Then the real plug-in runs.
    void damagedResourceFileIsRefused_data()
    {
        QTest::addColumn<QByteArray>("rcc");
        QTest::newRow("empty entry") << QByteArray();
        // A good header whose tree, payload and names lie past the 64 bytes.
        QByteArray past("qres", 4);
        for (quint32 v : {3u, 0x1000u, 0x2000u, 0x3000u, 0u})
            for (int shift : {24, 16, 8, 0}) past.append(static_cast<char>(v >> shift));
        past.append(64 - past.size(), '\0');
        QTest::newRow("offsets past the entry") << past;
    }
    void damagedResourceFileIsRefused()
    {
#ifndef STREAMCASK_PLUGIN
        QSKIP("StreamCask.zelplugin is not built in this tree");
#else
        QFETCH(QByteArray, rcc);
        zelloader_init_resources();
        // The library part of the real plug-in, then a pack of the real
        // archive and the damaged resource file.
        QFile real(QStringLiteral(STREAMCASK_PLUGIN));
        QVERIFY(real.open(QIODevice::ReadOnly));
        const QByteArray file = real.readAll();
        auto u32 = [&](int at) {
            quint32 v = 0;
            for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<quint8>(file[at + i]);
            return v;
        };
        const quint32 count = u32(file.size() - 8);
        QCOMPARE(u32(file.size() - 4), 0x5EEDBEE5u);
        int start = file.size() - 8 - 64 * int(count);
        for (quint32 i = 0; i < count; ++i) start -= u32(file.size() - 8 - 64 * int(count - i));
        QFile zelapp(QStringLiteral(STREAMCASK_ZELAPP));
        QVERIFY(zelapp.open(QIODevice::ReadOnly));
        const QByteArray archive = zelapp.readAll();
        QByteArray damaged = file.left(start) + archive + rcc;
        auto entry = [&](const QByteArray& name, int size) {
            for (int i = 0; i < 4; ++i) damaged.append(static_cast<char>(quint32(size) >> (8 * i)));
            damaged.append(name + QByteArray(60 - name.size(), '\0'));
        };
        entry("Tessiv30_StreamCask.zelapp", archive.size());
        entry("streamcask.rcc", rcc.size());
        for (quint32 v : {2u, 0x5EEDBEE5u})
            for (int i = 0; i < 4; ++i) damaged.append(static_cast<char>(v >> (8 * i)));
        QTemporaryDir dir;
        const QString path = dir.filePath("StreamCask.zelplugin");
        {
            QFile out(path);
            QVERIFY(out.open(QIODevice::WriteOnly));
            QCOMPARE(out.write(damaged), damaged.size());
        }

        e2e::StateDir state;
        const std::uint32_t address = e2e::free_address();
        List list(wire::format_ipv4(address));
        e2e::Launcher launcher(state, address);
        AppWindow window(QUrl::fromLocalFile(LOADER_TEST_QML "/TestMain.qml"));
        QObject::connect(&window, &AppWindow::appStarting, &list.comms, &CommsThread::stopSearch);
        QObject::connect(&window, &AppWindow::appStopped, &list.comms, &CommsThread::startSearch);
        window.createRootItem();
        loader::buildCatalogue(window.plugins(), {dir.path()});
        QCOMPARE(window.plugins().size(), 1);
        TessivListElement* e = list.wait("00001a2b");
        QVERIFY(e);
        window.loadApp(window.plugins().at(0), e);
        // Reported by the plug-in as it fails, and by the loader.
        const QStringList errors = window.rootItem()->property("errors").toStringList();
        QVERIFY(!errors.isEmpty());
        for (const QString& m : errors) QCOMPARE(m, QString("Cannot register the resource file"));
        QCOMPARE(window.contentItem()->childItems(), QList<QQuickItem*>{window.rootItem()});
        QVERIFY(list.comms.searching());
        QVERIFY(!QFile::exists(":/StreamCask/StreamCask.qml"));
        // The program it had started was ended: the launcher answers again.
        QTRY_VERIFY_WITH_TIMEOUT(
            [&] {
                try {
                    return TessivInterface(linklib::connect(launcher.address_text())).features().application == 0;
                } catch (const std::exception&) {
                    return false;
                }
            }(),
            kFound);
#endif
    }
};

LOADER_TEST_MAIN(EmulatorTest)
#include "emulator_test.moc"
