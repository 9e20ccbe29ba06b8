// A streamed download over the emulated USB link against the same download
// over the network, in the same run, from the same instrument and file:
// the plug-in's download worker (FILE_READ_ASYNC with host-happiness flow
// control) into /dev/null, so that only the link and the instrument count.
//
// BM_StreamedDownload/0:  the device program started over the network; its
//                         data on the TCP connection to port 59362.
// BM_StreamedDownload/1:  started over USB; its data through the gadget's
//                         data endpoint, the launcher's relay and the port's
//                         data stream. vs_network = its rate / the rate of /0.
// BM_UnixSocket:          1 GiB through one Unix-domain stream socket pair,
//                         memory to nothing: the PC's own limit for one hop of
//                         the emulated link (the USB path has two).
// Figures in MiB/s over 3 passes of 512 MiB (1 GiB for the socket).
#include <benchmark/benchmark.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "host/testkit/launcher_fixture.hpp"
#include "linklib/linklib.hpp"
#include "linklib/usb_port.hpp"
#include "plugin/core/data_message.hpp"
#include "plugin/core/download.hpp"
#include "plugin/core/file_writer.hpp"
#include "plugin/core/transfer_plan.hpp"

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::uint64_t kBytes = std::uint64_t{512} << 20;

double mib(std::uint64_t bytes) { return static_cast<double>(bytes) / (1024.0 * 1024.0); }
double seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

// One emulated instrument attached both ways for the whole run, and the file
// to download; the device program is started over the attachment a
// benchmark asks for.
struct Bench {
    Bench()
    {
        // The USB port in a run-time directory of the bench's own.
        char pattern[] = "/tmp/tessiv-runtime-XXXXXX";
        if (!::mkdtemp(pattern))
            std::abort();
        runtime = pattern;
        ::setenv("XDG_RUNTIME_DIR", pattern, 1);
        launcher = std::make_unique<e2e::Launcher>(state, e2e::free_address(),
                                                   std::vector<std::string>{"--usb", "ssd_capacity=2147483648"});
    }
    ~Bench()
    {
        client.reset();
        launcher.reset();
        std::error_code ignored;
        std::filesystem::remove_all(runtime, ignored);
    }

    StreamCask::Interface& session(bool usb)
    {
        if (client && usb == over_usb)
            return *client;
        client.reset(); // 0xFE: the instrument restarts into its launcher
        const std::string address = usb ? "usb:" + usbport::port_name(0x1A2B) : launcher->address_text();
        const e2e::Bytes archive = e2e::read_file(TESSIV_ZELAPP);
        for (int attempt = 0; !client; ++attempt) {
            try {
                client = std::make_unique<StreamCask::Interface>(linklib::connect(address));
                client->startDeviceProgram([&](const std::string&) { return archive; });
            } catch (const std::exception&) {
                client.reset();
                if (attempt > 300)
                    throw;
                std::this_thread::sleep_for(std::chrono::milliseconds(100)); // still rebooting
            }
        }
        over_usb = usb;
        disk = client->diskInfo();
        if (!fd) {
            StreamCask::metadata meta;
            meta.format = StreamCaskInterfaceEnums::REAL_16;
            meta.nsamples = kBytes / 2;
            fd = client->createFile(kBytes / disk.block_size, meta, "bench");
        }
        return *client;
    }

    std::filesystem::path runtime;
    e2e::StateDir state;
    std::unique_ptr<e2e::Launcher> launcher;
    std::unique_ptr<StreamCask::Interface> client;
    bool over_usb = false;
    StreamCask::disk_info disk;
    std::uint64_t fd = 0;
    double network_rate = 0;
};

Bench& bench()
{
    static Bench b;
    return b;
}

void BM_StreamedDownload(benchmark::State& state)
{
    Bench& b = bench();
    const bool usb = state.range(0) != 0;
    StreamCask::Interface& client = b.session(usb);
    std::atomic<bool> cancel{false};
    StreamCask::DownloadStream stream(client, cancel);
    client.setDataCallback(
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
        stream.start(client, b.fd, plan, b.disk.block_size,
                     std::make_unique<StreamCask::FileWriter>("/dev/null", plan.sinkTotal), hooks);
        ended.get_future().wait();
        total += seconds(start);
    }
    client.setDataCallback({}, false);
    const double rate = mib(kBytes * state.iterations()) / total;
    state.counters["MiB_per_s"] = rate;
    if (!usb)
        b.network_rate = rate;
    if (usb && b.network_rate > 0)
        state.counters["vs_network"] = rate / b.network_rate;
}

void BM_UnixSocket(benchmark::State& state)
{
    constexpr std::uint64_t kSocketBytes = std::uint64_t{1} << 30;
    std::vector<char> memory(256 << 10, 'u');
    double total = 0;
    for (auto _ : state) {
        int pair[2];
        ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair);
        auto receiver = std::async(std::launch::async, [fd = pair[1]] {
            std::vector<char> buf(1 << 20);
            std::uint64_t got = 0;
            for (ssize_t n; (n = ::recv(fd, buf.data(), buf.size(), 0)) > 0;)
                got += static_cast<std::uint64_t>(n);
            return got;
        });
        const auto start = Clock::now();
        for (std::uint64_t sent = 0; sent < kSocketBytes;) {
            const ssize_t n = ::send(pair[0], memory.data(), memory.size(), MSG_NOSIGNAL);
            if (n <= 0)
                break;
            sent += static_cast<std::uint64_t>(n);
        }
        ::shutdown(pair[0], SHUT_WR);
        receiver.get();
        total += seconds(start);
        ::close(pair[0]);
        ::close(pair[1]);
    }
    state.counters["MiB_per_s"] = mib(kSocketBytes * state.iterations()) / total;
}

} // namespace

BENCHMARK(BM_StreamedDownload)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_UnixSocket)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

BENCHMARK_MAIN();
