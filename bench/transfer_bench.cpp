// PC <-> instrument file transfers through the plug-in's own transfer code
// (the upload task and the streamed download worker, as the controller runs
// them), against an emulated instrument on a loopback address of its own,
// compared with plain TCP on loopback measured in the same run.
//
// BM_RawTcpUpload:   a 1 GiB PC file read and sent over one loopback TCP
//                    connection to a receiver that writes it to a file.
// BM_Upload:         the same PC file uploaded into a file on the instrument
//                    (asynchronous writes of 65 024 bytes, up to 64 MiB in
//                    flight). vs_tcp = our rate / the raw rate (goal >= 0.7).
// BM_RawTcpDownload: 1 GiB sent from memory over loopback TCP to a receiver
//                    that writes it to a PC file (/1), or drops it (/0: the
//                    network alone, for where the time goes).
// BM_Download:       the instrument's 1 GiB file streamed (FILE_READ_ASYNC,
//                    host-happiness flow control) into a PC file, raw (/1),
//                    or into /dev/null (/0). vs_tcp = our rate / the raw
//                    rate with the same sink (goal >= 0.8).
// Figures in MiB/s, over 3 passes of 1 GiB each.
#include <benchmark/benchmark.h>

#include <QFile>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <future>
#include <memory>
#include <random>
#include <thread>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include "data_message.hpp"
#include "download.hpp"
#include "file_writer.hpp"
#include "host_testkit/launcher_fixture.hpp"
#include "linklib.hpp"
#include "transfer_plan.hpp"
#include "upload.hpp"

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::uint64_t kBytes = std::uint64_t{1} << 30;
constexpr std::size_t kSendChunk = 256 * 1024;

double mib(std::uint64_t bytes) { return static_cast<double>(bytes) / (1024.0 * 1024.0); }

double seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

// One emulated instrument with the device program running, for the whole
// run, and the PC-side files.
struct Bench {
    e2e::StateDir state;
    e2e::Launcher launcher{state, e2e::free_address(), {"ssd_capacity=4294967296"}};
    std::unique_ptr<StreamCask::Interface> client;
    StreamCask::disk_info disk;
    std::filesystem::path dir = state.instrument().parent_path();
    std::filesystem::path source = dir / "source.bin";
    std::filesystem::path sink = dir / "download.bin";
    std::uint64_t fd = 0;
    bool uploaded = false;
    double tcpUpload = 0, tcpDownload = 0, tcpNetwork = 0;

    Bench()
    {
        client = std::make_unique<StreamCask::Interface>(linklib::connect(launcher.address_text()));
        const e2e::Bytes archive = e2e::read_file(TESSIV_ZELAPP);
        client->startDeviceProgram([&](const std::string&) { return archive; });
        disk = client->diskInfo();
        // The PC file: 1 GiB of noise, written once (then in the page cache).
        std::FILE* out = std::fopen(source.c_str(), "wb");
        std::mt19937_64 rng(7);
        std::vector<std::uint64_t> block(1 << 17);
        for (std::uint64_t done = 0; done < kBytes; done += block.size() * 8) {
            for (auto& v : block) v = rng();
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
    if (!in) return {};
    std::fseek(in, -static_cast<long>(n), SEEK_END);
    b.resize(std::fread(b.data(), 1, n, in));
    std::fclose(in);
    return b;
}

// A loopback TCP pair on the instrument's address family: returns
// (sender, receiver) sockets.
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

// Receives everything into a file (or nowhere) until the sender closes.
std::uint64_t receiveInto(int fd, const std::filesystem::path& file)
{
    const int out = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    std::vector<char> buf(1 << 20);
    std::uint64_t got = 0;
    for (;;) {
        const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
        if (n <= 0) break;
        if (::write(out, buf.data(), static_cast<std::size_t>(n)) != n) break;
        got += static_cast<std::uint64_t>(n);
    }
    ::close(out);
    return got;
}

void sendAll(int fd, const char* p, std::size_t n)
{
    while (n > 0) {
        const ssize_t sent = ::send(fd, p, n, MSG_NOSIGNAL);
        if (sent <= 0) return;
        p += sent;
        n -= static_cast<std::size_t>(sent);
    }
}

void BM_RawTcpUpload(benchmark::State& state)
{
    Bench& b = bench();
    double rate = 0, total = 0;
    std::uint64_t bytes = 0;
    for (auto _ : state) {
        auto [tx, rx] = tcpPair();
        auto receiver = std::async(std::launch::async, [&, rx = rx] { return receiveInto(rx, b.dir / "tcp-up.bin"); });
        const auto start = Clock::now();
        const int in = ::open(b.source.c_str(), O_RDONLY | O_CLOEXEC);
        std::vector<char> buf(kSendChunk);
        for (ssize_t n; (n = ::read(in, buf.data(), buf.size())) > 0;) sendAll(tx, buf.data(), static_cast<std::size_t>(n));
        ::close(in);
        ::shutdown(tx, SHUT_WR);
        const std::uint64_t got = receiver.get();
        total += seconds(start);
        bytes += got;
        ::close(tx);
        ::close(rx);
    }
    rate = mib(bytes) / total;
    b.tcpUpload = rate;
    state.counters["MiB_per_s"] = rate;
}

void BM_Upload(benchmark::State& state)
{
    Bench& b = bench();
    double rate = 0, total = 0;
    std::atomic<bool> cancel{false};
    for (auto _ : state) {
        QFile file(QString::fromStdString(b.source.string()));
        file.open(QIODevice::ReadOnly);
        StreamCask::Interface worker(TessivTransport(*b.client), StreamCask::Interface::Worker{});
        const auto start = Clock::now();
        StreamCask::runUpload(worker, b.fd, file, StreamCask::transfer::uploadBlocks(kBytes, b.disk.block_size),
                              b.disk.block_size, cancel, {});
        // A read of the last block queues behind the writes: once it answers,
        // everything is on the instrument's disk.
        const std::uint64_t last = kBytes / b.disk.block_size - 1;
        const e2e::Bytes stored = b.client->readFile(b.fd, last, 1);
        total += seconds(start);
        if (stored != tail(b.source, b.disk.block_size)) state.SkipWithError("the upload did not arrive whole");
    }
    rate = mib(kBytes * state.iterations()) / total;
    b.uploaded = true;
    state.counters["MiB_per_s"] = rate;
    if (b.tcpUpload > 0) state.counters["vs_tcp"] = rate / b.tcpUpload;
}

// Loopback TCP from memory into a PC file (state.range(0) = 1), or into
// nothing (0: the network part alone).
void BM_RawTcpDownload(benchmark::State& state)
{
    Bench& b = bench();
    const bool toFile = state.range(0) != 0;
    std::vector<char> memory(kSendChunk, 'd');
    double total = 0;
    std::uint64_t bytes = 0;
    for (auto _ : state) {
        auto [tx, rx] = tcpPair();
        auto receiver = std::async(std::launch::async, [&, rx = rx] {
            return receiveInto(rx, toFile ? b.dir / "tcp-down.bin" : std::filesystem::path("/dev/null"));
        });
        const auto start = Clock::now();
        for (std::uint64_t sent = 0; sent < kBytes; sent += kSendChunk) sendAll(tx, memory.data(), memory.size());
        ::shutdown(tx, SHUT_WR);
        bytes += receiver.get();
        total += seconds(start);
        ::close(tx);
        ::close(rx);
    }
    const double rate = mib(bytes) / total;
    (toFile ? b.tcpDownload : b.tcpNetwork) = rate;
    state.counters["MiB_per_s"] = rate;
}

// Into the PC file (/1), or into /dev/null (/0: the protocol and the
// instrument alone).
void BM_Download(benchmark::State& state)
{
    Bench& b = bench();
    const bool toFile = state.range(0) != 0;
    const std::string sink = toFile ? b.sink.string() : std::string("/dev/null");
    std::atomic<bool> cancel{false};
    StreamCask::DownloadStream stream(*b.client, cancel);
    b.client->setDataCallback(
        [&](std::vector<std::uint8_t> message) {
            const StreamCask::DataMessage m = StreamCask::parseDataMessage(message);
            stream.deliver(m, std::move(message));
        },
        false);
    double total = 0;
    for (auto _ : state) {
        const auto plan = StreamCask::transfer::planDownload(StreamCaskInterfaceEnums::REAL_16, 0, kBytes / 2, false,
                                                             b.disk.block_size, kBytes / b.disk.block_size);
        std::promise<void> ended;
        StreamCask::DownloadStream::Hooks hooks;
        hooks.ended = [&] { ended.set_value(); };
        const auto start = Clock::now();
        stream.start(*b.client, b.fd, plan, b.disk.block_size,
                     std::make_unique<StreamCask::FileWriter>(sink, plan.sinkTotal), hooks);
        ended.get_future().wait();
        total += seconds(start);
    }
    const double rate = mib(kBytes * state.iterations()) / total;
    b.client->setDataCallback({}, false);
    state.counters["MiB_per_s"] = rate;
    const double tcp = toFile ? b.tcpDownload : b.tcpNetwork;
    if (tcp > 0) state.counters["vs_tcp"] = rate / tcp;
    if (toFile && (std::filesystem::file_size(b.sink) != kBytes ||
                   (b.uploaded && tail(b.sink, 1 << 20) != tail(b.source, 1 << 20))))
        state.SkipWithError("the download is incomplete");
}

} // namespace

BENCHMARK(BM_RawTcpUpload)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_Upload)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_RawTcpDownload)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_Download)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

BENCHMARK_MAIN();
