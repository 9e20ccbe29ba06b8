// The controller against a scripted device program: what it sends for each
// property and invokable, what it does with each data message, how it
// starts, fails and ends.
#include <QAbstractItemModelTester>
#include <QDesktopServices>
#include <QFile>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickItem>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <cmath>
#include <limits>
#include <memory>
#include <zlib.h>

#include "fake_device_program.hpp"
#include "linklib/linklib.hpp"
#include "loader_engine.hpp"
#include "plugin/core/file_pack_loader.hpp"
#include "plugin/core/plot_data.hpp"
#include "plugin/gui/lazy_file_list.hpp"
#include "plugin/gui/qml_registration.hpp"
#include "plugin/gui/streamcask_gui.hpp"
#include "zelqml/handler_application.hpp"

using fakedev::Bytes;
using fakedev::W;
using StreamCask::StreamCaskGUI;

namespace {

// One controller on one scripted device program, in a context of its own
// (as the loader gives it), destroyed with the context.
struct Session {
    // Declared first and so destroyed last: `~Session` deletes the context, and with it the
    // controller, while the scripted device is still there to answer and record what the
    // controller sends on its way out.
    fakedev::DeviceProgram dev;
    StreamCask::FilePackLoader pack{STREAMCASK_PLUGIN};
    LoaderEngine engine;
    // Owned by hand, not as a member object, so that a test can destroy the controller while the
    // device, pack and engine live on. It has to go before `engine`, which the destructor body
    // ensures because it runs before the members are released.
    QQmlContext* context = new QQmlContext(&engine);
    StreamCaskGUI* gui = nullptr;

    // `script` runs before the controller connects, so files, refusals and the FPGA word it sets
    // are already in place for the start-up commands. Lambdas may capture a test's locals by
    // reference, since the call ends inside this constructor.
    explicit Session(const std::function<void(fakedev::DeviceProgram&)>& script = {})
    {
        if (script) script(dev);
        StreamCask::registerQmlTypes();
        gui = new StreamCaskGUI(context, linklib::connect(dev.address()), pack, context);
        // The page's root item is built without a parent, so nobody would delete it here. Giving
        // it to the context ties its life to the same single delete that ends the controller.
        if (gui->rootItem()) gui->rootItem()->setParent(context);
        // The start-up commands are all answered before the first test step.
        QTRY_VERIFY_WITH_TIMEOUT(!dev.requests(0x3C).empty(), 20000);
    }
    // Deleting a null pointer does nothing, so a test that has already destroyed the context must
    // set the member to null and not leave it dangling.
    ~Session() { delete context; }

    // The requests with `code` sent after the first `from` requests.
    std::vector<fake::Request> since(std::size_t from, std::uint8_t code)
    {
        // Works on one copy of the log, so requests that arrive from other threads during the loop
        // don't disturb the indices. A `from` equal to the size gives an empty result.
        auto all = dev.instrument().requests();
        std::vector<fake::Request> out;
        for (std::size_t i = from; i < all.size(); ++i)
            if (all[i].code == code) out.push_back(all[i]);
        return out;
    }
};

// A file that can't be opened reads as an empty array, so the callers' comparison with non-empty
// content then fails and shows the problem.
QByteArray readAll(const QString& path)
{
    QFile f(path);
    f.open(QIODevice::ReadOnly);
    return f.readAll();
}

// Repeatable test bytes from a linear congruential generator: the same seed gives the same bytes,
// so a failure can be reproduced, and different seeds tell two pieces of a stream apart.
Bytes pattern(std::size_t n, std::uint32_t seed)
{
    Bytes b(n);
    std::uint32_t x = seed * 2654435761u + 1;
    for (auto& v : b) {
        x = x * 1103515245u + 12345u;
        // Takes bits 16 to 23 because the low bits of a generator modulo 2^32 repeat quickly: the
        // lowest bit merely alternates. Such short cycles could hide blocks written in the wrong
        // place.
        v = static_cast<std::uint8_t>(x >> 16);
    }
    return b;
}

// One HTTP/1.1 GET on 127.0.0.1: the whole answer, headers and body.
std::string httpGet(std::uint16_t port, const std::string& path)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(0x7F000001);
    std::string out;
    // If the connection fails the answer stays empty, and the caller's check for the status line
    // reports it.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        // `Connection: close` matters: the read loop below has no notion of a content length and
        // ends only when the server closes the connection or an error occurs.
        const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        char buf[4096];
        for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

// Catches what reportException shows the user.
QStringList shown;

} // namespace

// The test functions build their own device, engine and controller, so the state they share is
// just `shown`, emptied before each run, and `opened`. Qt Test runs the private slots as tests;
// helper slots that must not be run as tests therefore stand under `public slots`.
class ControllerTest : public QObject {
    Q_OBJECT

private slots:
    // The string form of connect looks `errorMsg` up at run time, because `qApp` has the type of
    // Qt's own application class, which doesn't declare that signal. The object behind it is the
    // `HandlerApplication` made in `main`.
    void initTestCase() { connect(qApp, SIGNAL(errorMsg(QVariant)), this, SLOT(onError(QVariant))); }
    // Qt Test calls this before each test function and each data row, so `shown` holds messages of
    // the current row alone and can be compared as a whole list.
    void init() { shown.clear(); }

    // The launcher part of the start: features, clock, the archive in
    // 2048-byte chunks after its size and CRC, run, features again; then
    // the controller's own first commands.
    void startsTheDeviceProgramThenSetsUpReports()
    {
        Session s;
        const auto codes = s.dev.codes();
        const Bytes archive = s.pack.readFile("Tessiv30_StreamCask.zelapp");
        // More than 2048 bytes means at least two chunks, without which the check on full-sized
        // chunks below would never run.
        QVERIFY(archive.size() > 2048);
        std::vector<std::uint8_t> launcher(codes.begin(), codes.begin() + 4);
        QCOMPARE(launcher, (std::vector<std::uint8_t>{0xC0, 0x0F, 0x60, 0x61}));
        const auto header = s.dev.requests(0x60).at(0).payload;
        // The header carries the size at offset 0 and the CRC-32 of the whole archive at offset 4,
        // both compared with the archive as read from the pack, independently of the controller.
        QCOMPARE(fakedev::u32_at(header, 0), std::uint32_t(archive.size()));
        QCOMPARE(fakedev::u32_at(header, 4),
                 std::uint32_t(crc32(0, archive.data(), static_cast<uInt>(archive.size()))));
        Bytes sent;
        const auto chunks = s.dev.requests(0x61);
        for (std::size_t i = 0; i < chunks.size(); ++i) {
            // Only the last chunk may be shorter. An archive of 5000 bytes would go as 2048, 2048
            // and 904.
            if (i + 1 < chunks.size()) QCOMPARE(chunks[i].payload.size(), std::size_t(2048));
            sent.insert(sent.end(), chunks[i].payload.begin(), chunks[i].payload.end());
        }
        QVERIFY(sent == archive);
        // Three requests come before the chunks: features, clock and the archive header. With 3
        // chunks `after` is 6, the index of the first request behind the upload.
        const std::size_t after = 3 + chunks.size();
        std::vector<std::uint8_t> rest(codes.begin() + static_cast<std::ptrdiff_t>(after), codes.end());
        // Run, features, disk, listing; the page's calibration lookups and
        // its port switch (which sets the receive port); the report
        // periods and the transmit power.
        QVERIFY(rest.size() >= 8);
        QCOMPARE(rest[0], std::uint8_t(0x63));
        QCOMPARE(rest[1], std::uint8_t(0x66));
        QCOMPARE(rest[2], std::uint8_t(0xC0));
        QCOMPARE(rest[3], std::uint8_t(0x32));
        QCOMPARE(rest[4], std::uint8_t(0x28));
        QCOMPARE(s.dev.requests(0x21).at(0).payload, W().u32(3).b());
        QCOMPARE(s.dev.requests(0x22).at(0).payload, W().u32(2).b());
        // Power and gain travel together as signed hundredths in 32-bit words: -20.00 becomes
        // -2000, sent as 0xFFFFF830, and the gain is 0.
        QCOMPARE(s.dev.requests(0x02).at(0).payload, W().u32(static_cast<std::uint32_t>(-2000)).u32(0).b());
        // The first byte is the port, 1 for Monitor In, and the second the attenuation.
        // `monitorIn_` starts as false, so the 1 shows that the page's port switch had taken
        // effect by the first receive command.
        QCOMPARE(s.dev.requests(0x01).at(0).payload, (Bytes{1, 0}));
        QCOMPARE(s.gui->txPower(), -20.0);
        QVERIFY(s.gui->monitorIn());
        QCOMPARE(s.gui->rootItem()->objectName(), QString("StreamCaskRoot"));
        QCOMPARE(s.gui->diskInfo().block_size, 512u);
        QVERIFY(shown.isEmpty());
    }

    // Clamping, and what each write sends.
    void settingsAreClampedAndSent_data()
    {
        QTest::addColumn<QString>("property");
        QTest::addColumn<QVariant>("value");
        QTest::addColumn<QVariant>("stored");
        QTest::addColumn<int>("code");
        QTest::addColumn<Bytes>("payload");
        QTest::newRow("rxAtten above the range") << "rxAtten" << QVariant(70) << QVariant(63) << 0x01 << Bytes{1, 63};
        // The attenuation is already 0 after the start, yet this row expects one change signal and
        // one command: a write outside the range counts as a change even if clamping leads back to
        // the stored value.
        QTest::newRow("rxAtten below the range") << "rxAtten" << QVariant(-5) << QVariant(0) << 0x01 << Bytes{1, 0};
        QTest::newRow("rxAtten inside") << "rxAtten" << QVariant(17) << QVariant(17) << 0x01 << Bytes{1, 17};
        // 10.0 is clamped to 5.0 and sent as 500 hundredths; the second word repeats the unchanged
        // gain, because one command sets both.
        QTest::newRow("txPower above") << "txPower" << QVariant(10.0) << QVariant(5.0) << 0x02
                                       << W().u32(500).u32(0).b();
        QTest::newRow("txPower below") << "txPower" << QVariant(-100.0) << QVariant(-60.0) << 0x02
                                       << W().u32(static_cast<std::uint32_t>(-6000)).u32(0).b();
        // -20.005 times 100 is -2000.5, cut towards zero to -2000. The property keeps the exact
        // value, so it differs from the -20.0 of the start and a command goes out although its
        // payload is the same as before.
        QTest::newRow("txPower truncated") << "txPower" << QVariant(-20.005) << QVariant(-20.005) << 0x02
                                           << W().u32(static_cast<std::uint32_t>(-2000)).u32(0).b();
        QTest::newRow("digGain above") << "digGain" << QVariant(60.0) << QVariant(50.0) << 0x02
                                       << W().u32(static_cast<std::uint32_t>(-2000)).u32(5000).b();
        // The first word is the start-up power of -20.00, the second the clamped gain: -6.0
        // becomes -600. Changing one setting must not disturb the other.
        QTest::newRow("digGain below")
            << "digGain" << QVariant(-7.5) << QVariant(-6.0) << 0x02
            << W().u32(static_cast<std::uint32_t>(-2000)).u32(static_cast<std::uint32_t>(-600)).b();
        // This is a change only because the page has switched the port to Monitor In during
        // start-up.
        QTest::newRow("monitorIn off") << "monitorIn" << QVariant(false) << QVariant(false) << 0x01 << Bytes{0, 0};
    }
    void settingsAreClampedAndSent()
    {
        QFETCH(QString, property);
        QFETCH(QVariant, value);
        QFETCH(QVariant, stored);
        QFETCH(int, code);
        QFETCH(Bytes, payload);
        Session s;
        // Start-up has already sent receive and transmit commands; counting from here keeps them
        // out of the result.
        const std::size_t before = s.dev.count();
        // Qt's SIGNAL macro puts the digit 2 before the signature. The property name is known only
        // at run time, so the string is put together here: `rxAtten` gives `2rxAttenChanged()`.
        QSignalSpy changed(s.gui, QByteArray("2" + property.toLatin1() + "Changed()").constData());
        // `setProperty` returns false for a name that isn't a declared property, so this also
        // catches a mistyped name in the table, which would otherwise just create a dynamic
        // property.
        QVERIFY(s.gui->setProperty(property.toLatin1().constData(), value));
        QCOMPARE(s.gui->property(property.toLatin1().constData()), stored);
        QCOMPARE(changed.count(), 1);
        const auto sent = s.since(before, static_cast<std::uint8_t>(code));
        QCOMPARE(sent.size(), std::size_t(1));
        QCOMPARE(sent[0].payload, payload);
    }

    // NaN and infinities are refused: the setting stays, nothing is sent.
    void nonFiniteTransmitSettingsAreRefused_data()
    {
        QTest::addColumn<QString>("property");
        QTest::addColumn<double>("value");
        // The row names are temporary strings; Qt Test keeps a copy of the name, so they may go at
        // the end of the statement.
        for (const char* property : {"txPower", "digGain"}) {
            QTest::newRow((std::string(property) + " NaN").c_str())
                << property << std::numeric_limits<double>::quiet_NaN();
            QTest::newRow((std::string(property) + " +inf").c_str())
                << property << std::numeric_limits<double>::infinity();
            QTest::newRow((std::string(property) + " -inf").c_str())
                << property << -std::numeric_limits<double>::infinity();
        }
    }
    void nonFiniteTransmitSettingsAreRefused()
    {
        QFETCH(QString, property);
        QFETCH(double, value);
        Session s;
        const QVariant before = s.gui->property(property.toLatin1().constData());
        const std::size_t sentBefore = s.dev.count();
        QSignalSpy changed(s.gui, QByteArray("2" + property.toLatin1() + "Changed()").constData());
        // True is expected even though the value is refused: the result tells only that the
        // property exists, is writable and the type converts. The refusal shows in the unchanged
        // value, the silent spy and the missing command.
        QVERIFY(s.gui->setProperty(property.toLatin1().constData(), value));
        QCOMPARE(s.gui->property(property.toLatin1().constData()), before);
        QCOMPARE(changed.count(), 0);
        QCOMPARE(s.since(sentBefore, 0x02).size(), std::size_t(0));
    }

    // Writing the value a property already has sends nothing.
    void sameValueTwiceSendsOnce()
    {
        Session s;
        // The values 3.5, 1.0 and 9 lie inside their ranges and differ from the start values -20,
        // 0 and 0, so each first write is a real change and each second one is not. That makes two
        // transmit commands, one for power and one for gain, and one receive command.
        const std::size_t before = s.dev.count();
        s.gui->setProperty("txPower", 3.5);
        s.gui->setProperty("txPower", 3.5);
        s.gui->setProperty("digGain", 1.0);
        s.gui->setProperty("digGain", 1.0);
        s.gui->setProperty("rxAtten", 9);
        s.gui->setProperty("rxAtten", 9);
        QCOMPARE(s.since(before, 0x02).size(), std::size_t(2));
        QCOMPARE(s.since(before, 0x01).size(), std::size_t(1));
    }

    // One GET_FIR per port and attenuation, whichever call needs it first.
    void calibrationIsFetchedOncePerKey()
    {
        Session s; // fetched (Monitor In, 0) at start
        const std::size_t before = s.dev.count();
        s.gui->rxAtten(10);
        s.gui->rxAtten(11);
        s.gui->rxAtten(10);
        QCOMPARE(s.gui->rxOffset(true, 10), 2.0); // (1 * 10 + 10) / 10 from the fake's table
        const QVariantList taps = s.gui->rxFir(true, 11);
        s.gui->setMonitorIn(false);
        s.gui->rxOffset(false, 10);
        s.gui->rxOffset(true, 0);
        const auto fetched = s.since(before, 0x3C);
        // Of the calls above, attenuation 10 and 11 on Monitor In cost one fetch each and the
        // return to 10 none. Switching the port, or the `rxOffset(false, 10)` after it, adds the
        // third. `rxOffset(true, 0)` finds what start-up fetched.
        QCOMPARE(fetched.size(), std::size_t(3));
        QCOMPARE(fetched[0].payload, (Bytes{1, 10}));
        QCOMPARE(fetched[1].payload, (Bytes{1, 11}));
        QCOMPARE(fetched[2].payload, (Bytes{0, 10}));

        // rxFir: 39 taps, symmetric; the fake's centre word 2^16 is 0.5,
        // times 10^(P/20) x sqrt(0.1) / 2048.
        QCOMPARE(taps.size(), 39);
        const float p = 2.1f; // (1 * 10 + 11) / 10
        // With P = 2.1 this is 0.5 x 1.2735 x 0.3162 / 2048, about 9.83e-5. The result is narrowed
        // to float before the comparison, since QCOMPARE on doubles allows only a tiny relative
        // difference and a value kept in double precision would not match a float tap.
        const float centre = static_cast<float>(0.5 * std::pow(10.0, p / 20.0) * std::sqrt(0.1) / 2048.0);
        QCOMPARE(taps[19].toDouble(), double(centre));
        // Pairs the taps around index 19, from 18 and 20 out to 0 and 38, which together with the
        // centre covers all 39.
        for (int k = 1; k < 20; ++k) QCOMPARE(taps[19 - k], taps[19 + k]);
    }

    void identityFromTheFeaturesReply_data()
    {
        QTest::addColumn<std::uint32_t>("word");
        QTest::addColumn<QString>("fpga");
        // The top three bytes, highest first, are the version: 0x01, 0x02 and 0x03 give 1.2.3. The
        // second row sets the low byte to 0xFF to show that it doesn't appear.
        QTest::newRow("1.2.3") << std::uint32_t(0x01020300) << "1.2.3";
        QTest::newRow("low byte ignored") << std::uint32_t(0xFF0A00FF) << "255.10.0";
    }
    void identityFromTheFeaturesReply()
    {
        QFETCH(std::uint32_t, word);
        QFETCH(QString, fpga);
        Session s([&](fakedev::DeviceProgram& d) { d.fpgaWord = word; });
        QCOMPARE(s.gui->fpga(), fpga);
        QCOMPARE(s.gui->firmware(), QString("Tessiv30 emulated by a test"));
        const std::size_t before = s.dev.count();
        s.gui->firmware();
        s.gui->fpga();
        QCOMPARE(s.since(before, 0xC0).size(), std::size_t(2)); // every read asks the instrument
    }

    // Progress, end notices and gain changes arrive on the data channel and
    // reach the properties on the GUI thread.
    void statusMessagesDriveTheProperties()
    {
        Session s;
        QTRY_VERIFY_WITH_TIMEOUT(s.dev.dataConnected(), 20000);
        // Sets a value that none of the messages would produce, so that an untouched property can
        // be told from one rewritten with 0.
        s.gui->playProgress(0.5);
        // Recording 25 of 100, nothing playing: playProgress stays.
        s.dev.send(0xC1, W().u64(0).u64(25).u64(100).u64(0).u64(0).b());
        QTRY_COMPARE_WITH_TIMEOUT(s.gui->recordProgress(), 0.25, 20000);
        QCOMPARE(s.gui->playProgress(), 0.5);
        // Now the recording total is 0 and the playback is 50 of 200. A total of 0 means that
        // there is nothing to report for that half, so `recordProgress` must keep its 0.25 and no
        // division by zero takes place.
        s.dev.send(0xC1, W().u64(0).u64(0).u64(0).u64(50).u64(200).b());
        QTRY_COMPARE_WITH_TIMEOUT(s.gui->playProgress(), 0.25, 20000);
        QCOMPARE(s.gui->recordProgress(), 0.25);

        s.gui->playFile(QmlInt64(100), 10, 20);
        QVERIFY(s.gui->playActive());
        // The progress stood at 0.25 from the message above; a new playback starts again from 0.
        QCOMPARE(s.gui->playProgress(), 0.0);
        const auto play = s.dev.requests(0x04).at(0).payload;
        // The command takes a start and a length, not an end: samples 10 to 20 go out as start 10,
        // length 10.
        QCOMPARE(play, W().u64(100).u64(10).u64(10).b());
        s.dev.send(0xA1, {});
        QTRY_VERIFY_WITH_TIMEOUT(!s.gui->playActive(), 20000);

        s.gui->playForever(QmlInt64(101));
        // Endless playback is the same command from sample 0 with a length of all ones, the
        // largest 64-bit value.
        QCOMPARE(s.dev.requests(0x04).at(1).payload, W().u64(101).u64(0).u64(~std::uint64_t{0}).b());

        s.gui->recordFile(QmlInt64(7));
        QVERIFY(s.gui->recordActive());
        QCOMPARE(s.dev.requests(0x03).at(0).payload, W().u64(7).b());
        s.dev.send(0xA2, {});
        QTRY_VERIFY_WITH_TIMEOUT(!s.gui->recordActive(), 20000);

        const std::size_t before = s.dev.count();
        s.dev.send(0xC3, Bytes{20});
        QTRY_COMPARE_WITH_TIMEOUT(s.gui->rxAtten(), 20, 20000);
        QTRY_VERIFY_WITH_TIMEOUT(!s.since(before, 0x01).empty(), 20000);
        QCOMPARE(s.since(before, 0x01).at(0).payload, (Bytes{1, 20})); // the new attenuation is sent back
    }

    // The plots start with their axes; a samples message becomes the ADC
    // trace and a spectrum of 128 bins on a pool thread.
    void samplesMessageUpdatesBothPlots()
    {
        Session s;
        // 256 is `Qt::UserRole`, the number of the model's first own role, here the plot object
        // itself. The pointer is read once and used for the whole test.
        auto* spectrum =
            s.gui->spectrumModel()->data(s.gui->spectrumModel()->index(0, 0), 256).value<StreamCask::PlotData*>();
        auto* samples =
            s.gui->samplesModel()->data(s.gui->samplesModel()->index(0, 0), 256).value<StreamCask::PlotData*>();
        QVERIFY(spectrum && samples);
        {
            // A pool thread writes the plots, so the vectors are read under the plot's mutex. The
            // braces release it before the wait further down; holding it there would block the
            // very task that the test waits for.
            std::lock_guard lock(spectrum->mutex());
            QCOMPARE(spectrum->x().size(), std::size_t(128));
            QCOMPARE(spectrum->x()[0], 2.39e9f);
            // 128 bins of 781250 Hz cover 100 MHz, so bin 64 lies at 2.44 GHz. The expected value
            // is narrowed to float because floats of this size are 256 apart and the double would
            // not compare equal.
            QCOMPARE(spectrum->x()[127], static_cast<float>(2.39e9 + 127 * 781250.0));
            QCOMPARE(spectrum->y(), std::vector<float>(128, 0.0f));
        }
        {
            std::lock_guard lock(samples->mutex());
            QCOMPARE(samples->x().size(), std::size_t(1024));
            QCOMPARE(samples->x()[1023], 1023.0f);
            // The two plots start differently: the spectrum with a flat line of zeros, the samples
            // with an axis but no values until the first message.
            QVERIFY(samples->y().empty());
        }
        QTRY_VERIFY_WITH_TIMEOUT(s.dev.dataConnected(), 20000);
        // The spy is set up before the message is sent, otherwise an update that came quickly
        // could be missed.
        QSignalSpy updated(samples, &StreamCask::PlotData::update);
        Bytes packed;
        // Packs two 12-bit samples into three bytes, low byte first. For k = 10 the pair is 10 and
        // -11, that is 0x00A and 0xFF5, together 0xFF500A, sent as 0A 50 FF. The 1024 samples make
        // 1536 bytes.
        for (int k = 0; k < 1024; k += 2) {
            const std::uint32_t a = static_cast<std::uint32_t>(k) & 0xFFF,
                                b = static_cast<std::uint32_t>(-k - 1) & 0xFFF;
            const std::uint32_t v = a | b << 12;
            packed.insert(packed.end(), {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
                                         static_cast<std::uint8_t>(v >> 16)});
        }
        s.dev.send(0xC2, packed);
        QTRY_VERIFY_WITH_TIMEOUT(!updated.isEmpty(), 20000);
        std::lock_guard lock(samples->mutex());
        QCOMPARE(samples->y().size(), std::size_t(1024));
        QCOMPARE(samples->y()[10], 10.0f);
        // The odd samples are negative, so this fails if the 12 bits are unpacked without
        // extending the sign: 0xFF5 would then read as 4085.
        QCOMPARE(samples->y()[11], -11.0f);
        std::lock_guard lock2(spectrum->mutex());
        QCOMPARE(spectrum->y().size(), std::size_t(128));
        QVERIFY(spectrum->y()[5] > -379.0f);
    }

    // Malformed messages are dropped where they arrive; the data callback
    // goes on working.
    void malformedMessagesAreDropped()
    {
        Session s;
        QTRY_VERIFY_WITH_TIMEOUT(s.dev.dataConnected(), 20000);
        s.dev.send(0xC1, W().u32(1).b()); // progress without its five values
        s.dev.send(0xC3, {});             // gain change without the attenuation
        s.dev.send(0x77, W().u32(1).b()); // unknown: ignored
        s.dev.send(0xC2, Bytes(100, 1));  // samples of another length: ignored
        // A good message sent last serves as the marker: when its 1 of 4 shows up as 0.25, the
        // callback has survived the bad ones before it, and the counters can be read.
        s.dev.send(0xC1, W().u64(0).u64(1).u64(4).u64(0).u64(0).b());
        QTRY_COMPARE_WITH_TIMEOUT(s.gui->recordProgress(), 0.25, 20000);
        // Only the two messages that are too short for their code count as dropped. The unknown
        // code and the sample block of another length are passed over without being counted.
        QCOMPARE(s.gui->droppedMessages(), std::uint64_t(2));
        QCOMPARE(s.gui->rxAtten(), 0);
    }

    // 1,000,000 samples at 1.5 bytes in groups of 3 blocks of 512 bytes.
    void createFileAsksForWholeGroupsOfThreeBlocks_data()
    {
        QTest::addColumn<double>("samples");
        QTest::addColumn<std::uint64_t>("blocks");
        // 1,000,000 samples take 1,500,000 bytes. A group of three blocks holds 1536 bytes or 1024
        // samples, which gives 976.6 groups, rounded up to 977, and 977 x 3 = 2931 blocks.
        QTest::newRow("a million") << 1e6 << std::uint64_t(2931);
        QTest::newRow("one group exactly") << 1024.0 << std::uint64_t(3);
        // 1026 samples need 1539 bytes, three more than one group holds, so a whole second group
        // is added.
        QTest::newRow("one more sample") << 1026.0 << std::uint64_t(6);
        QTest::newRow("one sample") << 1.0 << std::uint64_t(3);
        QTest::newRow("an odd count") << 3.0 << std::uint64_t(3);
    }
    void createFileAsksForWholeGroupsOfThreeBlocks()
    {
        QFETCH(double, samples);
        QFETCH(std::uint64_t, blocks);
        Session s;
        // The tester watches the model's signals from here on and fails the test if the reload
        // after creating a file breaks the rules of Qt's item models.
        QAbstractItemModelTester tester(s.gui->fileListModel(), QAbstractItemModelTester::FailureReportingMode::QtTest);
        const int rows = s.gui->fileListModel()->rowCount();
        s.gui->createFile(samples, QString::fromUtf8("Aufnahme \xC3\xBC"));
        const auto req = s.dev.requests(0x29).at(0).payload;
        // The fixed part is 32 bytes: three 64-bit words, one 32-bit word, one 16-bit word and two
        // single bytes. The name follows as UTF-8 without a length or terminator, so the umlaut
        // counts as two bytes.
        Bytes want = W().u64(blocks).u64(0).u64(2440000000ull).u32(200000000).u16(2).u8(0).u8(0).b();
        want.insert(want.end(), {'A', 'u', 'f', 'n', 'a', 'h', 'm', 'e', ' ', 0xC3, 0xBC});
        QCOMPARE(req, want);
        QCOMPARE(s.gui->fileListModel()->rowCount(), rows + 1); // the list was reloaded
    }

    // No recording of no samples (it would be a 0-block file that Record
    // still offers): refused in the system's words, nothing sent.
    void createFileRefusesNoLength_data()
    {
        QTest::addColumn<double>("samples");
        QTest::newRow("none") << 0.0;
        QTest::newRow("negative") << -5.0;
        QTest::newRow("below one") << 0.4;
        // NaN makes every ordered comparison false, so a guard written as "less than one" would
        // let it through; this row keeps the condition the right way round.
        QTest::newRow("not a number") << std::nan("");
    }
    void createFileRefusesNoLength()
    {
        QFETCH(double, samples);
        Session s;
        s.gui->createFile(samples, "empty");
        QVERIFY(s.dev.requests(0x29).empty());
        QCOMPARE(shown, QStringList{"A new recording needs a length of at least one sample"});
    }

    // The free space follows creating and deleting files.
    void diskInfoFollowsCreateAndDelete()
    {
        Session s;
        const double free = s.gui->diskInfo().getFreeBlocks();
        QSignalSpy changed(s.gui, &StreamCaskGUI::diskInfoChanged);
        s.gui->createFile(1e6, "a");
        // Read without waiting: the disk's space must have been fetched again by the time
        // `createFile` returns. A million samples take 2931 blocks, as in the table for
        // `createFile`.
        QCOMPARE(s.gui->diskInfo().getFreeBlocks(), free - 2931);
        QCOMPARE(changed.size(), 1);
        auto* model = s.gui->fileListModel();
        // Takes the id from the model, as the page does. The free space returning to its first
        // value shows that row 0 was the file just created.
        s.gui->deleteFile(model->data(model->index(0, 0), 256).value<QmlInt64>());
        QCOMPARE(s.gui->diskInfo().getFreeBlocks(), free);
        QCOMPARE(changed.size(), 2);
        QVERIFY(shown.isEmpty());
    }

    // A name is looked up in the whole listing, whether or not its row has
    // been shown: each file of that name, by id.
    void filesNamedListsEveryFileOfTheName()
    {
        // The fake instrument names every file "file".
        Session s([](fakedev::DeviceProgram& dev) {
            dev.addFile(7, 10);
            dev.addFile(0x100000003ull, 10);
            dev.addFile(9, 10);
        });
        // The ids are ordered as numbers: sorted as text, 4294967299 would come before 7. That id
        // is 2^32 + 3, so cutting it to 32 bits would show up as 3.
        QCOMPARE(s.gui->filesNamed("file"), (QStringList{"7", "9", "4294967299"}));
        // The name has to match completely; neither a beginning of it nor an empty name finds
        // anything.
        QCOMPARE(s.gui->filesNamed("fil"), QStringList{});
        QCOMPARE(s.gui->filesNamed(""), QStringList{});
        QVERIFY(shown.isEmpty());
    }

    // Rows ask for their record when first shown, once, and show it when
    // it arrives; refresh(fd) asks again.
    void fileListAsksLazilyAndOnce()
    {
        Session s([](fakedev::DeviceProgram& d) {
            d.addFile(5, 30);
            d.addFile(9, 60);
        });
        auto* model = s.gui->fileListModel();
        QAbstractItemModelTester tester(model, QAbstractItemModelTester::FailureReportingMode::QtTest);
        QCOMPARE(model->rowCount(), 2);
        QCOMPARE(model->roleNames().value(256), QByteArray("fd"));
        QCOMPARE(model->roleNames().value(257), QByteArray("file"));
        QCOMPARE(model->data(model->index(1, 0), 256).value<QmlInt64>(), QmlInt64(9));
        const std::size_t before = s.dev.requests(0x33).size();
        QSignalSpy changed(model, &QAbstractItemModel::dataChanged);
        // Two reads in a row, the second most likely while the answer is still on its way. The
        // polling below reads the row again and again, and still just one request may be added.
        model->data(model->index(1, 0), 257);
        model->data(model->index(1, 0), 257);
        QTRY_COMPARE_WITH_TIMEOUT(model->data(model->index(1, 0), 257).value<StreamCask::file>().blocks,
                                  std::uint64_t(60), 20000);
        QCOMPARE(s.dev.requests(0x33).size(), before + 1);
        QVERIFY(!changed.isEmpty());
        // The third argument of `dataChanged` lists the roles concerned. Only the record (257) may
        // be named, because the id (256) was known from the listing and has not changed.
        QCOMPARE(changed.last()[2].value<QVector<int>>(), QVector<int>{257});
        // Row 2 lies behind the last one and role 258 doesn't exist; both must give an invalid
        // variant.
        QVERIFY(!model->data(model->index(2, 0), 257).isValid());
        QVERIFY(!model->data(model->index(0, 0), 258).isValid());

        s.gui->renameFile(QmlInt64(9), "renamed");
        QCOMPARE(s.dev.requests(0x2B).at(0).payload, W().u64(9).str("renamed").b());
        // After the rename the stored record is out of date, so this read has to send a request
        // again, which brings the count to `before + 2`.
        model->data(model->index(1, 0), 257);
        QTRY_COMPARE_WITH_TIMEOUT(s.dev.requests(0x33).size(), before + 2, 20000);

        s.gui->deleteFile(QmlInt64(5));
        QCOMPARE(s.dev.requests(0x2A).at(0).payload, W().u64(5).b());
    }

    // A raw download through the data channel; file data that arrives
    // while no download runs is dropped, not written into the next one.
    void downloadTakesOnlyItsOwnStream()
    {
        Session s([](fakedev::DeviceProgram& d) { d.addFile(42, 16); });
        QTRY_VERIFY_WITH_TIMEOUT(s.dev.dataConnected(), 20000);
        s.dev.send(0x10, Bytes(512, 0xEE)); // stale: no transfer active
        s.dev.send(0x11, Bytes(512, 0xEE));
        // Stale data leaves no trace to wait for, so a fixed pause gives the callback time to deal
        // with it before the download starts. The second stale message has the code that closes a
        // stream, so a leftover end would be noticed as well.
        QTest::qWait(200);

        QTemporaryDir dir;
        const QString out = dir.filePath("raw.bin");
        StreamCask::metadata meta;
        meta.format = StreamCaskInterfaceEnums::REAL_16;
        // Samples [256, 1280) of 16 bits: bytes 512...2559, blocks 1...4.
        s.gui->downloadFileAsync(QmlInt64(42), QUrl::fromLocalFile(out), meta, 256, 1280, StreamCaskEnums::RAW);
        QVERIFY(s.gui->transferActive());
        QTRY_COMPARE_WITH_TIMEOUT(s.dev.requests(0x37).size(), std::size_t(1), 20000);
        QCOMPARE(s.dev.requests(0x37)[0].payload, W().u64(42).u64(1).u32(4).b());
        QVERIFY2(s.dev.requests(0x34).empty(), "a range starting on a block boundary reads no head block");
        // Two different seeds, so that pieces written in the wrong order or twice would not
        // compare equal. Together they are the 2048 bytes of the four blocks requested.
        const Bytes a = pattern(1024, 1), b = pattern(1024, 2);
        s.dev.send(0x10, a);
        s.dev.send(0x11, b);
        QTRY_VERIFY_WITH_TIMEOUT(!s.gui->transferActive(), 20000);
        Bytes want = a;
        want.insert(want.end(), b.begin(), b.end());
        const QByteArray got = readAll(out);
        QCOMPARE(Bytes(got.begin(), got.end()), want);
        const auto happy = s.dev.requests(0x39);
        // Only the first and the last report are fixed: the host says it is ready before the
        // stream and must not leave the instrument held back after it. What lies between depends
        // on how fast the worker writes.
        QVERIFY(happy.size() >= 2);
        QCOMPARE(happy.front().payload, Bytes{1});
        QCOMPARE(happy.back().payload, Bytes{1});
        QVERIFY(shown.isEmpty());
    }

    // An unaligned start reads its head block with FILE_READ first; a
    // range inside that block ends the transfer there.
    void downloadInsideTheHeadBlockEndsAtOnce()
    {
        // No wait for the data channel here: the head block comes as the answer to a command, and
        // no stream is started.
        Session s([](fakedev::DeviceProgram& d) { d.addFile(42, 16); });
        QTemporaryDir dir;
        const QString out = dir.filePath("head.bin");
        StreamCask::metadata meta;
        meta.format = StreamCaskInterfaceEnums::REAL_16;
        // Bytes 600...799: inside block 1, from offset 88.
        s.gui->downloadFileAsync(QmlInt64(42), QUrl::fromLocalFile(out), meta, 300, 400, StreamCaskEnums::RAW);
        QTRY_VERIFY_WITH_TIMEOUT(!s.gui->transferActive(), 20000);
        QCOMPARE(s.dev.requests(0x34).at(0).payload, W().u64(42).u64(1).u32(1).b());
        QVERIFY(s.dev.requests(0x37).empty());
        const Bytes block = fakedev::DeviceProgram::blockContent(42, 1);
        const QByteArray got = readAll(out);
        // Samples 300 to 400 are bytes 600 to 800 of the file. Block 1 starts at byte 512, so the
        // range within it is 88 to 288, 200 bytes in all.
        QCOMPARE(Bytes(got.begin(), got.end()), Bytes(block.begin() + 88, block.begin() + 288));
        QVERIFY(shown.isEmpty());
    }

    // 12-bit indices are rounded down to even: samples [1, 5) are bytes 0...5.
    void twelveBitRangesStartAndEndOnEvenSamples()
    {
        Session s([](fakedev::DeviceProgram& d) { d.addFile(42, 16); });
        QTRY_VERIFY_WITH_TIMEOUT(s.dev.dataConnected(), 20000);
        QTemporaryDir dir;
        const QString out = dir.filePath("even.bin");
        StreamCask::metadata meta;
        meta.format = StreamCaskInterfaceEnums::REAL_12;
        s.gui->downloadFileAsync(QmlInt64(42), QUrl::fromLocalFile(out), meta, 1, 5, StreamCaskEnums::RAW);
        QTRY_COMPARE_WITH_TIMEOUT(s.dev.requests(0x37).size(), std::size_t(1), 20000);
        // Rounding both ends down gives samples [0, 4), which is 4 x 1.5 = 6 bytes, all in block
        // 0. The instrument sends whole blocks, so 506 of the 512 bytes received must be left out
        // of the file.
        QCOMPARE(s.dev.requests(0x37)[0].payload, W().u64(42).u64(0).u32(1).b());
        const Bytes block = pattern(512, 5);
        s.dev.send(0x11, block);
        QTRY_VERIFY_WITH_TIMEOUT(!s.gui->transferActive(), 20000);
        const QByteArray got = readAll(out);
        QCOMPARE(Bytes(got.begin(), got.end()), Bytes(block.begin(), block.begin() + 6));
    }

    void downloadToAnUnwritablePlaceFails()
    {
        Session s([](fakedev::DeviceProgram& d) { d.addFile(42, 16); });
        StreamCask::metadata meta;
        s.gui->downloadFileAsync(QmlInt64(42), QUrl::fromLocalFile("/nonexistent-dir/x.bin"), meta, 0, 100,
                                 StreamCaskEnums::RAW);
        // Checked without waiting: the file is opened before `downloadFileAsync` returns, so a bad
        // path is reported at once and the instrument is never asked for data.
        QVERIFY(!s.gui->transferActive());
        QCOMPARE(shown, QStringList{"Cannot open file /nonexistent-dir/x.bin: No such file or directory"});
        QVERIFY(s.dev.requests(0x37).empty());
    }

    // Cancel: the flag, a happy host, FILE_READ_ASYNC_CANCEL; the worker
    // then drains the stream until the instrument ends it.
    void cancelledDownloadDrainsUntilTheStreamEnds()
    {
        Session s([](fakedev::DeviceProgram& d) { d.addFile(42, 1000); });
        QTRY_VERIFY_WITH_TIMEOUT(s.dev.dataConnected(), 20000);
        QTemporaryDir dir;
        const QString out = dir.filePath("cancel.bin");
        StreamCask::metadata meta;
        meta.format = StreamCaskInterfaceEnums::REAL_16;
        s.gui->downloadFileAsync(QmlInt64(42), QUrl::fromLocalFile(out), meta, 0, 256000, StreamCaskEnums::RAW);
        QTRY_COMPARE_WITH_TIMEOUT(s.dev.requests(0x37).size(), std::size_t(1), 20000);
        s.dev.send(0x10, pattern(512, 3));
        // 256000 samples of 16 bits are 512000 bytes, so one block moves the progress to 0.001.
        // Waiting for it makes sure that the cancel meets a worker that has already begun to
        // write.
        QTRY_COMPARE_WITH_TIMEOUT(s.gui->transferProgress(), 512.0 / 512000.0, 20000);
        s.gui->cancelTransfer();
        QCOMPARE(s.dev.requests(0x38).size(), std::size_t(1));
        s.dev.send(0x10, pattern(512, 4)); // still in flight: not written
        QTest::qWait(100);
        // Ending earlier would let late blocks of this stream run into the next download, so the
        // transfer stays active until the instrument's own end message.
        QVERIFY2(s.gui->transferActive(), "waits for the instrument to end the stream");
        s.dev.send(0x12, {});
        QTRY_VERIFY_WITH_TIMEOUT(!s.gui->transferActive(), 20000);
        // Nothing under the chosen name, nor a partial file left behind.
        QVERIFY(!QFileInfo::exists(out));
        // Hidden files are listed too, since a temporary file might have a hidden name.
        QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList{});
        QVERIFY(shown.isEmpty());
    }

    // A download replaces an older file of the chosen name only once it is
    // complete; while it runs the bytes are in a temporary file beside it.
    void aDownloadTakesItsNameWhenComplete()
    {
        Session s([](fakedev::DeviceProgram& d) { d.addFile(42, 1000); });
        QTRY_VERIFY_WITH_TIMEOUT(s.dev.dataConnected(), 20000);
        QTemporaryDir dir;
        const QString out = dir.filePath("older.bin");
        {
            QFile older(out);
            QVERIFY(older.open(QIODevice::WriteOnly));
            older.write("older file");
        }
        StreamCask::metadata meta;
        meta.format = StreamCaskInterfaceEnums::REAL_16;
        s.gui->downloadFileAsync(QmlInt64(42), QUrl::fromLocalFile(out), meta, 0, 512, StreamCaskEnums::RAW);
        QTRY_COMPARE_WITH_TIMEOUT(s.dev.requests(0x37).size(), std::size_t(1), 20000);
        QCOMPARE(readAll(out), QByteArray("older file"));                           // untouched while it runs
        // The older file and the temporary one. Both are in the same directory, where a finished
        // file can take over the name by a rename.
        QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden).size(), 2); // and a temporary file
        const Bytes a = pattern(1024, 5);
        s.dev.send(0x11, a);
        QTRY_VERIFY_WITH_TIMEOUT(!s.gui->transferActive(), 20000);
        const QByteArray got = readAll(out);
        QCOMPARE(Bytes(got.begin(), got.end()), a);
        QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList{"older.bin"});
        QVERIFY(shown.isEmpty());
    }

    // An upload: the file created with the sample count of its format, the
    // bytes in chunks of whole blocks under 65 500 bytes, the last block
    // padded with zeros, the name given once the last block is confirmed.
    void uploadSendsWholeBlockChunks()
    {
        Session s;
        QTemporaryDir dir;
        const QString in = dir.filePath("up.bin");
        // 200004 is a multiple of 4, so it holds whole complex samples, but not of 512: 390 blocks
        // hold 199680 bytes and the remaining 324 go into a padded last block.
        const Bytes data = pattern(200004, 9);
        {
            QFile f(in);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(reinterpret_cast<const char*>(data.data()), static_cast<qint64>(data.size()));
        }
        s.gui->uploadFile(QUrl::fromLocalFile(in), "up", StreamCaskInterfaceEnums::CPLX_16);
        QVERIFY(s.gui->transferActive());
        QTRY_VERIFY_WITH_TIMEOUT(!s.gui->transferActive(), 20000);
        QVERIFY(shown.isEmpty());
        const auto create = s.dev.requests(0x29).at(0).payload;
        QCOMPARE(fakedev::u64_at(create, 0), std::uint64_t(391));   // ceil(200004 / 512)
        QCOMPARE(fakedev::u64_at(create, 8), std::uint64_t(50001)); // 200004 / 4
        QCOMPARE(fakedev::u32_at(create, 24), std::uint32_t(200000000));
        QCOMPARE(create[28], std::uint8_t(5));
        const auto writes = s.dev.requests(0x35);
        // 127 blocks are the most that fit below 65500 bytes, 65024 in all. Three such chunks
        // carry 381 blocks and the fourth the last 10.
        QCOMPARE(writes.size(), std::size_t(4));
        Bytes stored;
        std::uint64_t block = 0;
        for (const auto& w : writes) {
            // Each write names its first block at offset 8, followed by the data from offset 16.
            // Comparing it with the blocks counted so far proves that the chunks follow one
            // another without gaps or overlaps.
            QCOMPARE(fakedev::u64_at(w.payload, 8), block);
            const std::size_t n = w.payload.size() - 16;
            QVERIFY(n % 512 == 0 && n <= 65500);
            if (&w != &writes.back()) QCOMPARE(n, std::size_t(65024));
            block += n / 512;
            stored.insert(stored.end(), w.payload.begin() + 16, w.payload.end());
        }
        QCOMPARE(block, std::uint64_t(391));
        Bytes want = data;
        // 391 blocks are 200192 bytes, so 188 zeros follow the data.
        want.resize(391 * 512, 0);
        QVERIFY(stored == want);
        QCOMPARE(s.gui->transferProgress(), 1.0);
        // Created as up.partial; named up once the last block read back as
        // written.
        QCOMPARE(std::string(create.begin() + 32, create.end()), std::string("up.partial"));
        const auto renames = s.dev.requests(0x2B);
        QCOMPARE(renames.size(), std::size_t(1));
        QCOMPARE(std::string(renames[0].payload.begin() + 8, renames[0].payload.end()), std::string("up"));
        const auto codes = s.dev.codes();
        const auto rename = std::find(codes.begin(), codes.end(), std::uint8_t(0x2B));
        // The request just before the rename must be a block read, which ties the final name to
        // the check of the last block. The first condition keeps the iterator from stepping back
        // before the beginning.
        QVERIFY(rename != codes.begin() && *(rename - 1) == 0x34);
    }

    // A write the instrument refuses ends the upload with the error shown,
    // without waiting for a cancel.
    void refusedWriteEndsTheUpload()
    {
        Session s([](fakedev::DeviceProgram& d) { d.refuse(0x35); });
        QTemporaryDir dir;
        const QString in = dir.filePath("up.bin");
        {
            QFile f(in);
            QVERIFY(f.open(QIODevice::WriteOnly));
            // 300000 bytes would take five chunks, so there is more to send when the first write
            // is refused.
            f.write(QByteArray(300000, 'x'));
        }
        s.gui->uploadFile(QUrl::fromLocalFile(in), "up", StreamCaskInterfaceEnums::REAL_16);
        QTRY_VERIFY_WITH_TIMEOUT(!s.gui->transferActive(), 20000);
        QCOMPARE(shown.size(), 1);
        QVERIFY2(shown[0].startsWith("Upload failed: ") && shown[0].contains("0x35"), qPrintable(shown[0]));
    }

    // The bytes go unchanged: a file that is not a whole number of samples
    // of its format is refused with its size and the multiple, nothing
    // created.
    void uploadOfPartSamplesIsRefused_data()
    {
        QTest::addColumn<int>("size");
        QTest::addColumn<int>("format");
        QTest::addColumn<QString>("message");
        QTest::newRow("16-bit, odd") << 1001 << int(StreamCaskInterfaceEnums::REAL_16)
                                     << "up.bin holds 1001 bytes, not a whole number of samples: for this format its "
                                        "size must be a multiple of 2 bytes (one 16-bit sample); 1000 or 1002 bytes "
                                        "would be";
        QTest::newRow("12-bit, 1000") << 1000 << int(StreamCaskInterfaceEnums::REAL_12)
                                      << "multiple of 3 bytes (two 12-bit samples); 999 or 1002 bytes would be";
        QTest::newRow("complex, 200003") << 200003 << int(StreamCaskInterfaceEnums::CPLX_16)
                                         << "multiple of 4 bytes (one complex 16-bit sample)";
    }
    void uploadOfPartSamplesIsRefused()
    {
        QFETCH(int, size);
        QFETCH(int, format);
        QFETCH(QString, message);
        Session s;
        QTemporaryDir dir;
        const QString in = dir.filePath("up.bin");
        {
            QFile f(in);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(QByteArray(size, 'x'));
        }
        // The table carries the format as a plain int, a type Qt Test can store without
        // registration, and it is turned back into the enum here.
        s.gui->uploadFile(QUrl::fromLocalFile(in), "up", static_cast<StreamCaskInterfaceEnums::FILE_FORMAT>(format));
        QVERIFY(!s.gui->transferActive());
        QCOMPARE(shown.size(), 1);
        QVERIFY2(shown[0].contains(message), qPrintable(shown[0]));
        // The size is checked before the file is created, so a refusal leaves no empty file on the
        // instrument.
        QVERIFY(s.dev.requests(0x29).empty());
    }

    void uploadOfAMissingFileDoesNothing()
    {
        Session s;
        s.gui->uploadFile(QUrl::fromLocalFile("/nonexistent/file.bin"), "x", StreamCaskInterfaceEnums::REAL_16);
        QVERIFY(!s.gui->transferActive());
        QVERIFY(s.dev.requests(0x29).empty());
    }

    void refusedCreateEndsTheUpload()
    {
        Session s([](fakedev::DeviceProgram& d) { d.refuse(0x29); });
        QTemporaryDir dir;
        const QString in = dir.filePath("up.bin");
        {
            QFile f(in);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(QByteArray(1000, 'x'));
        }
        s.gui->uploadFile(QUrl::fromLocalFile(in), "up", StreamCaskInterfaceEnums::REAL_16);
        // Checked without waiting, because the file is created before `uploadFile` returns. A
        // refusal there ends the transfer before any block is sent.
        QVERIFY(!s.gui->transferActive());
        QCOMPARE(shown.size(), 1);
        QVERIFY(s.dev.requests(0x35).empty());
    }

    // A start that fails is reported and leaves nothing registered; the
    // exit command goes only to a device program that started.
    void failedStartReleasesEverything_data()
    {
        // A `refused` of 0 means that no command is refused, and an empty `message` that only some
        // error text is required, not a particular one. Refusals before the program runs expect no
        // exit command, those after it do.
        QTest::addColumn<bool>("programStarts");
        QTest::addColumn<int>("refused");
        QTest::addColumn<QString>("message");
        QTest::addColumn<bool>("exitSent");
        QTest::addColumn<QString>("model");
        QTest::newRow("program does not start")
            << false << 0 << "The StreamCask application failed to load on the instrument" << false << "Tessiv30";
        QTest::newRow("clock refused") << true << 0x0F << "" << false << "Tessiv30";
        QTest::newRow("no archive for the model") << true << 0 << "Requested non existent file" << false << "Tessiv40";
        QTest::newRow("disk info refused") << true << 0x32 << "" << true << "Tessiv30";
        QTest::newRow("report period refused") << true << 0x21 << "" << true << "Tessiv30";
    }
    void failedStartReleasesEverything()
    {
        QFETCH(bool, programStarts);
        QFETCH(int, refused);
        QFETCH(QString, message);
        QFETCH(bool, exitSent);
        QFETCH(QString, model);
        // Built by hand and not as a `Session`, because the constructor throws and the context has
        // to be examined afterwards.
        fakedev::DeviceProgram dev;
        dev.model = model.toStdString();
        dev.programStarts = programStarts;
        if (refused) dev.refuse(static_cast<std::uint8_t>(refused));
        StreamCask::FilePackLoader pack(STREAMCASK_PLUGIN);
        LoaderEngine engine;
        auto* context = new QQmlContext(&engine);
        QString thrown;
        try {
            // The pointer needs no keeping: when the constructor throws, the language frees the
            // memory and the base class takes the object off the context's list of children.
            new StreamCaskGUI(context, linklib::connect(dev.address()), pack, context);
        } catch (const std::exception& e) {
            thrown = QString::fromUtf8(e.what());
        }
        QVERIFY(!thrown.isEmpty());
        if (!message.isEmpty()) QCOMPARE(thrown, message);
        QCOMPARE(shown, QStringList{thrown}); // reported, then rethrown
        QVERIFY2(!QFile::exists(":/StreamCask/StreamCask.qml"), "the resources are not left registered");
        QCOMPARE(context->children().size(), 0);
        QVERIFY(!context->contextObject());
        const auto codes = dev.codes();
        QCOMPARE(std::count(codes.begin(), codes.end(), std::uint8_t(0xFE)) == 1, exitSent);
        if (model != "Tessiv30") {
            // The features query and the clock went out before the lookup failed.
            QCOMPARE(codes, (std::vector<std::uint8_t>{0xC0, 0x0F}));
        }
        delete context;
    }

    // Destroying the context ends the controller: the exit command is the
    // last thing sent, and the resources go away.
    void destructionSendsTheExitCommandLast()
    {
        auto s = std::make_unique<Session>();
        QVERIFY(QFile::exists(":/StreamCask/StreamCask.qml"));
        fakedev::DeviceProgram* dev = &s->dev;
        const auto before = dev->count();
        delete s->context;
        // If one of the checks below fails, the function returns at once and `~Session` runs; with
        // null it has nothing to delete a second time.
        s->context = nullptr;
        QVERIFY(dev->count() > before);
        QCOMPARE(dev->codes().back(), std::uint8_t(0xFE));
        QVERIFY(!QFile::exists(":/StreamCask/StreamCask.qml"));
        s->context = new QQmlContext(&s->engine); // for the session's own cleanup
    }

    // Closing the plug-in in the middle of a transfer: the upload task stops
    // and the download worker ends before anything it uses goes away.
    void destructionDuringATransfer_data()
    {
        QTest::addColumn<bool>("upload");
        QTest::newRow("upload") << true;
        QTest::newRow("download") << false;
    }
    void destructionDuringATransfer()
    {
        QFETCH(bool, upload);
        auto s = std::make_unique<Session>([](fakedev::DeviceProgram& d) { d.addFile(42, 100000); });
        QTemporaryDir dir;
        if (upload) {
            const QString in = dir.filePath("up.bin");
            {
                QFile f(in);
                QVERIFY(f.open(QIODevice::WriteOnly));
                // 32 MiB take more than 500 chunks, so the upload is still under way when the
                // first write has been seen and the session is destroyed.
                f.write(QByteArray(32 << 20, 'x'));
            }
            s->gui->uploadFile(QUrl::fromLocalFile(in), "up", StreamCaskInterfaceEnums::REAL_16);
            QTRY_VERIFY_WITH_TIMEOUT(!s->dev.requests(0x35).empty(), 20000);
        } else {
            StreamCask::metadata meta;
            meta.format = StreamCaskInterfaceEnums::REAL_16;
            s->gui->downloadFileAsync(QmlInt64(42), QUrl::fromLocalFile(dir.filePath("down.bin")), meta, 0, 1e6,
                                      StreamCaskEnums::RAW);
            QTRY_COMPARE_WITH_TIMEOUT(s->dev.requests(0x37).size(), std::size_t(1), 20000);
            // One block out of the 2,000,000 bytes asked for: the worker has started and then
            // waits for data that never comes, which is the state in which it has to be stopped.
            s->dev.send(0x10, Bytes(512, 1));
        }
        QVERIFY(s->gui->transferActive());
        // The check is that this returns at all: a task still waiting would hang here, and one
        // that outlived what it uses could crash.
        s.reset();
    }

    // The guide opens through the desktop on the help server's address.
    void showDocsOpensTheGuideOnTheLocalServer()
    {
        Session s;
        // Sends http addresses to `onOpenUrl` instead of a browser. The handler is taken away
        // again before the checks, since a failed check leaves the function early and would
        // otherwise leave it installed for later tests.
        QDesktopServices::setUrlHandler("http", this, "onOpenUrl");
        s.gui->showDocs();
        QDesktopServices::unsetUrlHandler("http");
        QVERIFY(opened.isValid());
        QCOMPARE(opened.host(), QString("127.0.0.1"));
        QCOMPARE(opened.path(), QString("/docs/streamcask.html"));
        QVERIFY(opened.port() > 0);
        QVERIFY(shown.isEmpty());
        QCOMPARE(s.gui->docsUrl(), opened.toString()); // what the page shows

        // The guide comes from the resource file in the plug-in's pack.
        const std::string answer = httpGet(static_cast<std::uint16_t>(opened.port()), "/docs/streamcask.html");
        // `rfind` with position 0 looks only at the beginning of the text, so this asks whether
        // the answer starts with the status line.
        QVERIFY2(answer.rfind("HTTP/1.1 200", 0) == 0, answer.c_str());
        QVERIFY(answer.find("Content-Type: text/html") != std::string::npos);
        QVERIFY(answer.find("<h1>StreamCask</h1>") != std::string::npos);
    }

    // What the page sees: properties (also those whose setter is a slot of
    // the same name), invokables, the enums, a file id from the model
    // passed back unchanged.
    void qmlSeesTheController()
    {
        // The id has its top bit set, so it fits neither a signed 64-bit number nor exactly into
        // the double that JavaScript uses for numbers. It survives the trip through QML only as a
        // `QmlInt64`.
        Session s([](fakedev::DeviceProgram& d) { d.addFile(0x8000000000000005ull, 3); });
        QQmlComponent c(&s.engine);
        // `firmware` without a prefix is found through the context object, the other names through
        // the context property `streamcask`; the page may use both ways, so both are tried.
        c.setData("import QtQuick 2.15\n"
                  "import StreamCaskInterfaceEnums 1.0\n"
                  "import StreamCaskEnums 1.0\n"
                  "Item {\n"
                  "  property int atten: streamcask.rxAtten\n"
                  "  property string fw: firmware\n"
                  "  property int formats: FileFormat.CPLX_16 * 10 + OutputFormat.SCALED\n"
                  "  property real block: streamcask.diskInfo.block_size\n"
                  "  property int taps: streamcask.rxFir(true, 3).length\n"
                  "  property string fdText: streamcask.fileListModel.get(0).fd.text\n"
                  "  function act() {\n"
                  "    streamcask.rxAtten = 70\n"
                  "    streamcask.txPower = -30\n"
                  "    streamcask.deleteFile(streamcask.fileListModel.get(0).fd)\n"
                  "  }\n"
                  "}\n",
                  QUrl("qrc:/test.qml"));
        // Declared after the session and the component, so the item is destroyed before the
        // context and the engine it depends on.
        std::unique_ptr<QObject> item(c.create(s.context));
        QVERIFY2(item, qPrintable(c.errorString()));
        QCOMPARE(item->property("fw").toString(), QString("Tessiv30 emulated by a test"));
        QCOMPARE(item->property("formats").toInt(), 51);
        QCOMPARE(item->property("block").toDouble(), 512.0);
        QCOMPARE(item->property("taps").toInt(), 39);
        QCOMPARE(item->property("fdText").toString(), QString("9223372036854775813"));
        QMetaObject::invokeMethod(item.get(), "act");
        // 70 was assigned and 63 arrives in the binding, so QML is told the clamped value through
        // the change signal and not left with what it wrote.
        QCOMPARE(item->property("atten").toInt(), 63);
        QCOMPARE(s.gui->txPower(), -30.0);
        QCOMPARE(s.dev.requests(0x2A).at(0).payload, W().u64(0x8000000000000005ull).b());
        QVERIFY(shown.isEmpty());
    }

    void url2pathGivesTheLocalPath()
    {
        Session s;
        // The scheme is removed and `%20` becomes a space, which the file functions need: they
        // would take the escape literally.
        QCOMPARE(s.gui->url2path(QUrl("file:///tmp/a%20b.bin")), QString("/tmp/a b.bin"));
    }

public slots:
    void onError(QVariant message) { shown << message.toString(); }
    void onOpenUrl(const QUrl& url) { opened = url; }

private:
    QUrl opened;
};

int main(int argc, char** argv)
{
    // The application object has to exist before the tests run, since `initTestCase` connects to
    // its `errorMsg` signal through `qApp`.
    HandlerApplication app(argc, argv);
    ControllerTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "controller_test.moc"
