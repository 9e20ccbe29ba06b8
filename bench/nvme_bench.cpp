// Sequential writes and reads of the disk image: through the NVMe driver and
// the emulated SSD (queues, PRP lists, doorbells, completions), and with
// plain pwrite/pread on the same image file. The driver runs report
// "vs_raw", their rate as a fraction of the plain file I/O measured first in
// the same run.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <vector>

#include "platform/emulated/backend.hpp"
#include "storage/dma.hpp"
#include "storage/nvme.hpp"
#include "testkit/temp_dir.hpp"

namespace {

constexpr std::uint64_t kCapacity = std::uint64_t(2) << 30;
constexpr std::uint32_t kWindow = 8u << 20; // DMA buffer the driver cycles through
constexpr std::uint64_t kPass = 256u << 20; // bytes per iteration
constexpr std::size_t kChunk = 1u << 20;    // plain I/O request size

struct Rig {
    std::filesystem::path root;
    dma::allocation buffer;
    int fd = -1;

    Rig()
    {
        root = tessiv::testkit::make_temp_dir("nvme-bench");
        emu::InstrumentOptions options;
        options.overrides = {{"ssd_capacity", std::to_string(kCapacity)}};
        platform::emulated::start(root.string(), "127.0.0.1", options);
        if (nvme::init() != 0)
            throw std::runtime_error("nvme::init failed");
        buffer = dma_alloc->allocate(kWindow);
        std::memset(buffer.virt, 0x5A, kWindow);
        fd = ::open((root / "nvme.img").c_str(), O_RDWR | O_CLOEXEC);
    }
    ~Rig()
    {
        ::close(fd);
        buffer.reset();
        nvme::shutdown();
        platform::emulated::stop();
        std::filesystem::remove_all(root);
    }
};

std::unique_ptr<Rig> rig;
double raw_rate[2] = {0, 0}; // bytes/s of plain writes [0] and reads [1]

// One pass of `bytes` through a pair, in as few commands as the queue takes.
void driver_pass(nvme::queue_pair& pair, std::uint64_t first_block, std::uint64_t bytes)
{
    const std::uint32_t B = nvme::block_size();
    const std::uint32_t window_blocks = kWindow / B;
    std::uint64_t left = bytes / B;
    std::uint64_t lba = first_block;
    std::uint32_t in_window = 0;
    while (left > 0) {
        std::uint32_t n = static_cast<std::uint32_t>(std::min<std::uint64_t>(left, window_blocks - in_window));
        std::uint32_t q = nvme::rw_blocks(pair, rig->buffer.bus + in_window * B, lba, n);
        lba += q;
        left -= q;
        in_window = (in_window + q) % window_blocks;
        nvme::consume_completions(pair);
    }
    std::uint32_t target = nvme::submitted(pair);
    while (!nvme::completed_to(pair, target))
        nvme::consume_completions(pair);
}

void raw_pass(bool write, std::uint64_t offset, std::uint64_t bytes, std::vector<unsigned char>& chunk)
{
    for (std::uint64_t done = 0; done < bytes; done += kChunk) {
        ssize_t n = write ? ::pwrite(rig->fd, chunk.data(), kChunk, static_cast<off_t>(offset + done))
                          : ::pread(rig->fd, chunk.data(), kChunk, static_cast<off_t>(offset + done));
        if (n != static_cast<ssize_t>(kChunk))
            throw std::runtime_error("raw I/O failed");
    }
}

template <typename F> void measure(benchmark::State& state, F pass, double* rate_out, const double* raw)
{
    double seconds = 0;
    std::uint64_t bytes = 0;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        pass();
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        bytes += kPass;
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
    double rate = seconds > 0 ? bytes / seconds : 0;
    if (rate_out)
        *rate_out = rate;
    if (raw && *raw > 0)
        state.counters["vs_raw"] = rate / *raw;
}

// The image's second GiB for plain I/O, the first for the driver.
void BM_RawWrite(benchmark::State& state)
{
    std::vector<unsigned char> chunk(kChunk, 0x33);
    measure(
        state, [&] { raw_pass(true, kCapacity / 2, kPass, chunk); }, &raw_rate[0], nullptr);
}

void BM_RawRead(benchmark::State& state)
{
    std::vector<unsigned char> chunk(kChunk);
    measure(
        state, [&] { raw_pass(false, kCapacity / 2, kPass, chunk); }, &raw_rate[1], nullptr);
}

void BM_DriverWrite(benchmark::State& state)
{
    measure(
        state, [] { driver_pass(nvme::host_write_queue(), 0, kPass); }, nullptr, &raw_rate[0]);
}

void BM_DriverRead(benchmark::State& state)
{
    measure(
        state, [] { driver_pass(nvme::host_read_queue(), 0, kPass); }, nullptr, &raw_rate[1]);
}

// Plain I/O first: the driver runs are reported against it.
BENCHMARK(BM_RawWrite)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RawRead)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DriverWrite)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DriverRead)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    rig = std::make_unique<Rig>();
    benchmark::RunSpecifiedBenchmarks();
    rig.reset();
    benchmark::Shutdown();
    return 0;
}
