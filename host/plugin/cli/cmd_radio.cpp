// rx, tx, agc, spectrum.
#include <algorithm>
#include <chrono>
#include <cmath>

#include <fmt/format.h>

#include "commands.hpp"
#include "interrupt.hpp"
#include "plugin/core/spectrum.hpp"
#include "zellib/exception_format.hpp"

namespace StreamCask::cli {

namespace {

using namespace std::chrono_literals;

// The plug-in's start-up receive and transmit settings.
constexpr bool kStartMonitorIn = true;
constexpr double kStartPower = -20;

std::string portName(bool monitorIn) { return monitorIn ? "Monitor In" : "Tx / Rx"; }

bool parsePort(const std::string& text)
{
    if (text == "monitor") return true;
    if (text == "txrx") return false;
    throw UsageError(fmt::format("--port {}: not one of monitor, txrx", text));
}

// dB to the attenuator's 0.5 dB steps, 0...63.
std::uint8_t attenSteps(double db)
{
    const double steps = db * 2;
    if (!(steps >= 0 && steps <= 63) || steps != std::floor(steps))
        throw UsageError(fmt::format("--atten {}: from 0 to 31.5 dB in steps of 0.5 dB", db));
    return static_cast<std::uint8_t>(steps);
}

// The spectrum's values are mean squares in volts^2 on the live scale,
// sqrt(0.1) x 10^(P/20) per full-scale count; into 50 ohm that is dBm after
// adding 10 log10(1000 / 50).
constexpr double kDbmOffset = 13.010299956639813;

void addReceiveOptions(QCommandLineParser& p)
{
    addOption(p, "atten", "Receive attenuation in dB, 0 to 31.5 in steps of 0.5.", "DB");
    addOption(p, "port", "Receive port: monitor (Monitor In) or txrx (Tx / Rx).", "PORT");
}

} // namespace

void defineRx(QCommandLineParser& p) { addReceiveOptions(p); }

int runRx(Invocation& inv)
{
    const auto db = inv.number("atten");
    const auto port = inv.value("port");
    if (!db && !port) throw UsageError("rx: give --atten, --port or both");
    const std::uint8_t steps = attenSteps(db.value_or(0));
    const bool monitorIn = port ? parsePort(*port) : kStartMonitorIn;
    Session& s = inv.session();
    s.client().rxSetup(monitorIn, steps);
    const calibration cal = s.client().getFir(monitorIn, steps);
    fmt::print("Receive: {}, attenuation {:.1f} dB, full scale {:.2f} dBm\n", portName(monitorIn), steps * 0.5,
               cal.full_scale_dbm);
    return 0;
}

void defineTx(QCommandLineParser& p)
{
    addOption(p, "power", "Full-scale transmit power in dBm, -60 to 5.", "DBM");
    addOption(p, "gain", "Digital gain in dB, -6 to 50.", "DB");
}

int runTx(Invocation& inv)
{
    const auto power = inv.number("power");
    const auto gain = inv.number("gain");
    if (!power && !gain) throw UsageError("tx: give --power, --gain or both");
    const double p = power.value_or(kStartPower);
    const double g = gain.value_or(0);
    if (!(p >= -60 && p <= 5)) throw UsageError(fmt::format("--power {}: from -60 to 5 dBm", p));
    if (!(g >= -6 && g <= 50)) throw UsageError(fmt::format("--gain {}: from -6 to 50 dB", g));
    Session& s = inv.session();
    s.client().txSetup(p, g);
    // The instrument gives the Tx / Rx port to the transmitter with every
    // transmit setting.
    fmt::print("Transmit: full scale {:.2f} dBm, digital gain {:.2f} dB (the Tx / Rx port goes to the transmitter: "
               "the receiver listens on Monitor In)\n",
               p, g);
    return 0;
}

int runAgc(Invocation& inv)
{
    const std::string v = inv.arg(0);
    if (v != "on" && v != "off") throw UsageError(fmt::format("agc {}: on or off", v));
    Session& s = inv.session();
    s.client().agc(v == "on");
    fmt::print("Automatic gain {}\n", v);
    return 0;
}

void defineSpectrum(QCommandLineParser& p)
{
    addOption(p, "csv", "Print every bin: frequency_hz,level_dbm.");
    addOption(p, "follow", "A line for every new spectrum until Ctrl-C.");
    addReceiveOptions(p);
}

int runSpectrum(Invocation& inv)
{
    const auto db = inv.number("atten");
    const auto port = inv.value("port");
    const std::uint8_t steps = attenSteps(db.value_or(0));
    const bool monitorIn = port ? parsePort(*port) : kStartMonitorIn;
    const bool csv = inv.isSet("csv");
    const bool followOn = inv.isSet("follow");

    Session& s = inv.session();
    Client& c = s.client();
    if (db || port) c.rxSetup(monitorIn, steps);
    const LiveFilter h = liveFilter(c.getFir(monitorIn, steps));
    const Spectrum spectrum;
    // The plug-in's axis: 2390 MHz + i x 200 MHz / 256 (in double, exact).
    auto frequency = [](std::size_t i) { return 2.39e9 + static_cast<double>(i) * 2e8 / Spectrum::kN; };

    // Samples every 200 ms, as the plug-in asks, for as long as we look.
    c.setSampleMessagePeriod(2);
    struct Off {
        Client& c;
        ~Off()
        {
            try {
                c.setSampleMessagePeriod(0);
            } catch (...) {
            }
        }
    } off{c};

    // The first message may show samples from before the settings.
    std::uint64_t wanted = s.events().snapshot().samplesSeen + 2;
    std::vector<float> levels, trace;
    for (;;) {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        Events::State st;
        for (;;) {
            st = s.events().waitFor(100ms, [&](const Events::State& x) { return x.samplesSeen >= wanted; });
            if (st.samplesSeen >= wanted) break;
            if (interrupted()) return followOn ? 0 : kInterruptedStatus;
            s.checkConnection();
            if (std::chrono::steady_clock::now() > deadline)
                throw ExceptionFormat("The instrument sent no samples message within 10 s");
        }
        wanted = st.samplesSeen + 1;
        spectrum.process(st.samples, h, levels, trace);
        if (csv) {
            fmt::print("frequency_hz,level_dbm\n");
            for (std::size_t i = 0; i < levels.size(); ++i)
                fmt::print("{:.0f},{:.2f}\n", frequency(i), levels[i] + kDbmOffset);
        } else {
            const auto peak = static_cast<std::size_t>(std::max_element(levels.begin(), levels.end()) - levels.begin());
            fmt::print("peak {:.3f} MHz  {:.1f} dBm\n", frequency(peak) / 1e6, levels[peak] + kDbmOffset);
        }
        std::fflush(stdout);
        if (!followOn) return 0;
    }
}

} // namespace StreamCask::cli
