// record, play, stop: the instrument streams on its own; the command starts
// it and, with --wait, follows its status messages to the end notice.
#include <chrono>
#include <cmath>
#include <thread>

#include <fmt/format.h>

#include "commands.hpp"
#include "files.hpp"
#include "interrupt.hpp"
#include "progress_bar.hpp"
#include "units.hpp"
#include "zellib/exception_format.hpp"

namespace StreamCask::cli {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// How long the instrument may take to end a stream it was told to cancel.
constexpr auto kCancelGrace = 30s;

std::string portName(bool monitorIn) { return monitorIn ? "Monitor In" : "Tx / Rx"; }

enum class Stream { Recording, Playback };

// Waits for the end notice of `stream` (the count of notices passing
// `before`), drawing the status messages' progress as `total` samples.
// Ctrl-C sends `cancel` once and waits on for the notice. Returns whether
// it was cancelled.
template <typename Cancel>
bool follow(Session& s, Stream stream, std::uint64_t before, double total, ProgressBar* bar, Cancel cancel)
{
    auto ends = [stream](const Events::State& st) {
        return stream == Stream::Recording ? st.recordingEnds : st.playbackEnds;
    };
    bool cancelled = false;
    Clock::time_point cancelledAt;
    if (bar) bar->update(0); // shown from the start
    for (;;) {
        const Events::State st = s.events().waitFor(100ms, [&](const Events::State& x) { return ends(x) > before; });
        if (ends(st) > before) break;
        const std::uint64_t done = stream == Stream::Recording ? st.status.rx_position : st.status.tx_position;
        const std::uint64_t all = stream == Stream::Recording ? st.status.rx_total : st.status.tx_total;
        if (bar && all != 0) bar->update(static_cast<double>(done) / static_cast<double>(all) * total);
        if (interrupted() && !cancelled) {
            cancel();
            cancelled = true;
            cancelledAt = Clock::now();
        }
        if (cancelled && Clock::now() - cancelledAt > kCancelGrace)
            throw ExceptionFormat("The instrument did not end the {} it was told to cancel",
                                  stream == Stream::Recording ? "recording" : "playback");
        s.checkConnection();
    }
    if (bar && !cancelled) bar->update(total);
    return cancelled;
}

// The last progress a status message showed, as a fraction.
double lastFraction(Session& s, Stream stream)
{
    const progress p = s.events().snapshot().status;
    const std::uint64_t done = stream == Stream::Recording ? p.rx_position : p.tx_position;
    const std::uint64_t all = stream == Stream::Recording ? p.rx_total : p.tx_total;
    return all ? static_cast<double>(done) / static_cast<double>(all) : 0;
}

} // namespace

void defineRecord(QCommandLineParser& p)
{
    addOption(p, "wait", "Follow the recording to its end with a progress bar.");
    addOption(p, "accept-loss", "With --wait: end with status 0 also when samples were lost.");
}

int runRecord(Invocation& inv)
{
    Session& s = inv.session();
    Client& c = s.client();
    const FileEntry f = findFile(c, inv.arg(0));
    if (f.info.meta.format != StreamCaskInterfaceEnums::REAL_12_RAW)
        throw ExceptionFormat("{} is not a file to record into (format {}); make one with: streamcask create NAME "
                              "--seconds S",
                              fileLabel(f), formatName(f.info.meta.format));
    const std::uint64_t before = s.events().snapshot().recordingEnds;
    c.rxStart(f.id);
    const FileEntry now{f.id, c.fileInfo(f.id)}; // the device filled in samples, port and attenuation
    const metadata& m = now.info.meta;
    const double seconds = m.sample_rate ? static_cast<double>(m.nsamples) / m.sample_rate : 0;
    if (!inv.isSet("wait")) {
        s.keepProgram();
        fmt::print("Recording {} samples ({}) into {} from {} at {:.1f} dB; streamcask stop ends it early\n",
                   m.nsamples, duration(seconds), fileLabel(now), portName(m.monitor_in != 0), m.atten * 0.5);
        return 0;
    }
    ProgressBar bar("record", ProgressBar::Unit::Samples, static_cast<double>(m.nsamples));
    const bool cancelled =
        follow(s, Stream::Recording, before, static_cast<double>(m.nsamples), &bar, [&] { c.rxCancel(); });
    const double fraction = lastFraction(s, Stream::Recording);
    bar.finish();
    if (cancelled) {
        // The instrument does not say how far a cancelled recording got:
        // the last progress it sent is a lower bound, and the file keeps its
        // full length (what lies past its end is zeros or older data).
        const std::string partial = now.info.name + ".partial";
        c.renameFile(f.id, partial);
        fmt::print(stderr,
                   "streamcask: recording cancelled; the file is now {} \"{}\": at least {} of its {} samples were "
                   "recorded (about {:.0f} %, the last progress the instrument sent), and where its data ends is "
                   "unknown: the rest reads as zeros or older data\n",
                   f.id, printableName(partial), static_cast<std::uint64_t>(fraction * static_cast<double>(m.nsamples)),
                   m.nsamples, fraction * 100);
        return kInterruptedStatus;
    }
    // A recording the instrument had to end (its disk stopped answering)
    // ends with its notice too; the error queue says why.
    for (const DeviceError& e : c.takeErrors())
        if (e.code == 0)
            throw ExceptionFormat("The recording into {} ended early, at about {:.0f} %: {}", fileLabel(now),
                                  fraction * 100, e.text);
    fmt::print("Recorded {} samples ({}) into {} from {} at {:.1f} dB\n", m.nsamples, duration(seconds), fileLabel(now),
               portName(m.monitor_in != 0), m.atten * 0.5);
    recording_gaps gaps;
    try {
        // The end notice comes before the last writes have landed.
        const Clock::time_point until = Clock::now() + kCancelGrace;
        for (gaps = c.fileGaps(f.id); gaps.pending && Clock::now() < until; gaps = c.fileGaps(f.id))
            std::this_thread::sleep_for(20ms);
    } catch (const std::exception&) {
        gaps = {}; // a device program that keeps no gap list
    }
    if (!gaps.known) {
        fmt::print("Lost samples: not known (the device program keeps no gap list)\n");
        return 0;
    }
    fmt::print("Lost samples: {}\n", gapSummary(gaps, m.sample_rate));
    if (gaps.total == 0 || inv.isSet("accept-loss")) return 0;
    fmt::print(stderr, "streamcask: the recording lost {} samples in {} gaps (--accept-loss accepts it)\n", gaps.total,
               gaps.gaps.size());
    return kLostSamplesStatus;
}

void definePlay(QCommandLineParser& p)
{
    addOption(p, "start", "First sample (default 0).", "S");
    addOption(p, "end", "Sample after the last one (default the file's end).", "E");
    addOption(p, "loop", "Play the whole file in a loop until stopped.");
    addOption(p, "wait", "Follow the playback to its end (Ctrl-C stops it).");
}

int runPlay(Invocation& inv)
{
    const bool loop = inv.isSet("loop");
    if (loop && (inv.isSet("start") || inv.isSet("end")))
        throw UsageError("play: --loop plays the whole file; leave out --start and --end");
    const auto startOpt = inv.index("start");
    const auto endOpt = inv.index("end");
    Session& s = inv.session();
    Client& c = s.client();
    const FileEntry f = findFile(c, inv.arg(0));
    const std::uint64_t n = f.info.meta.nsamples;
    if (n == 0) throw ExceptionFormat("{} holds no samples", fileLabel(f));
    const std::uint64_t start = startOpt.value_or(0);
    const std::uint64_t end = endOpt.value_or(n);
    if (!(start < end && end <= n))
        throw UsageError(fmt::format("play: need 0 <= --start < --end <= {} (the samples of {}); got {} and {}", n,
                                     fileLabel(f), start, end));
    const std::uint64_t before = s.events().snapshot().playbackEnds;
    if (loop)
        c.txStartLoop(f.id);
    else
        c.txStart(f.id, start, end - start);
    const double rate = f.info.meta.sample_rate ? f.info.meta.sample_rate : 200e6;
    if (!inv.isSet("wait")) {
        s.keepProgram();
        if (loop)
            fmt::print("Playing {} in a loop; streamcask stop ends it\n", fileLabel(f));
        else
            fmt::print("Playing samples {} to {} of {} ({}); streamcask stop ends it early\n", start, end, fileLabel(f),
                       duration(static_cast<double>(end - start) / rate));
        return 0;
    }
    if (loop) {
        fmt::print(stderr, "Playing {} in a loop; Ctrl-C stops it\n", fileLabel(f));
        follow(s, Stream::Playback, before, 0, nullptr, [&] { c.txCancel(); });
        fmt::print("Stopped playing {}\n", fileLabel(f));
        return 0;
    }
    ProgressBar bar("play", ProgressBar::Unit::Samples, static_cast<double>(end - start));
    const bool cancelled =
        follow(s, Stream::Playback, before, static_cast<double>(end - start), &bar, [&] { c.txCancel(); });
    bar.finish();
    if (cancelled) {
        fmt::print(stderr, "streamcask: playback cancelled\n");
        return kInterruptedStatus;
    }
    fmt::print("Played samples {} to {} of {} ({})\n", start, end, fileLabel(f),
               duration(static_cast<double>(end - start) / rate));
    return 0;
}

int runStop(Invocation& inv)
{
    Session& s = inv.session();
    Client& c = s.client();
    const Session::Activity a = s.activity();
    const Events::State before = s.events().snapshot();
    c.txCancel();
    c.rxCancel();
    // The end notices say that the disk is flushed and the transmit path idle.
    const Events::State after = s.events().waitFor(
        std::chrono::duration_cast<std::chrono::milliseconds>(kCancelGrace), [&](const Events::State& st) {
            return (!a.recording || st.recordingEnds > before.recordingEnds) &&
                   (!a.playing || st.playbackEnds > before.playbackEnds);
        });
    if ((a.recording && after.recordingEnds == before.recordingEnds) ||
        (a.playing && after.playbackEnds == before.playbackEnds))
        throw ExceptionFormat("The instrument did not end what it was told to stop");
    if (!a.known)
        // The data channel went to the host that started the program: no
        // status and no end notice reach this one.
        fmt::print("Told the instrument to end its recording and playback\n");
    else if (a.recording && a.playing)
        fmt::print("Stopped the recording and the playback\n");
    else if (a.recording)
        fmt::print("Stopped the recording\n");
    else if (a.playing)
        fmt::print("Stopped the playback\n");
    else
        fmt::print("Nothing was recording or playing\n");
    return 0;
}

} // namespace StreamCask::cli
