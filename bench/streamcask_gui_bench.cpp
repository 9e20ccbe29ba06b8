// StreamCask's page on a display, as the loader shows it: the built
// StreamCask.zelplugin created in a QQuickWindow against an emulated
// instrument (tone source) on a loopback address of its own. Reports:
//   plots      spectrum and ADC line updates: their count and the gaps
//              between them (the instrument sends samples every 200 ms),
//              frames drawn, and the GUI thread's longest gap between 1 ms
//              timer ticks while only the live plots run
//   upload     a 1 GiB PC file uploaded (16-bit): MiB/s, the GUI thread's
//              longest gap and its 99th percentile, frames drawn meanwhile
//   download   the same file streamed back as Raw into a PC file: the same
// Both transfers run twice; the first pass also draws the status bar's
// progress items for the first time. STREAMCASK_BENCH_HIDDEN=1 runs it all
// without showing the window (the share of the drawing).
// A screenshot of the page halfway through the upload goes to
// SCREENSHOT_DIR/real-transfer.png.
// Usage (needs a display): xvfb-run -a streamcask_gui_bench [seconds of plots, default 10]
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QFontDatabase>
#include <QLibrary>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <random>
#include <vector>

#include "host/testkit/launcher_fixture.hpp"
#include "host/testkit/screenshots.hpp"
#include "linklib/linklib.hpp"
#include "loader/qml/zelloader_resources.hpp"
#include "plugin/core/output_format.hpp"
#include "plugin/interface/streamcask_interface.hpp"
#include "stall_meter.hpp"
#include "zellib/plugin_api.hpp"
#include "zellib/qml_int64.hpp"
#include "zelqml/handler_application.hpp"

namespace {

constexpr qint64 kBytes = qint64{1} << 30;

// Times of a signal's emissions as they reach this thread (connected by
// name: the plug-in has its own copies of its classes).
class Ticks : public QObject {
    Q_OBJECT
public:
    Ticks(QObject* sender, const char* signal, const QElapsedTimer& clock) : clock_(clock)
    {
        connect(sender, signal, this, SLOT(tick()));
    }
    std::vector<qint64> times;
public slots:
    void tick() { times.push_back(clock_.nsecsElapsed()); }

private:
    const QElapsedTimer& clock_;
};

// Runs the event loop for `ms` (sleeping in it, as the program does).
void runFor(int ms) { hosttest::run_events_for(ms); }

template <typename Pred> bool waitFor(Pred pred, int ms)
{
    QElapsedTimer t;
    t.start();
    while (!pred()) {
        if (t.elapsed() > ms)
            return false;
        runFor(5);
    }
    return true;
}

QObject* findNamed(QObject* root, const QString& name)
{
    std::vector<QObject*> queue{root};
    for (std::size_t i = 0; i < queue.size(); ++i) {
        QObject* o = queue[i];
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

std::vector<double> intervalsMs(const std::vector<qint64>& times)
{
    std::vector<double> out;
    for (std::size_t i = 1; i < times.size(); ++i)
        out.push_back((times[i] - times[i - 1]) / 1e6);
    return out;
}

} // namespace

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY")) {
        std::printf("streamcask_gui_bench: needs a display; run it under xvfb-run -a\n");
        return 0;
    }
    const int plotSeconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
    HandlerApplication app(argc, argv);
    QQuickStyle::setStyle(QStringLiteral("Fusion"));
    zelloader_init_resources();
    QFontDatabase::addApplicationFont(QStringLiteral(":/ZelLoader/fonts/Roboto-Regular.ttf"));
    QFontDatabase::addApplicationFont(QStringLiteral(":/ZelLoader/fonts/RobotoMono-Regular.ttf"));
    QCoreApplication::setOrganizationName(QStringLiteral("Orbelworks"));
    QCoreApplication::setOrganizationDomain(QStringLiteral("orbelworks.com"));
    QmlInt64::registerType();
    qRegisterMetaType<StreamCask::metadata>("StreamCask::metadata");

    e2e::StateDir state;
    e2e::Launcher launcher(state, e2e::free_address(), {"ssd_capacity=4294967296", "tone_frequency=29687500"});
    QTemporaryDir dir;

    QLibrary library(QStringLiteral(STREAMCASK_PLUGIN));
    auto get = reinterpret_cast<GetPluginAPI>(library.resolve(kPluginEntryPoint));
    if (!get) {
        std::fprintf(stderr, "%s\n", qPrintable(library.errorString()));
        return 1;
    }
    QQuickWindow window;
    window.resize(1200, 700);
    // STREAMCASK_BENCH_HIDDEN=1: the same without drawing (to tell the
    // drawing's share from the rest).
    if (!qEnvironmentVariableIsSet("STREAMCASK_BENCH_HIDDEN"))
        window.show();
    QObject errors;
    QObject::connect(&app, &HandlerApplication::errorMsg, &errors,
                     [](const QVariant& message) { std::printf("error shown: %s\n", qPrintable(message.toString())); });
    QQmlEngine engine;
    engine.addImportPath(QStringLiteral(":/"));
    auto* context = new QQmlContext(engine.rootContext());
    const QByteArray path = library.fileName().toUtf8();
    QQuickItem* root = get()->create(context, linklib::connect(launcher.address_text()), path.constData());
    if (!root)
        return 1;
    root->setParent(context);
    root->setParentItem(window.contentItem());
    QObject* gui = context->contextProperty(QStringLiteral("streamcask")).value<QObject*>();
    StreamCask::Interface probe(linklib::connect(launcher.address_text()), StreamCask::Interface::Worker{});

    // ---- the live plots ----------------------------------------------------------
    auto lineData = [&](const char* plot) {
        QObject* line = findNamed(findNamed(root, plot), QStringLiteral("plotLine"));
        return line ? line->property("data").value<QObject*>() : nullptr;
    };
    QObject* spectrum = lineData("spectrumPlot");
    QObject* samples = lineData("adcPlot");
    if (!spectrum || !samples) {
        std::fprintf(stderr, "the plots' lines are not there\n");
        return 1;
    }
    QElapsedTimer clock;
    clock.start();
    runFor(2000); // the first messages, fonts, the first frames
    {
        Ticks spectrumTicks(spectrum, SIGNAL(update()), clock);
        Ticks sampleTicks(samples, SIGNAL(update()), clock);
        Ticks frameTicks(&window, SIGNAL(frameSwapped()), clock);
        StallMeter meter;
        meter.start();
        runFor(plotSeconds * 1000);
        meter.stop();
        const auto gaps = intervalsMs(spectrumTicks.times);
        const auto sampleGaps = intervalsMs(sampleTicks.times);
        const double meanGap = gaps.empty() ? 0
                                            : (spectrumTicks.times.back() - spectrumTicks.times.front()) / 1e6 /
                                                  static_cast<double>(gaps.size());
        std::printf("plots     %d s: %zu spectrum and %zu ADC updates, spectrum every %.1f ms (max %.1f ms), "
                    "ADC max gap %.1f ms; %zu frames; GUI stall max %.2f ms p99 %.2f ms, %zu gaps over 30 ms\n",
                    plotSeconds, spectrumTicks.times.size(), sampleTicks.times.size(), meanGap,
                    gaps.empty() ? 0 : *std::max_element(gaps.begin(), gaps.end()),
                    sampleGaps.empty() ? 0 : *std::max_element(sampleGaps.begin(), sampleGaps.end()),
                    frameTicks.times.size(), meter.maxMs(), meter.percentileMs(0.99), meter.over(30));
    }

    // ---- 1 GiB up and down ---------------------------------------------------------
    const QString upPath = dir.filePath(QStringLiteral("up.bin"));
    {
        QFile f(upPath);
        if (!f.open(QIODevice::WriteOnly))
            return 1;
        std::mt19937 rng(1);
        QByteArray chunk(1 << 20, 0);
        for (qint64 written = 0; written < kBytes; written += chunk.size()) {
            for (char& c : chunk)
                c = static_cast<char>(rng());
            f.write(chunk);
        }
    }
    const auto transfer = [&](const char* name, const std::function<void()>& start, const char* shot) {
        Ticks frameTicks(&window, SIGNAL(frameSwapped()), clock);
        StallMeter meter;
        QElapsedTimer t;
        meter.start();
        t.start();
        start();
        const double startMs = t.nsecsElapsed() / 1e6; // the part on the GUI thread (commands answered at once)
        bool shotTaken = shot == nullptr;
        const bool done = waitFor(
            [&] {
                if (!shotTaken && gui->property("transferProgress").toDouble() >= 0.5) {
                    QDir().mkpath(SCREENSHOT_DIR);
                    window.grabWindow().save(QDir(SCREENSHOT_DIR).filePath(shot));
                    shotTaken = true;
                }
                return !gui->property("transferActive").toBool();
            },
            600000);
        const double secs = t.elapsed() / 1000.0;
        meter.stop();
        std::printf("%-9s 1 GiB in %.1f s = %.0f MiB/s%s; %zu frames; GUI stall max %.2f ms p99 %.2f ms, "
                    "%zu gaps over 30 ms; the call itself %.1f ms\n",
                    name, secs, 1024 / secs, done ? "" : " (did not end)", frameTicks.times.size(), meter.maxMs(),
                    meter.percentileMs(0.99), meter.over(30), startMs);
        return done;
    };
    // Two passes each: the first draws the status bar's progress items for
    // the first time.
    for (int pass = 1; pass <= 2; ++pass) {
        const auto before = probe.listFiles();
        if (!transfer(
                pass == 1 ? "upload" : "upload 2",
                [&] {
                    QMetaObject::invokeMethod(
                        gui, "uploadFile", Q_ARG(QUrl, QUrl::fromLocalFile(upPath)),
                        Q_ARG(QString, QStringLiteral("bench-1GiB")),
                        Q_ARG(StreamCaskInterfaceEnums::FILE_FORMAT, StreamCaskInterfaceEnums::REAL_16));
                },
                pass == 1 ? "real-transfer.png" : nullptr))
            return 1;
        std::uint64_t fd = 0;
        for (std::uint64_t f : probe.listFiles())
            if (std::find(before.begin(), before.end(), f) == before.end())
                fd = f;
        StreamCask::metadata meta;
        meta.format = StreamCaskInterfaceEnums::REAL_16;
        meta.nsamples = static_cast<std::uint64_t>(kBytes / 2);
        const QString downPath = dir.filePath(QStringLiteral("down.bin"));
        if (!transfer(
                pass == 1 ? "download" : "download 2",
                [&] {
                    QMetaObject::invokeMethod(gui, "downloadFileAsync", Q_ARG(QmlInt64, QmlInt64(fd)),
                                              Q_ARG(QUrl, QUrl::fromLocalFile(downPath)),
                                              Q_ARG(StreamCask::metadata, meta), Q_ARG(double, 0),
                                              Q_ARG(double, static_cast<double>(meta.nsamples)),
                                              Q_ARG(StreamCaskEnums::OUTPUT_FORMAT, StreamCaskEnums::RAW));
                },
                nullptr))
            return 1;
        if (QFileInfo(downPath).size() != kBytes)
            std::printf("download: %lld bytes, not 1 GiB\n", QFileInfo(downPath).size());
        QMetaObject::invokeMethod(gui, "deleteFile", Q_ARG(QmlInt64, QmlInt64(fd)));
        QFile::remove(downPath);
    }

    delete context; // the plug-in ends its program
    launcher.stop();
    return 0;
}

#include "streamcask_gui_bench.moc"
