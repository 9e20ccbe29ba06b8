// PC <-> instrument file transfers through the plug-in's own transfer code
// (the upload task and the streamed download worker, as the controller runs
// them), against an emulated instrument on a loopback address of its own,
// each row measured as the ratio to its fair baseline in A/B pairs taken in
// turn in the same run (the order flips every pair, so that a machine
// getting busier or quieter weighs on both sides alike).
//
// Upload:      a PC file uploaded into a file on the instrument (FILE_WRITE
//              of 65 024 bytes, as many in flight as the link takes; done
//              when a read of the last block, which waits for the writes,
//              answers) vs a raw stream of the same file over one loopback
//              TCP connection to a receiver that pwrite()s it into a fresh
//              sparse file, as the emulated SSD stores it. Goal >= 0.7.
// Download/0:  the instrument's file streamed (FILE_READ_ASYNC, host-
//              happiness flow control) into /dev/null through the download
//              sink vs bare TCP on loopback from memory into the same sink
//              (FileWriter on /dev/null). Goal >= 0.8.
// Download/1:  the same into a PC file, against TCP into a PC file.
//              Both downloads also print cold_ratio: ours over bare TCP
//              sending from 64 MiB of memory, more than the caches hold,
//              as the instrument's chunks are (just read by the disk, on
//              another core); the hot baseline sends the same 256 KiB.
//
// Counters: MiB_per_s (ours, median of the pairs), base_MiB_per_s (the
// baseline's median), ratio (median of the pairs' ratios), ratio_lo and
// ratio_hi (lowest and highest pair), after one pair that is not counted
// (it fills the page cache). TRANSFER_BENCH_PAIRS (5) and
// TRANSFER_BENCH_MIB (1024) set the size; TRANSFER_BENCH_VERBOSE prints
// every pair; TRANSFER_BENCH_OURS_ONLY runs our side alone (for a profiler).
#include <benchmark/benchmark.h>

#include <QFile>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <random>
#include <thread>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "host/testkit/launcher_fixture.hpp"
#include "linklib/linklib.hpp"
#include "plugin/core/data_message.hpp"
#include "plugin/core/download.hpp"
#include "plugin/core/file_writer.hpp"
#include "plugin/core/transfer_plan.hpp"
#include "plugin/core/upload.hpp"

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t kSendChunk = 256 * 1024;
constexpr std::size_t kColdSource = 64 << 20; // a multiple of kSendChunk

std::uint64_t envOr(const char* name, std::uint64_t fallback)
{
    const char* v = std::getenv(name);
    return v && *v ? std::strtoull(v, nullptr, 10) : fallback;
}

const std::uint64_t kBytes = envOr("TRANSFER_BENCH_MIB", 1024) << 20;
const int kPairs = static_cast<int>(envOr("TRANSFER_BENCH_PAIRS", 5));

double mib(std::uint64_t bytes) { return static_cast<double>(bytes) / (1024.0 * 1024.0); }

double seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n == 0 ? 0 : n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// One emulated instrument with the device program running, for the whole
// run, and the PC-side files.
struct Bench {
    e2e::StateDir state;
    e2e::Launcher launcher{state, e2e::free_address(), {"ssd_capacity=" + std::to_string(4 * kBytes)}};
    std::unique_ptr<StreamCask::Interface> client;
    StreamCask::disk_info disk;
    std::filesystem::path dir = state.instrument().parent_path();
    std::filesystem::path source = dir / "source.bin";
    std::uint64_t fd = 0;
    bool uploaded = false;

    Bench()
    {
        client = std::make_unique<StreamCask::Interface>(linklib::connect(launcher.address_text()));
        const e2e::Bytes archive = e2e::read_file(TESSIV_ZELAPP);
        client->startDeviceProgram([&](const std::string&) { return archive; });
        disk = client->diskInfo();
        // The PC file: noise, written once (then in the page cache).
        std::FILE* out = std::fopen(source.c_str(), "wb");
        std::mt19937_64 rng(7);
        std::vector<std::uint64_t> block(1 << 17);
        for (std::uint64_t done = 0; done < kBytes; done += block.size() * 8) {
            for (auto& v : block)
                v = rng();
            std::fwrite(block.data(), 8, block.size(), out);
        }
        std::fclose(out);
        StreamCask::metadata meta = StreamCask::uploadMetadata(kBytes, StreamCaskInterfaceEnums::REAL_16);
        fd = client->createFile(StreamCask::transfer::uploadBlocks(kBytes, disk.block_size), meta, "bench");
    }
    ~Bench()
    {
        client.reset();
        launcher.stop();
    }
};

Bench& bench()
{
    static Bench b;
    return b;
}

// The last n bytes of a file.
e2e::Bytes tail(const std::filesystem::path& file, std::size_t n)
{
    e2e::Bytes b(n);
    std::FILE* in = std::fopen(file.c_str(), "rb");
    if (!in)
        return {};
    std::fseek(in, -static_cast<long>(n), SEEK_END);
    b.resize(std::fread(b.data(), 1, n, in));
    std::fclose(in);
    return b;
}

// A loopback TCP pair: (sender, receiver) sockets.
std::pair<int, int> tcpPair()
{
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(0x7F000001);
    ::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
    ::listen(listener, 1);
    const int sender = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ::connect(sender, reinterpret_cast<sockaddr*>(&a), sizeof a);
    const int receiver = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ::close(listener);
    return {sender, receiver};
}

void sendAll(int fd, const char* p, std::size_t n)
{
    while (n > 0) {
        const ssize_t sent = ::send(fd, p, n, MSG_NOSIGNAL);
        if (sent <= 0)
            return;
        p += sent;
        n -= static_cast<std::size_t>(sent);
    }
}

// Runs the sender and a receiver thread over one loopback TCP connection;
// seconds from the first byte sent to the receiver's end.
template <typename Send, typename Receive> double overTcp(Send send, Receive receive)
{
    auto [tx, rx] = tcpPair();
    auto receiver = std::async(std::launch::async, [&, rx = rx] { receive(rx); });
    const auto start = Clock::now();
    send(tx);
    ::shutdown(tx, SHUT_WR);
    receiver.get();
    const double t = seconds(start);
    ::close(tx);
    ::close(rx);
    return t;
}

// ---- Upload and its baseline.

double rawUpload(Bench& b)
{
    const auto sink = b.dir / "raw-upload.img";
    const double t = overTcp(
        [&](int tx) {
            const int in = ::open(b.source.c_str(), O_RDONLY | O_CLOEXEC);
            std::vector<char> buf(kSendChunk);
            for (ssize_t n; (n = ::read(in, buf.data(), buf.size())) > 0;)
                sendAll(tx, buf.data(), std::size_t(n));
            ::close(in);
        },
        [&](int rx) {
            // A fresh sparse file of the upload's size, filled by pwrite.
            const int out = ::open(sink.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            (void)::ftruncate(out, static_cast<off_t>(kBytes));
            std::vector<char> buf(1 << 20);
            off_t at = 0;
            for (ssize_t n; (n = ::recv(rx, buf.data(), buf.size(), 0)) > 0; at += n)
                if (::pwrite(out, buf.data(), std::size_t(n), at) != n)
                    break;
            ::close(out);
        });
    std::filesystem::remove(sink);
    return mib(kBytes) / t;
}

double upload(Bench& b, benchmark::State& state)
{
    QFile file(QString::fromStdString(b.source.string()));
    file.open(QIODevice::ReadOnly);
    std::atomic<bool> cancel{false};
    StreamCask::Interface worker(TessivTransport(*b.client), StreamCask::Interface::Worker{});
    const std::uint64_t blocks = StreamCask::transfer::uploadBlocks(kBytes, b.disk.block_size);
    const auto start = Clock::now();
    StreamCask::runUpload(worker, b.fd, file, blocks, b.disk.block_size, cancel, {}, "bench");
    // A read of the last block waits for the writes before it.
    const e2e::Bytes stored = b.client->readFile(b.fd, kBytes / b.disk.block_size - 1, 1);
    const double t = seconds(start);
    if (stored != tail(b.source, b.disk.block_size))
        state.SkipWithError("the upload did not arrive whole");
    b.uploaded = true;
    return mib(kBytes) / t;
}

// ---- Download and its baseline, into the same sink.

std::string sinkPath(Bench& b, bool toFile) { return toFile ? (b.dir / "download.bin").string() : "/dev/null"; }

// Sends from `sourceBytes` of memory, round and round, in kSendChunk sends.
double rawDownload(Bench& b, bool toFile, std::size_t sourceBytes = kSendChunk)
{
    const std::vector<char> memory(sourceBytes, 'd');
    const double t = overTcp(
        [&](int tx) {
            for (std::uint64_t sent = 0; sent < kBytes; sent += kSendChunk)
                sendAll(tx, memory.data() + sent % sourceBytes, kSendChunk);
        },
        [&](int rx) {
            StreamCask::FileWriter sink(sinkPath(b, toFile), kBytes);
            std::vector<std::uint8_t> buf(1 << 20);
            for (ssize_t n; (n = ::recv(rx, buf.data(), buf.size(), 0)) > 0;)
                sink.write(std::span<const std::uint8_t>(buf.data(), std::size_t(n)));
            sink.close();
        });
    // Each side starts on a new file (truncating a full one costs time).
    if (toFile)
        std::filesystem::remove(sinkPath(b, true));
    return mib(kBytes) / t;
}

double download(Bench& b, bool toFile, benchmark::State& state)
{
    std::atomic<bool> cancel{false};
    StreamCask::DownloadStream stream(*b.client, cancel);
    b.client->setDataCallback(
        [&](std::vector<std::uint8_t> message) {
            const StreamCask::DataMessage m = StreamCask::parseDataMessage(message);
            stream.deliver(m, std::move(message));
        },
        false);
    const auto plan = StreamCask::transfer::planDownload(StreamCaskInterfaceEnums::REAL_16, 0, kBytes / 2, false,
                                                         b.disk.block_size, kBytes / b.disk.block_size);
    std::promise<void> ended;
    StreamCask::DownloadStream::Hooks hooks;
    hooks.ended = [&] { ended.set_value(); };
    const auto start = Clock::now();
    stream.start(*b.client, b.fd, plan, b.disk.block_size,
                 std::make_unique<StreamCask::FileWriter>(sinkPath(b, toFile), plan.sinkTotal), hooks);
    ended.get_future().wait();
    const double t = seconds(start);
    b.client->setDataCallback({}, false);
    if (toFile) {
        const std::filesystem::path file = sinkPath(b, true);
        if (std::filesystem::file_size(file) != kBytes ||
            (b.uploaded && tail(file, 1 << 20) != tail(b.source, 1 << 20)))
            state.SkipWithError("the download is incomplete");
        std::filesystem::remove(file);
    }
    return mib(kBytes) / t;
}

// Runs kPairs pairs of (ours, baseline), flipping the order every pair, and
// reports the medians and the spread of the ratio; `cold`, where given, is
// a second baseline taken after each pair and reported as cold_ratio.
template <typename Ours, typename Base>
void pairs(benchmark::State& state, Ours ours, Base base, std::function<double()> cold = {})
{
    std::vector<double> rate, baseRate, ratio, coldRatio;
    // One pair first, not counted: the first pass of each fills the page
    // cache with what the later ones find there.
    ours();
    base();
    if (const char* only = std::getenv("TRANSFER_BENCH_OURS_ONLY"); only && *only) {
        // For a profiler: our side alone, pass after pass.
        for (auto _ : state)
            for (int i = 0; i < kPairs; ++i)
                rate.push_back(ours());
        state.counters["MiB_per_s"] = median(rate);
        return;
    }
    for (auto _ : state) {
        for (int i = 0; i < kPairs; ++i) {
            double a, r;
            if (i % 2 == 0) {
                r = ours();
                a = base();
            } else {
                a = base();
                r = ours();
            }
            rate.push_back(r);
            baseRate.push_back(a);
            if (std::getenv("TRANSFER_BENCH_VERBOSE"))
                std::fprintf(stderr, "pair %d: %.0f vs %.0f MiB/s (%.3f)\n", i, r, a, r / a);
            ratio.push_back(r / a);
            if (cold)
                coldRatio.push_back(r / cold());
        }
    }
    state.counters["MiB_per_s"] = median(rate);
    state.counters["base_MiB_per_s"] = median(baseRate);
    state.counters["ratio"] = median(ratio);
    state.counters["ratio_lo"] = *std::min_element(ratio.begin(), ratio.end());
    state.counters["ratio_hi"] = *std::max_element(ratio.begin(), ratio.end());
    if (cold)
        state.counters["cold_ratio"] = median(coldRatio);
}

void BM_Upload(benchmark::State& state)
{
    Bench& b = bench();
    pairs(
        state, [&] { return upload(b, state); }, [&] { return rawUpload(b); });
}

void BM_Download(benchmark::State& state)
{
    Bench& b = bench();
    const bool toFile = state.range(0) != 0;
    pairs(
        state, [&] { return download(b, toFile, state); }, [&] { return rawDownload(b, toFile); },
        [&] { return rawDownload(b, toFile, kColdSource); });
}

} // namespace

BENCHMARK(BM_Upload)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_Download)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

BENCHMARK_MAIN();
