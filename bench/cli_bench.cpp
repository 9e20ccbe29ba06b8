// Downloads through the streamcask command, as a user runs it, against an
// emulated instrument on a loopback address of its own, next to plain TCP on
// loopback measured in the same run.
//
// The instrument holds one 0.5 s recording (100 M samples, 150 MB stored).
// BM_RawTcp:          its 150 MB sent from memory over one loopback TCP
//                     connection to a receiver that writes them to a PC file.
// BM_Download/<fmt>:  `streamcask download` of the whole recording; the
//                     transfer time is the one the command reports (from the
//                     first request to the closed file; search, device
//                     program start and exit are reported apart as
//                     command_s). Formats: raw (150 MB out), sigmf-raw
//                     (12-bit samples unpacked to ri16_le, 200 MB out, with
//                     SHA-512), volts (the Volts filter, 400 MB out), sigmf
//                     (Volts as rf32_le with SHA-512).
//   stored_MB_per_s   stored bytes moved per second
//   out_MB_per_s      output bytes written per second
//   vs_tcp            the raw TCP pass's time / this pass's, for passes
//                     paired with a TCP pass right before or after them
//                     (median; vs_tcp_lo, vs_tcp_hi the lowest and highest)
//   vs_plain          time of the plain download / time of this one (sigmf
//                     vs volts, sigmf-raw vs raw): the SigMF write overhead
// BM_Sha512/<lib>:    SHA-512 over 400 MB in memory: /0 Qt's
//                     QCryptographicHash, /1 OpenSSL's libcrypto (what the
//                     export uses, through its digest tap).
// Best of 3 passes each (5 for the downloads, each with its TCP pass).
#include <benchmark/benchmark.h>

#include <QCryptographicHash>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <future>
#include <map>
#include <regex>

#include "host/testkit/cli_fixture.hpp"
#include "plugin/cli/sigmf.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using clitest::Result;

double seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

struct Setup {
    clitest::Bench bench{{"ssd_capacity=1073741824"}};
    std::uint64_t stored = 0; // bytes of the recording on the instrument
    std::uint64_t samples = 0;
    double tcpRate = 0;                     // MB/s
    std::map<std::string, double> bestTime; // per format, seconds

    Setup()
    {
        const Result c = bench.run({"--keep", "create", "bench", "--seconds", "0.5"});
        const Result r = bench.run({"record", "bench", "--wait"});
        if (c.status != 0 || r.status != 0)
            throw std::runtime_error("recording failed: " + c.err + r.err);
        std::smatch m;
        if (!std::regex_search(r.out, m, std::regex("Recorded ([0-9]+) samples")))
            throw std::runtime_error("no sample count in: " + r.out);
        samples = std::stoull(m[1]);
        stored = samples / 2 * 3;
    }
};

Setup& setup()
{
    static Setup s;
    return s;
}

// "in 548.5 ms (" / "in 2.500 s (" from the command's result line.
double reportedSeconds(const std::string& out)
{
    std::smatch m;
    if (!std::regex_search(out, m, std::regex(" in ([0-9.]+) (ns|us|ms|s) \\(")))
        return -1;
    const double v = std::stod(m[1]);
    const std::string unit = m[2];
    return unit == "s" ? v : unit == "ms" ? v / 1e3 : unit == "us" ? v / 1e6 : v / 1e9;
}

// Seconds to send the recording's size from memory over one loopback TCP
// connection to a receiver that writes it to a PC file.
double rawTcp(Setup& s)
{
    static const std::vector<char> data(s.stored, 'x');
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(s.bench.launcher().address());
    ::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
    ::listen(listener, 1);
    const auto start = Clock::now();
    auto receiver = std::async(std::launch::async, [&] {
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        std::ofstream out(s.bench.path("tcp.bin"), std::ios::binary | std::ios::trunc);
        std::vector<char> buf(1 << 20);
        for (ssize_t n; (n = ::recv(fd, buf.data(), buf.size(), 0)) > 0;)
            out.write(buf.data(), n);
        out.close();
        ::close(fd);
    });
    const int tx = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ::connect(tx, reinterpret_cast<sockaddr*>(&a), sizeof a);
    for (std::size_t at = 0; at < data.size();) {
        const ssize_t n =
            ::send(tx, data.data() + at, std::min<std::size_t>(256 * 1024, data.size() - at), MSG_NOSIGNAL);
        if (n <= 0)
            break;
        at += static_cast<std::size_t>(n);
    }
    ::shutdown(tx, SHUT_WR);
    receiver.get();
    const double t = seconds(start);
    ::close(tx);
    ::close(listener);
    std::error_code ec;
    std::filesystem::remove(s.bench.path("tcp.bin"), ec);
    return t;
}

void BM_RawTcp(benchmark::State& state)
{
    Setup& s = setup();
    double best = 1e9;
    for (auto _ : state) {
        const double t = rawTcp(s);
        state.SetIterationTime(t);
        best = std::min(best, t);
    }
    s.tcpRate = static_cast<double>(s.stored) / best / 1e6;
    state.counters["MB_per_s"] = s.tcpRate;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// Each pass of a format is paired with a raw TCP pass taken right before or
// after it (the order flips every pass): vs_tcp is the median of the pairs'
// ratios, vs_tcp_lo and vs_tcp_hi the lowest and highest.
void download(benchmark::State& state, const std::string& format, double outPerStored, const std::string& plain)
{
    Setup& s = setup();
    double best = 1e9, command = 1e9;
    std::vector<double> ratios;
    int pass = 0;
    for (auto _ : state) {
        const bool tcpFirst = pass++ % 2 != 0;
        double tcp = tcpFirst ? rawTcp(s) : 0;
        const auto start = Clock::now();
        const Result r = s.bench.run({"download", "bench", s.bench.path("out-" + format).string(), "--format", format});
        const double whole = seconds(start);
        const double t = reportedSeconds(r.out);
        if (r.status != 0 || t <= 0) {
            state.SkipWithError(("download failed: " + r.err).c_str());
            return;
        }
        if (!tcpFirst)
            tcp = rawTcp(s);
        ratios.push_back(tcp / t);
        state.SetIterationTime(t);
        best = std::min(best, t);
        command = std::min(command, whole);
        // The files are large: keep the disk for the next pass.
        std::error_code ec;
        for (const char* suffix : {"", ".sigmf-data", ".sigmf-meta"})
            std::filesystem::remove(s.bench.path("out-" + format + suffix), ec);
    }
    s.bestTime[format] = best;
    const double storedRate = static_cast<double>(s.stored) / best / 1e6;
    state.counters["stored_MB_per_s"] = storedRate;
    state.counters["out_MB_per_s"] = storedRate * outPerStored;
    state.counters["command_s"] = command;
    state.counters["vs_tcp"] = median(ratios);
    state.counters["vs_tcp_lo"] = *std::min_element(ratios.begin(), ratios.end());
    state.counters["vs_tcp_hi"] = *std::max_element(ratios.begin(), ratios.end());
    if (!plain.empty() && s.bestTime.count(plain))
        state.counters["vs_plain"] = s.bestTime[plain] / best;
}

void BM_Download(benchmark::State& state)
{
    switch (state.range(0)) {
    case 0: download(state, "raw", 1, ""); break;
    case 1: download(state, "sigmf-raw", 4.0 / 3.0, "raw"); break;
    case 2: download(state, "volts", 8.0 / 3.0, ""); break;
    case 3: download(state, "sigmf", 8.0 / 3.0, "volts"); break;
    }
}

void BM_Sha512(benchmark::State& state)
{
    const std::vector<char> data(400000000, 'y');
    double best = 1e9;
    for (auto _ : state) {
        const auto start = Clock::now();
        if (state.range(0) == 0) {
            QCryptographicHash h(QCryptographicHash::Sha512);
            for (std::size_t at = 0; at < data.size(); at += 1 << 20)
                h.addData(data.data() + at, static_cast<int>(std::min<std::size_t>(1 << 20, data.size() - at)));
            benchmark::DoNotOptimize(h.result());
        } else {
            StreamCask::sigmf::DataDigest digest;
            const auto tap = digest.tap();
            const auto* p = reinterpret_cast<const std::uint8_t*>(data.data());
            for (std::size_t at = 0; at < data.size(); at += 1 << 20)
                tap(std::span(p + at, std::min<std::size_t>(1 << 20, data.size() - at)));
            benchmark::DoNotOptimize(digest.hex());
        }
        const double t = seconds(start);
        state.SetIterationTime(t);
        best = std::min(best, t);
    }
    state.counters["MB_per_s"] = 400 / best;
}

} // namespace

BENCHMARK(BM_RawTcp)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Download)->Arg(0)->Arg(1)->Arg(2)->Arg(3)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Sha512)->Arg(0)->Arg(1)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
