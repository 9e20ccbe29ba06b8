// The loader's instrument list against real tessiv-emulator processes on
// loopback addresses of its own. Reports:
//   start_to_row      ms from starting a launcher process to its row in the
//                     list (the search asks twice a second), per run
//   stall_idle        the GUI thread's longest gap between 1 ms timer ticks
//                     with no instrument, measured first in the same run
//   stall_churn       the same while instruments start, are listed and
//                     identified (features, MAC address), stop and expire,
//                     again and again; and its ratio to stall_idle
//   query_start_max   the longest the GUI thread took to start those
//                     queries for every row at once
// Usage: loader_bench [seconds of churn, default 20]
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <optional>
#include <thread>
#include <vector>

#include "host/testkit/fake_instrument.hpp"
#include "host/testkit/launcher_fixture.hpp"
#include "host/testkit/screenshots.hpp"
#include "loader/comms_thread.hpp"
#include "stall_meter.hpp"
#include "zelqml/handler_application.hpp"

namespace {

std::string freeAddress()
{
    for (;;) {
        const std::uint32_t a = fake::random_loopback();
        const int fd = fake::bind_socket(SOCK_STREAM, a, wire::kControlPort);
        if (fd < 0)
            continue;
        ::close(fd);
        return wire::format_ipv4(a);
    }
}

// One emulated instrument as a child process.
class Instrument {
public:
    Instrument(const QString& state, const std::string& address, int serial) : address_(address)
    {
        args_ = QStringList{"--state",
                            state,
                            "--address",
                            QString::fromStdString(address),
                            "--serial",
                            QString::number(serial, 16),
                            "--boot-delay-ms",
                            "300",
                            "ssd_capacity=268435456"};
    }
    ~Instrument() { stop(); }
    void start()
    {
        process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process_.setStandardOutputFile(QProcess::nullDevice());
        process_.start(TESSIV_EMULATOR, args_);
        process_.waitForStarted();
    }
    void stop()
    {
        if (process_.state() == QProcess::NotRunning)
            return;
        process_.terminate(); // SIGTERM to its own pid
        if (!process_.waitForFinished(15000)) {
            process_.kill();
            process_.waitForFinished();
        }
    }
    bool running() const { return process_.state() != QProcess::NotRunning; }
    const std::string& address() const { return address_; }

private:
    std::string address_;
    QStringList args_;
    QProcess process_;
};

void runFor(int ms) { hosttest::run_events_for(ms); }

template <typename Pred> bool waitFor(Pred pred, int ms)
{
    QElapsedTimer t;
    t.start();
    while (!pred()) {
        if (t.elapsed() > ms)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    HandlerApplication app(argc, argv);
    const int churnSeconds = argc > 1 ? std::max(1, atoi(argv[1])) : 20;
    QTemporaryDir states;
    constexpr int kInstruments = 3;
    std::vector<std::unique_ptr<Instrument>> instruments;
    std::string search;
    for (int i = 0; i < kInstruments; ++i) {
        auto address = freeAddress();
        search += (i ? "," : "") + address;
        instruments.push_back(std::make_unique<Instrument>(states.filePath(QString("i%1").arg(i)), address, 0x100 + i));
    }
    qputenv("TESSIV_SEARCH", search.c_str());
    CommsThread comms;
    auto rows = [&] { return comms.model().rowCount(); };

    // Launcher start to listed row.
    std::vector<double> startToRow;
    for (int run = 0; run < 5; ++run) {
        QElapsedTimer t;
        t.start();
        instruments[0]->start();
        if (!waitFor([&] { return rows() == 1; }, 30000)) {
            std::fprintf(stderr, "loader_bench: the instrument was not listed\n");
            return 1;
        }
        startToRow.push_back(static_cast<double>(t.nsecsElapsed()) / 1e6);
        instruments[0]->stop();
        if (!waitFor([&] { return rows() == 0; }, 30000))
            return 1;
    }
    std::sort(startToRow.begin(), startToRow.end());
    std::printf("start_to_row      min %.0f ms  median %.0f ms  max %.0f ms  (%zu runs)\n", startToRow.front(),
                startToRow[startToRow.size() / 2], startToRow.back(), startToRow.size());

    // The GUI thread idle, then with instruments coming and going.
    StallMeter meter;
    meter.start();
    runFor(3000);
    meter.stop();
    const double idle = meter.maxMs();
    std::printf("stall_idle        max %.2f ms  p99 %.2f ms\n", idle, meter.percentileMs(0.99));

    // Instruments start and stop on a thread of their own (starting and
    // ending processes must not stall the thread being measured); the GUI
    // thread asks each row what the Info page asks.
    for (auto& i : instruments)
        i->stop();
    std::atomic<bool> churning{true};
    std::thread driver([&] {
        std::vector<std::unique_ptr<e2e::StateDir>> dirs(kInstruments);
        std::vector<std::optional<e2e::Launcher>> live(kInstruments);
        for (int step = 0; churning; ++step) {
            const std::size_t i = static_cast<std::size_t>(step % kInstruments);
            if (live[i]) {
                live[i].reset();
            } else {
                if (!dirs[i])
                    dirs[i] = std::make_unique<e2e::StateDir>();
                live[i].emplace(*dirs[i], *wire::parse_ipv4(instruments[i]->address()),
                                std::vector<std::string>{"--serial", std::to_string(200 + i)});
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(700));
        }
    });
    QTimer ask;
    int listed = 0;
    double askMax = 0;
    QObject::connect(&ask, &QTimer::timeout, [&] {
        QElapsedTimer t;
        t.start();
        for (TessivListElement* e : comms.model()) {
            e->getFeatures();
            e->getMacAddress();
        }
        askMax = std::max(askMax, static_cast<double>(t.nsecsElapsed()) / 1e6);
        listed = std::max(listed, rows());
    });
    ask.start(700);
    meter.start();
    runFor(churnSeconds * 1000);
    meter.stop();
    ask.stop();
    churning = false;
    driver.join();
    std::printf("query_start_max   %.2f ms  (the GUI thread starting every row's queries once)\n", askMax);
    std::printf("stall_churn       max %.2f ms  p99 %.2f ms  (%d s, up to %d rows)  max/idle %.1f\n", meter.maxMs(),
                meter.percentileMs(0.99), churnSeconds, listed, idle > 0 ? meter.maxMs() / idle : 0.0);
    return 0;
}
