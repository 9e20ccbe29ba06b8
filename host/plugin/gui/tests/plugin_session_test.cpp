// The built StreamCask.zelplugin, loaded as the loader loads it (QLibrary,
// getPluginAPI, create), against a real emulated instrument of its own:
// the device program uploaded from the pack and started, files created,
// recorded, uploaded and downloaded through the controller's invokables,
// transfers cancelled, and the instrument back at its launcher after the
// context is destroyed. Over the network, or with STREAMCASK_SESSION_OVER=usb
// over the emulated USB link.
#include <QDir>
#include <QFile>
#include <QLibrary>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickItem>
#include <QTemporaryDir>
#include <QtTest>

#include <cmath>
#include <memory>
#include <random>

#include "host/testkit/launcher_fixture.hpp"
#include "host/testkit/volts_oracle.hpp"
#include "linklib/linklib.hpp"
#include "loader_engine.hpp"
#include "plugin/core/output_format.hpp"
#include "plugin/interface/streamcask_interface.hpp"
#include "zellib/plugin_api.hpp"
#include "zellib/qml_int64.hpp"
#include "zelqml/handler_application.hpp"

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

namespace {

QStringList shown; // what reportException showed the user

// A fixed seed gives the same bytes on every run, so a failing comparison can be repeated. Each
// 32-bit draw is cut to its low 8 bits.
Bytes randomBytes(std::size_t n, unsigned seed)
{
    std::mt19937 rng(seed);
    Bytes b(n);
    for (auto& v : b) v = static_cast<std::uint8_t>(rng());
    return b;
}

// The QFile closes when the function returns, so the bytes are flushed before the path is handed
// to the controller. A name used again overwrites the earlier file.
QString writeTemp(const QTemporaryDir& dir, const QString& name, const Bytes& bytes)
{
    const QString path = dir.filePath(name);
    QFile f(path);
    f.open(QIODevice::WriteOnly);
    f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<qint64>(bytes.size()));
    return path;
}

// A file that can't be opened comes back as an empty vector, so a missing download shows up in the
// callers as a wrong size.
Bytes readBack(const QString& path)
{
    QFile f(path);
    f.open(QIODevice::ReadOnly);
    const QByteArray b = f.readAll();
    return Bytes(b.begin(), b.end());
}

// Two 12-bit samples per 3 bytes, first in the low bits, signed.
std::vector<std::int32_t> unpack12(const Bytes& b, std::size_t groups)
{
    std::vector<std::int32_t> out;
    out.reserve(groups * 2);
    for (std::size_t g = 0; g < groups; ++g) {
        // b must hold at least 3 * groups bytes; nothing here checks it. Example: FF 0F 80 gives v
        // = 0x800FFF, whose low half 0xFFF becomes -1 and whose high half 0x800 becomes -2048.
        const std::uint32_t v = b[3 * g] | b[3 * g + 1] << 8 | b[3 * g + 2] << 16;
        for (std::uint32_t s : {v & 0xFFF, v >> 12})
            out.push_back(s >= 2048 ? static_cast<std::int32_t>(s) - 4096 : static_cast<std::int32_t>(s));
    }
    return out;
}

// The Volts output from its definition (host/testkit/volts_oracle.hpp).
std::vector<float> voltsReference(const StreamCask::calibration& cal, const std::vector<std::int32_t>& x, std::size_t n)
{
    return hosttest::volts_reference(cal, x, n);
}

} // namespace

// The tests share one instrument, one plug-in context and one controller, all built by
// initTestCase, and Qt Test runs the slots in the order they are declared.
// destroyingTheContextReturnsTheInstrumentToItsLauncher takes the probe and the context away, so a
// test that uses gui_ or probe_ has to stand before it.
class PluginSessionTest : public QObject {
    Q_OBJECT

public slots:
    // Connected by name in initTestCase. Tests that expect no message clear the list first where
    // an earlier one might have left something, then check that it is still empty.
    void onError(QVariant message) { shown << message.toString(); }

private:
    std::unique_ptr<e2e::StateDir> state_;
    std::unique_ptr<e2e::Launcher> launcher_;
    QLibrary library_{QStringLiteral(STREAMCASK_PLUGIN)};
    // Borrowed from the plug-in library and not deleted here.
    const PluginAPI* record_ = nullptr;
    std::unique_ptr<QQmlEngine> engine_;
    // Owned by hand: the teardown test deletes it and sets it to null, so that the delete in
    // cleanupTestCase then does nothing.
    QQmlContext* context_ = nullptr;
    QObject* gui_ = nullptr;
    // A QPointer turns null when the item is destroyed, which is how the teardown test sees that
    // the page went with its context.
    QPointer<QQuickItem> root_;
    std::unique_ptr<StreamCask::Interface> probe_; // the test's own look at the instrument (never sends 0xFE)
    std::string address_;                          // the instrument as the plug-in reaches it
    QTemporaryDir dir_;
    std::uint32_t blockSize_ = 0;

    // The descriptor in the controller's file list that `before` lacks.
    std::optional<std::uint64_t> newFile(const std::vector<std::uint64_t>& before)
    {
        // Role 256 is Qt::UserRole. The rows are searched in model order and the first unknown
        // descriptor wins, so exactly one file should have been added since `before` was taken.
        // With none added the result is empty, and the callers check for that.
        auto* model = gui_->property("fileListModel").value<QAbstractItemModel*>();
        for (int row = 0; row < model->rowCount(); ++row) {
            const std::uint64_t fd = model->data(model->index(row, 0), 256).value<QmlInt64>().value();
            if (std::find(before.begin(), before.end(), fd) == before.end()) return fd;
        }
        return std::nullopt;
    }
    std::optional<std::uint64_t> createFile(double samples, const QString& name)
    {
        // The old list comes from the instrument through probe_, the new one from the controller's
        // model. The model is read straight after the call with no event loop in between, so
        // createFile must have refreshed it by the time it returns.
        const auto before = probe_->listFiles();
        QMetaObject::invokeMethod(gui_, "createFile", Q_ARG(double, samples), Q_ARG(QString, name));
        return newFile(before);
    }

    bool transferActive() { return gui_->property("transferActive").toBool(); }

    // Uploads `bytes` as `format` and waits for the end; returns the new
    // file's descriptor.
    std::optional<std::uint64_t> upload(const Bytes& bytes, StreamCaskInterfaceEnums::FILE_FORMAT format,
                                        const QString& name)
    {
        const QString path = writeTemp(dir_, name, bytes);
        const auto before = probe_->listFiles();
        QMetaObject::invokeMethod(gui_, "uploadFile", Q_ARG(QUrl, QUrl::fromLocalFile(path)), Q_ARG(QString, name),
                                  Q_ARG(StreamCaskInterfaceEnums::FILE_FORMAT, format));
        // qWaitFor runs the event loop, which lets the controller's queued work arrive. It tests
        // the condition at once, so transferActive has to be true already when uploadFile returns,
        // or the wait would end before the transfer began. A timeout and a missing new file both
        // give an empty result.
        if (!QTest::qWaitFor([&] { return !transferActive(); }, 120000)) return std::nullopt;
        return newFile(before);
    }

    // Downloads samples [start, stop) and waits for the end.
    bool download(std::uint64_t fd, const StreamCask::metadata& meta, double start, double stop,
                  StreamCaskEnums::OUTPUT_FORMAT format, const QString& path)
    {
        // The metadata is the caller's copy and is not read again from the instrument, which lets
        // the Volts test ask for another input and attenuation than the file was stored with.
        QMetaObject::invokeMethod(gui_, "downloadFileAsync", Q_ARG(QmlInt64, QmlInt64(fd)),
                                  Q_ARG(QUrl, QUrl::fromLocalFile(path)), Q_ARG(StreamCask::metadata, meta),
                                  Q_ARG(double, start), Q_ARG(double, stop),
                                  Q_ARG(StreamCaskEnums::OUTPUT_FORMAT, format));
        // True means only that the transfer ended within two minutes, not that it succeeded;
        // callers look at the written file and at `shown` for that.
        return QTest::qWaitFor([&] { return !transferActive(); }, 120000);
    }

private slots:
    void initTestCase()
    {
        // Made before the plug-in is created, so that messages from its start are caught too. The
        // signal is looked up by its text at run time: a wrong name would still compile, and
        // `shown` would stay empty whatever happened.
        connect(qApp, SIGNAL(errorMsg(QVariant)), this, SLOT(onError(QVariant)));
        QmlInt64::registerType();
        qRegisterMetaType<StreamCask::metadata>("StreamCask::metadata");
        state_ = std::make_unique<e2e::StateDir>();
        const bool usb = qgetenv("STREAMCASK_SESSION_OVER") == "usb";
        // The setting holds for the whole run, as all tests share this launcher. The recording
        // test depends on it, since it expects each sample to be one more than the last.
        std::vector<std::string> knobs{"rx_source=counter"};
        if (usb) knobs.push_back("--usb");
        // The launcher is given the state directory by reference, so state_ is made first and
        // cleanupTestCase releases it last.
        launcher_ = std::make_unique<e2e::Launcher>(*state_, e2e::free_address(), knobs);
        address_ = usb ? "usb:00001a2b" : launcher_->address_text();

        // As the loader does it.
        auto get = reinterpret_cast<GetPluginAPI>(library_.resolve(kPluginEntryPoint));
        QVERIFY2(get, qPrintable(library_.errorString()));
        record_ = get();
        // Asking twice must give the same record, not a new one per call.
        QCOMPARE(record_, get());
        QCOMPARE(record_->apiVersion, 3u);
        QCOMPARE(QString::fromUtf8(record_->name), QString("StreamCask"));
        QCOMPARE(QString::fromUtf8(record_->version), QString("1.0"));

        engine_ = std::make_unique<LoaderEngine>();
        context_ = new QQmlContext(engine_->rootContext());
        TessivTransport transport = linklib::connect(address_);
        QCOMPARE(transport.transportType(), usb ? 0 : 1);
        // The probe gets its copy of the transport here because the original is moved into create
        // below and can't be used afterwards.
        probe_ = std::make_unique<StreamCask::Interface>(TessivTransport(transport), StreamCask::Interface::Worker{});
        // Has to be read before create, which starts the device program;
        // deviceProgramRunsFromThePack then expects 22 in the same field.
        QCOMPARE(probe_->features().application, 0u); // the launcher answers
        const QByteArray path = library_.fileName().toUtf8();
        root_ = record_->create(context_, std::move(transport), path.constData());
        QVERIFY(root_);
        // Ties the item's life to the context: deleting context_ then deletes the page, which the
        // teardown test checks through root_.
        root_->setParent(context_);
        gui_ = context_->contextProperty("streamcask").value<QObject*>();
        QVERIFY(gui_);
        QCOMPARE(context_->contextObject(), gui_);
        blockSize_ = probe_->diskInfo().block_size;
        QCOMPARE(blockSize_, 512u);
        QVERIFY(shown.isEmpty());
    }

    void deviceProgramRunsFromThePack()
    {
        const auto f = probe_->features();
        QVERIFY(f.application != 0);
        QCOMPARE(f.application, 22u);
        QCOMPARE(gui_->property("firmware").toString(), QString("StreamCask V1.30"));
        QCOMPARE(root_->objectName(), QString("StreamCaskRoot"));
        // The page's parts are there (the about dialog asks for the
        // firmware itself when it opens).
        QVERIFY(root_->findChild<QObject*>("fileListView"));
        QVERIFY(root_->findChild<QObject*>("spectrumPlot"));
        QVERIFY(root_->findChild<QObject*>("aboutDialog"));
        QVERIFY(QRegularExpression("^\\d+\\.\\d+\\.\\d+$").match(gui_->property("fpga").toString()).hasMatch());
    }

    void createFileOfAMillionSamples()
    {
        const auto fd = createFile(1e6, "million");
        QVERIFY(fd);
        const auto info = probe_->fileInfo(*fd);
        QCOMPARE(info.name, std::string("million"));
        // Space is given in whole groups of three blocks, 1536 bytes or 1024 samples. One million
        // samples need 976.6 groups, rounded up to 977, and 977 * 3 = 2931.
        QCOMPARE(info.blocks, std::uint64_t(2931));
        QCOMPARE(info.meta.format, StreamCaskInterfaceEnums::REAL_12_RAW);
        QCOMPARE(info.meta.freq, std::uint64_t(2440000000ull));
    }

    // A recording of the counting test pattern has no gap and no repeat.
    void recordingOfTheCounterIsContinuous()
    {
        const auto created = createFile(3e6, "counter");
        QVERIFY(created);
        const std::uint64_t fd = *created;
        QMetaObject::invokeMethod(gui_, "recordFile", Q_ARG(QmlInt64, QmlInt64(fd)));
        // Checked before the event loop runs again, so the wait on the next line can't pass merely
        // because the recording hasn't begun.
        QVERIFY(gui_->property("recordActive").toBool());
        QTRY_VERIFY_WITH_TIMEOUT(!gui_->property("recordActive").toBool(), 120000);
        const auto info = probe_->fileInfo(fd);
        QCOMPARE(info.meta.format, StreamCaskInterfaceEnums::REAL_12_RAW);
        // The file is rounded up to whole block groups, so it may hold more than was asked for.
        // Only the first 3000000 samples are downloaded, at 3 bytes a pair: 4500000 bytes.
        QVERIFY(info.meta.nsamples >= 3000000);

        const QString out = dir_.filePath("counter.raw");
        QVERIFY(download(fd, info.meta, 0, 3e6, StreamCaskEnums::RAW, out));
        const Bytes raw = readBack(out);
        QCOMPARE(raw.size(), std::size_t(4500000));
        const auto x = unpack12(raw, raw.size() / 3);
        // The mask makes the difference work modulo 4096, so the wrap of the signed counter
        // passes: -2048 - 2047 = -4095, and -4095 & 0xFFF = 1. A repeated sample gives 0 and one
        // lost sample gives 2.
        for (std::size_t i = 1; i < x.size(); ++i)
            if (((x[i] - x[i - 1]) & 0xFFF) != 1)
                QFAIL(qPrintable(QString("gap at sample %1: %2 after %3").arg(i).arg(x[i]).arg(x[i - 1])));
        QVERIFY(shown.isEmpty());
    }

    // Uploaded files come back byte for byte; the last block is padded with
    // zeros on the instrument.
    void uploadsComeBackByteForByte_data()
    {
        QTest::addColumn<int>("format");
        QTest::addColumn<int>("size");
        QTest::addColumn<int>("samples");
        // The sample count must follow from the size: 3 bytes a pair for 12-bit (999999 / 3 * 2 =
        // 666666), 2 bytes for 16-bit, 4 for complex. None of the sizes is a multiple of 512, so
        // each row leaves a partly filled last block for the padding check.
        QTest::newRow("12-bit, odd size") << int(StreamCaskInterfaceEnums::REAL_12) << 999999 << 666666;
        QTest::newRow("12-bit, a group past a chunk") << int(StreamCaskInterfaceEnums::REAL_12) << 65028 << 43352;
        QTest::newRow("16-bit") << int(StreamCaskInterfaceEnums::REAL_16) << 1000002 << 500001;
        QTest::newRow("complex") << int(StreamCaskInterfaceEnums::CPLX_16) << 1000004 << 250001;
        QTest::newRow("one chunk and a sample") << int(StreamCaskInterfaceEnums::REAL_16) << 65026 << 32513;
        QTest::newRow("several MiB") << int(StreamCaskInterfaceEnums::CPLX_16) << 9 * 1024 * 1024 + 12 << 2359299;
    }
    void uploadsComeBackByteForByte()
    {
        QFETCH(int, format);
        QFETCH(int, size);
        QFETCH(int, samples);
        shown.clear();
        const Bytes data = randomBytes(static_cast<std::size_t>(size), static_cast<unsigned>(size));
        const auto f = static_cast<StreamCaskInterfaceEnums::FILE_FORMAT>(format);
        const auto uploaded = upload(data, f, "up");
        QVERIFY(uploaded);
        const std::uint64_t fd = *uploaded;
        QVERIFY(shown.isEmpty());
        const auto info = probe_->fileInfo(fd);
        QCOMPARE(info.meta.nsamples, std::uint64_t(samples));
        QCOMPARE(info.meta.format, f);
        QCOMPARE(info.meta.sample_rate, 200000000u);
        // Rounded up: 999999 bytes need 1954 blocks. The instrument may reserve more, hence the >=
        // below.
        const std::uint64_t blocks = (static_cast<std::uint64_t>(size) + blockSize_ - 1) / blockSize_;
        QVERIFY(info.blocks >= blocks);

        const QString out = dir_.filePath("down.raw");
        QVERIFY(download(fd, info.meta, 0, samples, StreamCaskEnums::RAW, out));
        const Bytes back = readBack(out);
        const std::size_t bytesOfSamples =
            f == StreamCaskInterfaceEnums::REAL_12   ? static_cast<std::size_t>(samples) / 2 * 3
            : f == StreamCaskInterfaceEnums::REAL_16 ? static_cast<std::size_t>(samples) * 2
                                                     : static_cast<std::size_t>(samples) * 4;
        QCOMPARE(back.size(), bytesOfSamples);
        // This form of std::equal doesn't know where `data` ends; the size check above it keeps
        // the comparison within bounds.
        QVERIFY(std::equal(back.begin(), back.end(), data.begin()));

        // Read through the probe, since a download stops at the last sample and would not show the
        // padding. With 65026 bytes, block 127 (counted from 0) holds 2 bytes of data and 510
        // zeros.
        const Bytes last = probe_->readFile(fd, blocks - 1, 1);
        const std::size_t used = static_cast<std::size_t>(size) - (blocks - 1) * blockSize_;
        QVERIFY(std::equal(last.begin(), last.begin() + static_cast<std::ptrdiff_t>(used),
                           data.begin() + static_cast<std::ptrdiff_t>((blocks - 1) * blockSize_)));
        QVERIFY(std::all_of(last.begin() + static_cast<std::ptrdiff_t>(used), last.end(),
                            [](std::uint8_t b) { return b == 0; }));
        probe_->deleteFile(fd);
    }

    // A Volts download equals the formula applied to the stored samples,
    // bit for bit: an unaligned start (head block), groups split across
    // messages, and a range that ends at the end of the file (zeros past it).
    void voltsDownloadFollowsTheFormula_data()
    {
        QTest::addColumn<double>("start");
        QTest::addColumn<double>("stop");
        QTest::addColumn<bool>("monitorIn");
        QTest::addColumn<int>("atten");
        const double all = 1536.0 * 700 / 3 * 2; // 716800 samples, 2100 whole blocks
        QTest::newRow("whole file, to its end") << 0.0 << all << true << 0;
        QTest::newRow("unaligned start, to the end") << 1001.0 << all << false << 12;
        QTest::newRow("inside the file") << 3001.0 << 500001.0 << true << 40;
        QTest::newRow("a few samples in the head block") << 10.0 << 20.0 << false << 63;
    }
    void voltsDownloadFollowsTheFormula()
    {
        QFETCH(double, start);
        QFETCH(double, stop);
        QFETCH(bool, monitorIn);
        QFETCH(int, atten);
        shown.clear();
        // 1536 * 700 bytes fill exactly 2100 blocks, so the end of the data is also the end of the
        // file. The seed is the same in each row; only the range and the calibration differ.
        const Bytes stored = randomBytes(1536 * 700, 77);
        const auto uploaded = upload(stored, StreamCaskInterfaceEnums::REAL_12_RAW, "volts");
        QVERIFY(uploaded);
        const std::uint64_t fd = *uploaded;
        auto info = probe_->fileInfo(fd);
        QCOMPARE(info.blocks, std::uint64_t(2100)); // the range can end at the file's end
        // Changed only in this local copy. The same pair of values selects the reference
        // calibration from getFir below, so the two must be kept in step.
        info.meta.monitor_in = monitorIn ? 1 : 0;
        info.meta.atten = static_cast<std::uint8_t>(atten);

        const QString out = dir_.filePath("volts.f32");
        QVERIFY(download(fd, info.meta, start, stop, StreamCaskEnums::SCALED, out));
        QVERIFY2(shown.isEmpty(), qPrintable(shown.join("; ")));
        const Bytes got = readBack(out);
        // Both ends are rounded down to an even sample, the start of a 3-byte pair. For 3001 to
        // 500001 that is 3000 to 500000: n = 497000 floats, 1988000 bytes.
        const std::size_t first = static_cast<std::size_t>(start) / 2 * 2;
        const std::size_t n = static_cast<std::size_t>(stop) / 2 * 2 - first;
        QCOMPARE(got.size(), 4 * n);

        std::vector<std::int32_t> x = unpack12(stored, stored.size() / 3);
        x.erase(x.begin(), x.begin() + static_cast<std::ptrdiff_t>(first));
        // Must follow the erase, as n counts from `first`. It leaves 40 samples beyond the range
        // for the reference: the file's own next samples when the range ends inside it, zeros when
        // it runs to the end.
        x.resize(n + 40, 0);
        const auto cal = probe_->getFir(monitorIn, static_cast<std::uint8_t>(atten));
        const std::vector<float> want = voltsReference(cal, x, n);
        for (std::size_t j = 0; j < n; ++j) {
            float v;
            // Copied out because `got` is a byte buffer with no promise of float alignment. memcmp
            // then compares bits, so even 0.0 and -0.0 count as different.
            std::memcpy(&v, got.data() + 4 * j, 4);
            if (std::memcmp(&v, &want[j], 4) != 0)
                QFAIL(qPrintable(QString("sample %1: %2, want %3")
                                     .arg(j)
                                     .arg(double(v), 0, 'g', 9)
                                     .arg(double(want[j]), 0, 'g', 9)));
        }
        probe_->deleteFile(fd);
    }

    // Cancelling a download ends it with part of the file written; the next
    // download runs normally.
    void cancelledDownloadEndsAndTheNextOneWorks()
    {
        shown.clear();
        // 160 MiB at 1.5 bytes a sample, about 111.8 million samples. The size matters: the
        // download must still be running when the cancel arrives, or the check for a shorter file
        // fails.
        const double samples = 160.0 * 1024 * 1024 / 1.5;
        const auto created = createFile(samples, "big");
        QVERIFY(created);
        const std::uint64_t fd = *created;
        auto info = probe_->fileInfo(fd);
        const QString out = dir_.filePath("cancelled.raw");
        QMetaObject::invokeMethod(gui_, "downloadFileAsync", Q_ARG(QmlInt64, QmlInt64(fd)),
                                  Q_ARG(QUrl, QUrl::fromLocalFile(out)), Q_ARG(StreamCask::metadata, info.meta),
                                  Q_ARG(double, 0), Q_ARG(double, samples),
                                  Q_ARG(StreamCaskEnums::OUTPUT_FORMAT, StreamCaskEnums::RAW));
        QVERIFY(transferActive());
        QMetaObject::invokeMethod(gui_, "cancelTransfer");
        QTRY_VERIFY_WITH_TIMEOUT(!transferActive(), 60000);
        QVERIFY(readBack(out).size() < 160u * 1024 * 1024);
        QVERIFY(shown.isEmpty());

        // The controller must be usable again after a cancel. 100000 bytes are 50000 samples of 16
        // bits, so the download below covers the whole upload and the vectors can be compared
        // outright.
        const Bytes data = randomBytes(100000, 5);
        const auto uploaded = upload(data, StreamCaskInterfaceEnums::REAL_16, "after");
        QVERIFY(uploaded);
        const std::uint64_t small = *uploaded;
        const QString again = dir_.filePath("again.raw");
        QVERIFY(download(small, probe_->fileInfo(small).meta, 0, 50000, StreamCaskEnums::RAW, again));
        QVERIFY(readBack(again) == data);
        probe_->deleteFile(fd);
        probe_->deleteFile(small);
    }

    // Cancelling an upload stops it at its next check.
    void cancelledUploadEnds()
    {
        shown.clear();
        const Bytes data = randomBytes(48u * 1024 * 1024, 9);
        const QString path = writeTemp(dir_, "bigup.bin", data);
        QMetaObject::invokeMethod(gui_, "uploadFile", Q_ARG(QUrl, QUrl::fromLocalFile(path)), Q_ARG(QString, "bigup"),
                                  Q_ARG(StreamCaskInterfaceEnums::FILE_FORMAT, StreamCaskInterfaceEnums::REAL_16));
        QVERIFY(transferActive());
        QMetaObject::invokeMethod(gui_, "cancelTransfer");
        QTRY_VERIFY_WITH_TIMEOUT(!transferActive(), 60000);
        QVERIFY(shown.isEmpty());
        // Progress short of 1.0 shows that the upload was stopped and didn't simply finish.
        QVERIFY(gui_->property("transferProgress").toDouble() < 1.0);
        // upload lists the files anew before it starts, so anything the cancelled transfer left
        // behind isn't taken for the new file. 3000 bytes are 1000 pairs, 2000 samples.
        const auto fd = upload(randomBytes(3000, 1), StreamCaskInterfaceEnums::REAL_12, "small");
        QVERIFY(fd);
        QCOMPARE(probe_->fileInfo(*fd).meta.nsamples, std::uint64_t(2000));
    }

    // Destroying the context destroys the controller: 0xFE, and the
    // instrument restarts into its launcher.
    void destroyingTheContextReturnsTheInstrumentToItsLauncher()
    {
        // Taken while the probe still exists, so that the state of the link can be watched after
        // the probe and the controller are gone.
        const TessivTransport watch(*probe_);
        // Goes first and sends no 0xFE, so the restart seen below is the controller's doing.
        probe_.reset();
        delete context_;
        context_ = nullptr;
        QVERIFY(!root_);
        QVERIFY(e2e::eventually([&] { return watch.broken(); }, 30s));
        QVERIFY(e2e::eventually(
            [&] {
                // Each try opens a new connection. Connecting can throw while the instrument
                // restarts, and that counts as "not yet" instead of ending the test.
                try {
                    return TessivInterface(linklib::connect(address_)).features().application == 0;
                } catch (const std::exception&) {
                    return false;
                }
            },
            30s));
        // The plug-in's page must leave the resource tree too, not only the screen.
        QVERIFY(!QFile::exists(":/StreamCask/StreamCask.qml"));
    }

    // A library without its data pack: create fails before it talks to the
    // instrument, and the failure is the loader's to report.
    void createWithoutADataPackFails()
    {
        shown.clear();
        QLibrary bare(QStringLiteral(STREAMCASK_LINKED_LIBRARY));
        auto get = reinterpret_cast<GetPluginAPI>(bare.resolve(kPluginEntryPoint));
        QVERIFY2(get, qPrintable(bare.errorString()));
        // A child of the root context, which still exists here although context_ was deleted by
        // the test before; engine_ has to live until cleanupTestCase.
        QQmlContext context(engine_->rootContext());
        const QByteArray path = bare.fileName().toUtf8();
        QString thrown;
        // The transport is a default-made one with no instrument behind it, so the missing pack
        // must be noticed before anything is sent. No context object may have been set by then
        // either.
        try {
            get()->create(&context, TessivTransport(), path.constData());
        } catch (const std::exception& e) {
            thrown = QString::fromUtf8(e.what());
        }
        QCOMPARE(thrown, QString("Missing data pack!"));
        QVERIFY(shown.isEmpty());
        QVERIFY(!context.contextObject());
    }

    void cleanupTestCase()
    {
        // The contexts go before their engine, and both before the launcher, so that the
        // controller still has an instrument to talk to while it shuts down. After the teardown
        // test the first two steps find null and do nothing.
        probe_.reset();
        delete context_;
        engine_.reset();
        launcher_.reset();
        state_.reset();
    }
};

int main(int argc, char** argv)
{
    // A run-time directory of its own: no other USB instrument is found.
    QTemporaryDir runtime(QDir::tempPath() + "/tessiv-runtime-XXXXXX");
    // Set before the application and the launcher exist, so that whatever they start or look up
    // sees it. `runtime` is declared first and so is removed last, after the application is gone.
    qputenv("XDG_RUNTIME_DIR", runtime.path().toLocal8Bit());
    // Takes the place of QTEST_MAIN because initTestCase connects to the errorMsg signal on qApp,
    // which a plain QApplication doesn't have.
    HandlerApplication app(argc, argv);
    PluginSessionTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "plugin_session_test.moc"
