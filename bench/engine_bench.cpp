// Recording through the transfer engine: the counter source fills the
// emulated FPGA's receive ring at a sample rate and the engine copies it to a
// file on the emulated SSD. Reported per sample rate:
//   vs_sample_rate  copy rate / the source's byte rate (1.5 bytes a sample);
//                   1 means the engine keeps up
//   vs_raw          copy rate / plain sequential pwrite on the same disk image,
//                   measured first in the same run
//   overruns        ring stretches the source overwrote before the SSD took them
// and for playback of a file of the same size through the transmit ring:
//   vs_sample_rate  playing rate / the sample rate's byte rate (the start,
//                   which waits for the first ring's worth, included)
//   start_ms        from start_tx to the first sample played
//   underruns       ring stretches the FPGA played before the SSD refilled them
//   overwrites      ring stretches refilled before the FPGA played them (a
//                   fault at any speed: must be 0)
// The second argument is the disk's block size (512 or 4096).
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "emulator/fpga_block.hpp"
#include "emulator/rx_source_rings.hpp"
#include "platform/emulated/backend.hpp"
#include "protocol/data.hpp"
#include "protocol/task.hpp"
#include "runtime/concurrent_queue.hpp"
#include "runtime/regs.hpp"
#include "storage/file.hpp"
#include "storage/nvme.hpp"
#include "storage/nvme_io.hpp"

extern concurrent_queue<data_msg<char>> msgs;
extern std::atomic<std::uint32_t> bytes_queued;

namespace {

constexpr std::uint64_t kCapacity = std::uint64_t(2) << 30;
constexpr std::uint64_t kPass = 256u << 20;   // bytes recorded per iteration
constexpr std::size_t kChunk = 1u << 20;

double raw_write_rate = 0;

// One emulated instrument with the engine running on it.
struct Rig {
    std::filesystem::path root;
    std::thread host;
    std::atomic<bool> stop{false};
    std::atomic<int> notices{0};
    std::atomic<int> played{0};

    explicit Rig(double sample_rate, std::int64_t block_size = 512)
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "engine-bench-XXXXXX").string();
        if (!::mkdtemp(pattern.data()))
            throw std::runtime_error("mkdtemp");
        root = pattern;
        emu::InstrumentOptions options;
        options.overrides = {{"ssd_capacity", std::to_string(kCapacity)},
                             {"ssd_block_size", std::to_string(block_size)},
                             {"rx_source", "counter"},
                             {"sample_rate", std::to_string(sample_rate)}};
        platform::emulated::start(root.string(), "127.0.0.1", options);
        regs::map();
        {
            std::lock_guard lock(regs::regs_mutex);
            regs::write(regs::RX_ADDR, nvme_io::fpga_rx_start_addr);
        }
        if (nvme_io::init() != 0)
            throw std::runtime_error("nvme_io::init failed");
        // The host end of the data channel: counts the end notices.
        host = std::thread([this] {
            while (!stop) {
                auto m = msgs.pop_until(std::chrono::steady_clock::now() + std::chrono::milliseconds(5));
                if (!m)
                    continue;
                bytes_queued -= m->wire_size();
                if (static_cast<std::uint8_t>(m->data[3]) == 0xA2)
                    ++notices;
                if (static_cast<std::uint8_t>(m->data[3]) == 0xA1)
                    ++played;
            }
        });
    }
    ~Rig()
    {
        nvme_io::shutdown();
        stop = true;
        host.join();
        platform::emulated::stop();
        regs::registers = nullptr;
        std::filesystem::remove_all(root);
    }

    emu::SampleRings& rings()
    {
        return platform::emulated::instrument()
            ->model<emu::FpgaBlock>(emu::kMemNode, emu::kFpgaBlockAddress)
            ->rings();
    }
};

void BM_RawWrite(benchmark::State& state)
{
    Rig rig(1000);
    int fd = ::open((rig.root / "nvme.img").c_str(), O_RDWR | O_CLOEXEC);
    std::vector<unsigned char> chunk(kChunk, 0x33);
    double seconds = 0;
    std::uint64_t bytes = 0;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        for (std::uint64_t done = 0; done < kPass; done += kChunk)
            if (::pwrite(fd, chunk.data(), kChunk, static_cast<off_t>(kCapacity / 2 + done)) !=
                static_cast<ssize_t>(kChunk))
                throw std::runtime_error("pwrite");
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        bytes += kPass;
    }
    ::close(fd);
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
    raw_write_rate = seconds > 0 ? bytes / seconds : 0;
}

void BM_Recording(benchmark::State& state)
{
    const double sample_rate = static_cast<double>(state.range(0)) * 1e6;
    Rig rig(sample_rate, state.range(1));
    const std::uint32_t B = nvme::block_size();
    file f;
    f.segments = {{0, kPass / B}};
    double seconds = 0;
    std::uint64_t bytes = 0;
    for (auto _ : state) {
        int before = rig.notices;
        auto start = std::chrono::steady_clock::now();
        nvme_io::start_rx(f, 0, kPass / B);
        while (rig.notices == before || nvme::outstanding(nvme::rx_queue()) != 0)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        bytes += kPass;
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
    double rate = seconds > 0 ? bytes / seconds : 0;
    state.counters["vs_sample_rate"] = rate / (sample_rate * 1.5);
    if (raw_write_rate > 0)
        state.counters["vs_raw"] = rate / raw_write_rate;
    state.counters["overruns"] = static_cast<double>(rig.rings().overruns());
}

void BM_Playback(benchmark::State& state)
{
    const double sample_rate = static_cast<double>(state.range(0)) * 1e6;
    Rig rig(sample_rate, state.range(1));
    const std::uint32_t B = nvme::block_size();
    file f;
    f.segments = {{0, kPass / B}};
    f.meta.format = REAL_12;
    const std::uint64_t samples = kPass / 3 * 2;
    double seconds = 0;
    double starting = 0;
    std::uint64_t bytes = 0;
    for (auto _ : state) {
        int before = rig.played;
        auto start = std::chrono::steady_clock::now();
        nvme_io::start_tx(f, 0x80, 0, samples);
        while (rig.rings().tx_played() == 0 && rig.played == before)
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        starting += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        while (rig.played == before)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        bytes += kPass;
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
    double rate = seconds > 0 ? bytes / seconds : 0;
    state.counters["vs_sample_rate"] = rate / (sample_rate * 1.5);
    state.counters["start_ms"] = 1000 * starting / static_cast<double>(state.iterations());
    state.counters["underruns"] = static_cast<double>(rig.rings().underruns());
    state.counters["overwrites"] = static_cast<double>(rig.rings().overwrites());
}

// Plain I/O first: the recordings are reported against it. Sample rates in
// MS/s: the instrument's 200, then beyond what a real ADC gives, to find
// where the emulated disk stops keeping up.
BENCHMARK(BM_RawWrite)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_Recording)
    ->Args({50, 512})->Args({200, 512})->Args({400, 512})->Args({800, 512})->Args({200, 4096})
    ->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_Playback)
    ->Args({200, 512})->Args({400, 512})->Args({800, 512})->Args({200, 4096})
    ->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    task::init();
    benchmark::RunSpecifiedBenchmarks();
    task::shutdown();
    benchmark::Shutdown();
    return 0;
}
