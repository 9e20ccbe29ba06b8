// The main job end to end, as a user does it: the real ZelLoader program
// (its entry point, window, QML, plug-in catalogue) with the real
// StreamCask.zelplugin against a real tessiv-emulator (tone source, transmit
// capture) on a loopback address of this test's own, on a display (Xvfb).
// The scenario runs inside the program once its event loop runs, finds the
// windows' items by objectName and clicks them:
//
//   select the instrument, run StreamCask; create a recording and record it;
//   download it as Raw (the device's bytes) and as Volts (the calibration
//   formula, zeros past the file's end); upload a 16-bit file and play it
//   (the transmit capture holds its samples); watch the spectrum update with
//   the tone's peak at its frequency; close the plug-in and find the loader
//   with the instrument listed again.
//
// Screenshots of the real page go to SCREENSHOT_DIR.
#include <QAbstractItemModel>
#include <QDir>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QQmlContext>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <numeric>
#include <random>
#include <set>

#include "host/testkit/launcher_fixture.hpp"
#include "host/testkit/volts_oracle.hpp"
#include "linklib/linklib.hpp"
#include "loader/entry_point.hpp"
#include "plugin/interface/streamcask_interface.hpp"
#include "zelqml/handler_application.hpp"

using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

namespace {

constexpr int kLong = 60000; // ms: generous, for a loaded 2-core machine
// The emulated tone: the middle of spectrum bin 38 (781.25 kHz a bin at
// 200 MS/s), inside the emulated front end's
// band (2400-2480 MHz). The spectrum shows it at 2390 MHz + f.
constexpr double kTone = 38 * 781250.0;

// Set up in main before the program starts (the search reads its setting
// when the loader starts).
struct Rig {
    e2e::StateDir state;
    std::uint32_t address = e2e::free_address();
    std::unique_ptr<e2e::Launcher> launcher;
    QTemporaryDir dir;
    std::vector<char*> testArgs;
};
Rig* rig = nullptr;

// ---- finding and using items ----------------------------------------------------

// Breadth first over QObject children and Qt Quick child items (popups and
// their content hang off the one, views' delegates off the other).
QObject* find(QObject* root, const QString& name)
{
    std::vector<QObject*> queue{root};
    std::set<QObject*> seen;
    for (std::size_t i = 0; i < queue.size(); ++i) {
        QObject* o = queue[i];
        if (!o || !seen.insert(o).second)
            continue;
        if (o->objectName() == name)
            return o;
        for (QObject* c : o->children())
            queue.push_back(c);
        if (auto* item = qobject_cast<QQuickItem*>(o))
            for (QQuickItem* c : item->childItems())
                queue.push_back(c);
    }
    return nullptr;
}

QQuickItem* item(QObject* root, const QString& name) { return qobject_cast<QQuickItem*>(find(root, name)); }

std::vector<std::uint8_t> readAll(const std::filesystem::path& p) { return e2e::read_file(p); }

void writeFile(const QString& path, const Bytes& b)
{
    std::ofstream out(path.toStdString(), std::ios::binary);
    out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// Two signed 12-bit samples per 3 bytes.
std::vector<std::int32_t> unpack12(const Bytes& b)
{
    std::vector<std::int32_t> out;
    for (std::size_t g = 0; g + 2 < b.size(); g += 3) {
        const std::uint32_t v = b[g] | b[g + 1] << 8 | b[g + 2] << 16;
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

class Scenario : public QObject {
    Q_OBJECT

    QQuickWindow* window_ = nullptr;
    QPointer<QQuickItem> page_;
    QObject* gui_ = nullptr;
    std::unique_ptr<StreamCask::Interface> probe_; // the test's own look at the instrument
    QStringList errors_;
    QString recording_ = QStringLiteral("e2e-recording");
    QString uploaded_ = QStringLiteral("e2e-upload16");

    QQuickItem* need(const QString& name, QObject* from = nullptr)
    {
        QQuickItem* found = nullptr;
        (void)QTest::qWaitFor([&] { return (found = item(from ? from : window_->contentItem(), name)) != nullptr; },
                              kLong);
        if (!found)
            qWarning("%s not found", qPrintable(name));
        return found;
    }
    // A click in the middle of an item, through the window as a user's.
    bool click(QQuickItem* target)
    {
        if (!target || !target->isVisible() || !target->isEnabled())
            return false;
        const QPointF centre = target->mapToScene(QPointF(target->width() / 2, target->height() / 2));
        QTest::mouseClick(window_, Qt::LeftButton, Qt::NoModifier, centre.toPoint());
        return true;
    }
    bool transferActive() { return gui_->property("transferActive").toBool(); }
    static std::vector<float> values(QObject* plotData)
    {
        QVariantList list;
        QMetaObject::invokeMethod(plotData, "yValues", Q_RETURN_ARG(QVariantList, list));
        std::vector<float> out;
        for (const QVariant& v : list)
            out.push_back(v.toFloat());
        return out;
    }
    // The file list's row showing `name` (records arrive lazily), or -1.
    int rowOf(const QString& name)
    {
        int row = -1;
        (void)QTest::qWaitFor(
            [&] {
                for (int i = 0; i < 64 && row < 0; ++i) {
                    QQuickItem* r = item(page_, QStringLiteral("fileRow%1").arg(i));
                    if (!r)
                        break;
                    if (QQuickItem* text = item(r, "fileName"); text && text->property("text").toString() == name)
                        row = i;
                }
                return row >= 0;
            },
            kLong);
        return row;
    }
    bool select(const QString& name)
    {
        const int row = rowOf(name);
        if (row < 0)
            return false;
        if (item(page_, "fileList")->property("currentIndex").toInt() != row)
            click(item(page_, QStringLiteral("fileRow%1").arg(row)));
        return QTest::qWaitFor([&] { return fileName() == name; }, kLong);
    }
    QString fileName() { return item(page_, "nameEdit")->property("text").toString(); }
    double nsamples() { return item(page_, "samplesText")->property("text").toString().toDouble(); }
    std::uint64_t fdOf(const QString& name)
    {
        for (std::uint64_t fd : probe_->listFiles())
            if (QString::fromStdString(probe_->fileInfo(fd).name) == name)
                return fd;
        return 0;
    }
    // A file's first `blocks` blocks as the instrument stores them (in reads
    // of under 64 KiB, as the command allows).
    Bytes deviceBytes(std::uint64_t fd, std::uint64_t blocks)
    {
        Bytes out;
        for (std::uint64_t b = 0; b < blocks; b += 64) {
            const Bytes part =
                probe_->readFile(fd, b, static_cast<std::uint32_t>(std::min<std::uint64_t>(64, blocks - b)));
            out.insert(out.end(), part.begin(), part.end());
        }
        return out;
    }
    void shoot(const QString& name)
    {
        QDir().mkpath(SCREENSHOT_DIR);
        window_->grabWindow().save(QDir(SCREENSHOT_DIR).filePath(name + ".png"));
    }
    // Opens a transfer dialog from its toolbar button; its file chooser
    // opens at once and is closed as a user who cancels it.
    QObject* openTransferDialog(const QString& button, const QString& dialogName)
    {
        if (!click(need(button)))
            return nullptr;
        QObject* dialog = find(page_, dialogName);
        if (!dialog || !QTest::qWaitFor([&] { return dialog->property("opened").toBool(); }, kLong))
            return nullptr;
        QObject* chooser = nullptr;
        (void)QTest::qWaitFor([&] { return (chooser = dialog->property("chooser").value<QObject*>()) != nullptr; },
                              kLong);
        if (!chooser || !QTest::qWaitFor([&] { return chooser->property("visible").toBool(); }, kLong))
            return nullptr;
        QMetaObject::invokeMethod(chooser, "close");
        return dialog;
    }
    bool download(const QString& path, int formatIndex)
    {
        QObject* dialog = openTransferDialog("downloadButton", "downloadDialog");
        if (!dialog)
            return false;
        dialog->setProperty("fileUrl", QUrl::fromLocalFile(path));
        dialog->setProperty("formatIndex", formatIndex);
        if (!click(need("downloadOk", dialog)))
            return false;
        return QTest::qWaitFor([&] { return !transferActive(); }, 5 * kLong);
    }

private slots:
    void initTestCase()
    {
        connect(qApp, SIGNAL(errorMsg(QVariant)), this, SLOT(onError(QVariant)));
        const auto windows = QGuiApplication::topLevelWindows();
        for (QWindow* w : windows)
            if (auto* q = qobject_cast<QQuickWindow*>(w); q && item(q->contentItem(), "main"))
                window_ = q;
        QVERIFY(window_);
        QVERIFY(QTest::qWaitForWindowExposed(window_));
        probe_ = std::make_unique<StreamCask::Interface>(linklib::connect(rig->launcher->address_text()),
                                                         StreamCask::Interface::Worker{});
    }

    void selectTheInstrumentAndRunStreamCask()
    {
        QQuickItem* row = need("tessivRow0");
        QVERIFY(row);
        QTRY_VERIFY_WITH_TIMEOUT(row->property("text").toString().contains("00001a2b"), kLong);
        QVERIFY(click(row));
        QTRY_VERIFY_WITH_TIMEOUT(item(window_->contentItem(), "appsTab")->property("checked").toBool(), kLong);
        QQuickItem* app = need("appRow0");
        QVERIFY(app);
        QCOMPARE(item(app, "appName")->property("text").toString(), QString(" StreamCask"));
        shoot("e2e-loader");
        QVERIFY(click(app));
        // Starting the plug-in blocks inside the click until its page exists.
        QVERIFY(click(need("runAppButton")));
        page_ = need("StreamCaskRoot");
        QVERIFY(page_);
        QCOMPARE(errors_, QStringList{});
        gui_ = qvariant_cast<QObject*>(qmlContext(page_)->contextProperty("streamcask"));
        QVERIFY(gui_);
        QCOMPARE(probe_->features().application, 22u);
        QCOMPARE(QSize(window_->width(), window_->height()), QSize(1200, 700)); // the window took the page's size
    }

    // The ADC trace is drawn from the first samples message on, with
    // nothing else happening on the page: pixels of the line's colour appear
    // inside the plot's frame on a grab of the window. (The instrument sends
    // samples every 200 ms; the deadline only bounds a failing run.)
    void adcPlotDrawsWithoutAnyOtherChange()
    {
        QQuickItem* area = need("plotArea", need("adcPlot"));
        QVERIFY(area);
        const QRectF frame = area->mapRectToScene(QRectF(0, 0, area->width(), area->height())).adjusted(3, 3, -3, -3);
        const auto drawn = [&] {
            const QImage image = window_->grabWindow();
            const qreal ratio = image.devicePixelRatio();
            for (int y = int(frame.top() * ratio); y < int(frame.bottom() * ratio); ++y)
                for (int x = int(frame.left() * ratio); x < int(frame.right() * ratio); ++x) {
                    const QColor c = image.pixelColor(x, y);
                    if (c.red() > 200 && c.green() < 80 && c.blue() < 80)
                        return true;
                }
            return false;
        };
        QVERIFY2(QTest::qWaitFor(drawn, kLong), "no trace inside the ADC plot's frame");
        shoot("e2e-adc-drawn");
    }

    void createARecording()
    {
        QVERIFY(click(need("newButton")));
        QObject* dialog = find(page_, "newFileDialog");
        QVERIFY(dialog);
        QTRY_VERIFY_WITH_TIMEOUT(dialog->property("opened").toBool(), kLong);
        need("newFileName", dialog)->setProperty("text", recording_);
        need("newFileLength", dialog)->setProperty("samples", 1e6);
        shoot("e2e-newfile");
        QVERIFY(click(need("newFileOk", dialog)));
        QVERIFY(select(recording_));
        QCOMPARE(item(page_, "formatText")->property("text").toString(), QString("12 bit Real Recording"));
        QCOMPARE(item(page_, "sizeText")->property("text").toString(), QString("1.50 MB")); // 2931 blocks
        QVERIFY(!item(page_, "playButton")->isEnabled());                                   // nothing recorded yet
        QVERIFY(item(page_, "recordButton")->isEnabled());
    }

    void recordIt()
    {
        QVERIFY(select(recording_));
        QSignalSpy started(gui_, SIGNAL(recordActiveChanged()));
        QVERIFY(click(item(page_, "recordButton")));
        QVERIFY(!started.isEmpty()); // on at once, off when the instrument reports the end
        QTRY_VERIFY_WITH_TIMEOUT(!gui_->property("recordActive").toBool(), kLong);
        QCOMPARE(errors_, QStringList{});
        QVERIFY(select(recording_));
        QTRY_COMPARE_WITH_TIMEOUT(nsamples(), 2931.0 * 512 * 2 / 3, kLong); // the whole file
        QTRY_VERIFY_WITH_TIMEOUT(item(page_, "playButton")->isEnabled(), kLong);
    }

    void downloadAsRawIsTheDevicesBytes()
    {
        QVERIFY(select(recording_));
        const QString path = rig->dir.filePath("raw.bin");
        QVERIFY(download(path, 1));
        const std::uint64_t fd = fdOf(recording_);
        const Bytes device = deviceBytes(fd, 2931);
        const Bytes saved = readAll(path.toStdString());
        QCOMPARE(saved.size(), device.size());
        QVERIFY(saved == device);
        // A recording of the tone, not of silence.
        const auto x = unpack12(saved);
        QVERIFY(*std::max_element(x.begin(), x.end()) > 200);
        QCOMPARE(errors_, QStringList{});
    }

    // The whole recording as Volts: one float a sample, the filter's input
    // completed with zeros past the end of the file.
    void downloadAsVoltsFollowsTheCalibration()
    {
        QVERIFY(select(recording_));
        const QString path = rig->dir.filePath("volts.bin");
        QVERIFY(download(path, 0));
        const std::uint64_t fd = fdOf(recording_);
        const StreamCask::file info = probe_->fileInfo(fd);
        std::vector<std::int32_t> x = unpack12(deviceBytes(fd, 2931));
        const std::size_t n = x.size();
        QCOMPARE(static_cast<double>(n), static_cast<double>(info.meta.nsamples));
        x.resize(n + 40, 0);
        const auto want = voltsReference(probe_->getFir(info.meta.monitor_in != 0, info.meta.atten), x, n);
        const Bytes saved = readAll(path.toStdString());
        QCOMPARE(saved.size(), 4 * n);
        std::vector<float> got(n);
        std::memcpy(got.data(), saved.data(), saved.size());
        for (std::size_t j = 0; j < n; ++j)
            if (got[j] != want[j])
                QFAIL(qPrintable(QString("sample %1: %2, want %3").arg(j).arg(got[j]).arg(want[j])));
        QCOMPARE(errors_, QStringList{});
    }

    // A download cancelled while it runs leaves nothing under the chosen
    // name (its bytes went to a temporary file, removed). Whether the cancel
    // comes before the stream's end depends on the machine's speed; either
    // way no truncated file may carry the name: it is absent, or complete.
    void cancelledDownloadLeavesNoFileUnderItsName()
    {
        QVERIFY(select(recording_));
        const QString path = rig->dir.filePath("cancelled.bin");
        QObject* dialog = openTransferDialog("downloadButton", "downloadDialog");
        QVERIFY(dialog);
        dialog->setProperty("fileUrl", QUrl::fromLocalFile(path));
        dialog->setProperty("formatIndex", 0); // Volts: 4 bytes a sample
        QVERIFY(click(need("downloadOk", dialog)));
        QMetaObject::invokeMethod(gui_, "cancelTransfer");
        QTRY_VERIFY_WITH_TIMEOUT(!transferActive(), 5 * kLong);
        const qint64 whole = qint64(4) * qint64(nsamples());
        if (QFileInfo::exists(path))
            QCOMPARE(QFileInfo(path).size(), whole); // finished before the cancel arrived
        // Nor a temporary file beside it.
        for (const QString& name : QDir(rig->dir.path()).entryList(QDir::Files | QDir::Hidden))
            QVERIFY2(!name.startsWith(".cancelled"), qPrintable(name));
        QCOMPARE(errors_, QStringList{});
    }

    void uploadA16BitFileAndPlayIt()
    {
        // 65536 random samples (256 blocks).
        Bytes samples(131072);
        std::mt19937 rng(7);
        for (auto& b : samples)
            b = static_cast<std::uint8_t>(rng());
        const QString path = rig->dir.filePath("up16.bin");
        writeFile(path, samples);
        QObject* dialog = openTransferDialog("uploadButton", "uploadDialog");
        QVERIFY(dialog);
        dialog->setProperty("fileUrl", QUrl::fromLocalFile(path));
        need("uploadName", dialog)->setProperty("text", uploaded_);
        need("uploadFormat", dialog)->setProperty("currentIndex", 1);
        shoot("e2e-upload");
        QVERIFY(click(need("uploadOk", dialog)));
        QTRY_VERIFY_WITH_TIMEOUT(!transferActive(), 5 * kLong);
        QCOMPARE(errors_, QStringList{});
        QVERIFY(select(uploaded_));
        QCOMPARE(item(page_, "formatText")->property("text").toString(), QString("16 bit Real"));
        QCOMPARE(deviceBytes(fdOf(uploaded_), 256), samples);

        // Played over its whole range: the transmit path played exactly its samples.
        QSignalSpy playing(gui_, SIGNAL(playActiveChanged()));
        QVERIFY(click(item(page_, "playButton")));
        QVERIFY(!playing.isEmpty());
        QTRY_VERIFY_WITH_TIMEOUT(!gui_->property("playActive").toBool(), kLong);
        const auto capture = rig->state.instrument() / "capture.bin";
        QTRY_COMPARE_WITH_TIMEOUT(readAll(capture).size(), samples.size(), kLong);
        QVERIFY(readAll(capture) == samples);
        QCOMPARE(errors_, QStringList{});
    }

    // The instrument sends samples every 200 ms; the spectrum's line follows,
    // its peak at the tone's frequency.
    void spectrumUpdatesWithTheTonesPeak()
    {
        QQuickItem* plot = need("spectrumPlot");
        QVERIFY(plot);
        // The line's PlotData belongs to the plug-in's own copy of the class:
        // reached through its meta-object only.
        QObject* data = item(plot, "plotLine")->property("data").value<QObject*>();
        QVERIFY(data);
        QSignalSpy updates(data, SIGNAL(update()));
        QTRY_VERIFY_WITH_TIMEOUT(updates.size() >= 5, kLong);
        const std::vector<float> y = values(data);
        QCOMPARE(y.size(), std::size_t(128));
        const auto peak = std::max_element(y.begin(), y.end());
        const double frequency = 2.39e9 + double(peak - y.begin()) * 2e8 / 256;
        QCOMPARE(frequency, 2.39e9 + kTone);
        std::vector<float> sorted = y;
        std::nth_element(sorted.begin(), sorted.begin() + 64, sorted.end());
        QVERIFY2(*peak - sorted[64] > 40, qPrintable(QString("peak %1 dB, median %2 dB").arg(*peak).arg(sorted[64])));
        // The ADC trace too.
        QObject* trace = item(need("adcPlot"), "plotLine")->property("data").value<QObject*>();
        QVERIFY(trace);
        QCOMPARE(values(trace).size(), std::size_t(1024));
        QVERIFY(select(recording_));
        QTest::qWait(400); // the selection's highlight glides over in 200 ms
        shoot("e2e-page");
    }

    // Close while something runs asks first, saying what stops; Cancel
    // keeps it running; Stop and close ends it and, once the instrument has
    // reported the end, returns to the loader. (A looping playback: a
    // recording fills this instrument's small disk in under a second; the
    // page's tests cover the recording's wording with a fake controller.)
    void closingWhileSomethingRunsAsksThenReturnsToTheLoader()
    {
        QVERIFY(select(uploaded_));
        QQuickItem* loop = need("loopBox");
        QVERIFY(loop);
        if (!loop->property("checked").toBool())
            QVERIFY(click(loop));
        QVERIFY(click(item(page_, "playButton")));
        QTRY_VERIFY_WITH_TIMEOUT(gui_->property("playActive").toBool(), kLong);

        QObject* ask = find(page_, "closeDialog");
        QVERIFY(ask);
        QVERIFY(click(need("closeButton")));
        QTRY_VERIFY_WITH_TIMEOUT(ask->property("opened").toBool(), kLong);
        QVERIFY(need("closeText", ask)->property("text").toString().contains("stops the playback"));
        shoot("e2e-close-asks");
        QMetaObject::invokeMethod(ask, "reject");
        QTRY_VERIFY_WITH_TIMEOUT(!ask->property("visible").toBool(), kLong);
        QVERIFY(!page_.isNull());
        QVERIFY(gui_->property("playActive").toBool()); // still playing

        QVERIFY(click(need("closeButton")));
        QTRY_VERIFY_WITH_TIMEOUT(ask->property("opened").toBool(), kLong);
        QMetaObject::invokeMethod(ask, "accept");
        QTRY_VERIFY_WITH_TIMEOUT(page_.isNull(), kLong);
        QQuickItem* main = need("main");
        QVERIFY(main);
        QTRY_VERIFY_WITH_TIMEOUT(main->parentItem() == window_->contentItem(), kLong);
        // The plug-in ended its program: the launcher answers, the list has it.
        QTRY_VERIFY_WITH_TIMEOUT(
            [&] {
                try {
                    return StreamCask::Interface(linklib::connect(rig->launcher->address_text()),
                                                 StreamCask::Interface::Worker{})
                               .features()
                               .application == 0;
                } catch (const std::exception&) {
                    return false;
                }
            }(),
            kLong);
        QTRY_VERIFY_WITH_TIMEOUT(item(window_->contentItem(), "tessivRow0") != nullptr, kLong);
        QTRY_VERIFY_WITH_TIMEOUT(item(window_->contentItem(), "spinner")->isVisible(), kLong); // searching again
        shoot("e2e-loader-again");
        QCOMPARE(errors_, QStringList{});
    }

public slots:
    void onError(QVariant message) { errors_ << message.toString(); }
};

namespace {

// Runs the scenario once the program's event loop runs, then ends the program
// with its result.
void startScenario()
{
    QTimer::singleShot(0, qApp, [] {
        Scenario scenario;
        const int failed = QTest::qExec(&scenario, static_cast<int>(rig->testArgs.size()), rig->testArgs.data());
        QCoreApplication::exit(failed ? 1 : 0);
    });
}

} // namespace

Q_COREAPP_STARTUP_FUNCTION(startScenario)

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY")) {
        std::printf("SKIP: no display; run under xvfb-run -a\n");
        return 77;
    }
    // A run-time directory of its own: no USB instrument of anyone else's is
    // listed.
    QTemporaryDir runtime(QDir::tempPath() + "/tessiv-runtime-XXXXXX");
    qputenv("XDG_RUNTIME_DIR", runtime.path().toLocal8Bit());
    Rig r;
    rig = &r;
    // The scenario's own arguments (test function names, -v2, ...) after "--".
    r.testArgs.push_back(argv[0]);
    int programArgs = argc;
    for (int i = 1; i < argc; ++i)
        if (std::string(argv[i]) == "--") {
            programArgs = i;
            for (int j = i + 1; j < argc; ++j)
                r.testArgs.push_back(argv[j]);
            break;
        }
    r.launcher = std::make_unique<e2e::Launcher>(
        r.state, r.address,
        std::vector<std::string>{"tone_frequency=" + std::to_string(kTone), "tx_capture=capture.bin"});
    qputenv("TESSIV_SEARCH", r.launcher->address_text().c_str());
    const int result = loader::entryPoint(programArgs, argv, QUrl(QStringLiteral("qrc:/ZelLoader/Main.qml")));
    r.launcher->stop();
    rig = nullptr;
    return result;
}

#include "streamcask_e2e.moc"
