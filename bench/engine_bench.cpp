// Recording and playback through the transfer engine on an emulated
// instrument: the counter source fills the FPGA's receive ring at a sample
// rate and the engine copies it to a file on the emulated SSD; playback
// reads a file of the same size into the transmit ring at the rate.
//
// Each iteration is one A/B pair on a fresh instrument. Recording rows
// (BM_Recording/<MS/s>/<block size>), a pass of about a second of samples:
//   baseline MB/s  A: plain sequential 1 MiB pwrites of the pass into a fresh
//                  sparse image of the same size, in the same directory, from
//                  a thread at the SSD model's real-time priority
//   MB/s           B: the source's byte rate (1.5 bytes a sample); what is
//                  recorded when the row is gap-free
//   vs_raw         MB/s / baseline MB/s: the row's ratio
//   keeps_up       the engine's copy rate / the source's rate (about 1)
//   overruns       the device's: ring stretches the source overwrote before
//                  the SSD took them
//   src_overruns   the source's own: samples it could not produce in time
//                  while recording (the emulator fell behind, not the device)
// A row is gap-free when both counts are 0. Playback rows
// (BM_Playback/<MS/s>/<block size>), one playback of such a pass each:
//   vs_rate        playing rate / the sample rate's byte rate (the start,
//                  which waits for the first ring's worth, included)
//   start_ms       from start_tx to the first sample played
//   underruns      ring stretches the FPGA played before the SSD refilled them
//   overwrites     stretches refilled before the FPGA played them (a fault at
//                  any speed: must be 0)
//   src_overruns   as above
// The summary at the end names the highest recording rate up to which every
// row was gap-free, against the median of the run's baselines and against
// the instrument's 300 MB/s, and the playback runs that underran.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "emulator/fpga_block.hpp"
#include "emulator/realtime.hpp"
#include "emulator/rx_source_rings.hpp"
#include "platform/emulated/backend.hpp"
#include "queues/concurrent_queue.hpp"
#include "queues/data.hpp"
#include "queues/task.hpp"
#include "runtime/regs.hpp"
#include "storage/file.hpp"
#include "storage/nvme.hpp"
#include "storage/nvme_io.hpp"
#include "testkit/temp_dir.hpp"

extern concurrent_queue<data_msg<char>> msgs;
extern std::atomic<std::uint32_t> bytes_queued;

namespace {

constexpr std::size_t kChunk = 1u << 20;
constexpr double kInstrumentBytesPerSecond = 300e6;

// About a second of samples, whole MiB, within what the image holds.
std::uint64_t pass_bytes(double sample_rate)
{
    const double second = sample_rate * 1.5;
    const std::uint64_t bytes = static_cast<std::uint64_t>(std::clamp(second, 256e6, 2048e6));
    return bytes / kChunk * kChunk;
}

std::uint64_t capacity_for(std::uint64_t pass) { return pass + (std::uint64_t(64) << 20); }

void write_all(int fd, const unsigned char* data, std::size_t n, std::uint64_t at)
{
    if (::pwrite(fd, data, n, static_cast<off_t>(at)) != static_cast<ssize_t>(n))
        throw std::runtime_error("pwrite");
}

// `bytes` of plain sequential writes into a fresh sparse image of
// `capacity` in `dir`, as the SSD model's image starts. Seconds taken.
double sparse_write_seconds(const std::filesystem::path& dir, std::uint64_t capacity, std::uint64_t bytes)
{
    const std::filesystem::path image = dir / "raw.img";
    int fd = ::open(image.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(capacity)) != 0)
        throw std::runtime_error("raw image");
    static const std::vector<unsigned char> chunk(kChunk, 0x33);
    auto start = std::chrono::steady_clock::now();
    for (std::uint64_t done = 0; done < bytes; done += kChunk)
        write_all(fd, chunk.data(), kChunk, done);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ::close(fd);
    std::filesystem::remove(image);
    return seconds;
}

// The baseline: those writes from a thread at the SSD model's priority, so
// that a busy machine weighs on both sides alike (a normal-priority writer
// shares the cores with everything else, the model does not).
double raw_sparse_write(const std::filesystem::path& dir, std::uint64_t capacity, std::uint64_t bytes)
{
    double seconds = 0;
    std::exception_ptr failed;
    std::thread writer([&] {
        emu::run_at_realtime_priority(emu::RealtimeRank::Disk);
        try {
            seconds = sparse_write_seconds(dir, capacity, bytes);
        } catch (...) {
            failed = std::current_exception();
        }
    });
    writer.join();
    if (failed)
        std::rethrow_exception(failed);
    return seconds;
}

// One emulated instrument with the engine running on it.
struct Rig {
    std::filesystem::path root;
    std::thread host;
    std::atomic<bool> stop{false};
    std::atomic<int> notices{0};
    std::atomic<int> played{0};

    Rig(const std::filesystem::path& dir, double sample_rate, std::int64_t block_size, std::uint64_t capacity)
        : root(dir / "instrument")
    {
        std::filesystem::create_directory(root);
        emu::InstrumentOptions options;
        options.overrides = {{"ssd_capacity", std::to_string(capacity)},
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
        return platform::emulated::instrument()->model<emu::FpgaBlock>(emu::kMemNode, emu::kFpgaBlockAddress)->rings();
    }
};

struct RecordingRow {
    double bytes_per_second = 0; // the source's
    double baseline = 0;
    double overruns = 0;
    double source_overruns = 0;
};
struct PlaybackRow {
    int runs = 0;
    int underrun_runs = 0;
    double underruns = 0;
    double source_overruns = 0;
};
std::map<std::pair<std::int64_t, std::int64_t>, RecordingRow> recordings;
std::map<std::pair<std::int64_t, std::int64_t>, PlaybackRow> playbacks;

void BM_Recording(benchmark::State& state)
{
    const double sample_rate = static_cast<double>(state.range(0)) * 1e6;
    const std::uint64_t pass = pass_bytes(sample_rate);
    const std::uint64_t capacity = capacity_for(pass);
    tessiv::testkit::TempDir dir("engine-bench");
    double raw_seconds = 0, seconds = 0, overruns = 0, source_overruns = 0;
    std::uint64_t bytes = 0;
    for (auto _ : state) {
        raw_seconds += raw_sparse_write(dir.path(), capacity, pass);
        Rig rig(dir.path(), sample_rate, state.range(1), capacity);
        const std::uint32_t B = nvme::block_size();
        file f;
        f.extents = make_extents({{0, pass / B}});
        // Only what the source lost while recording left a gap in it.
        const std::uint64_t lost_before = rig.rings().source_overruns();
        auto start = std::chrono::steady_clock::now();
        nvme_io::start_rx(f, 0, pass / B);
        while (rig.notices == 0 || nvme::outstanding(nvme::rx_queue()) != 0)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(took);
        seconds += took;
        bytes += pass;
        overruns += static_cast<double>(rig.rings().overruns());
        source_overruns += static_cast<double>(rig.rings().source_overruns() - lost_before);
    }
    const double rate = sample_rate * 1.5;
    const double baseline = static_cast<double>(bytes) / raw_seconds;
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
    state.counters["MB/s"] = rate / 1e6;
    state.counters["baseline MB/s"] = baseline / 1e6;
    state.counters["vs_raw"] = rate / baseline;
    state.counters["keeps_up"] = static_cast<double>(bytes) / seconds / rate;
    state.counters["overruns"] = overruns;
    state.counters["src_overruns"] = source_overruns;
    recordings[{state.range(0), state.range(1)}] = {rate, baseline, overruns, source_overruns};
}

void BM_Playback(benchmark::State& state)
{
    const double sample_rate = static_cast<double>(state.range(0)) * 1e6;
    const std::uint64_t pass = pass_bytes(sample_rate);
    tessiv::testkit::TempDir dir("engine-bench");
    PlaybackRow row;
    double seconds = 0, starting = 0, overwrites = 0;
    std::uint64_t bytes = 0;
    for (auto _ : state) {
        Rig rig(dir.path(), sample_rate, state.range(1), capacity_for(pass));
        {
            // What is played was written before, as a recording would be.
            int fd = ::open((rig.root / "nvme.img").c_str(), O_RDWR | O_CLOEXEC);
            static const std::vector<unsigned char> chunk(kChunk, 0x5A);
            for (std::uint64_t done = 0; done < pass; done += kChunk)
                write_all(fd, chunk.data(), kChunk, done);
            ::close(fd);
        }
        const std::uint32_t B = nvme::block_size();
        file f;
        f.extents = make_extents({{0, pass / B}});
        f.meta.format = REAL_12;
        const std::uint64_t lost_before = rig.rings().source_overruns();
        auto start = std::chrono::steady_clock::now();
        nvme_io::start_tx(f, 0x80, 0, pass / 3 * 2);
        while (rig.rings().tx_played() == 0 && rig.played == 0)
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        starting += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        while (rig.played == 0)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(took);
        seconds += took;
        bytes += pass;
        const double underruns = static_cast<double>(rig.rings().underruns());
        ++row.runs;
        row.underrun_runs += underruns > 0;
        row.underruns += underruns;
        row.source_overruns += static_cast<double>(rig.rings().source_overruns() - lost_before);
        overwrites += static_cast<double>(rig.rings().overwrites());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
    state.counters["vs_rate"] = static_cast<double>(bytes) / seconds / (sample_rate * 1.5);
    state.counters["start_ms"] = 1000 * starting / static_cast<double>(state.iterations());
    state.counters["underruns"] = row.underruns;
    state.counters["overwrites"] = overwrites;
    state.counters["src_overruns"] = row.source_overruns;
    playbacks[{state.range(0), state.range(1)}] = row;
}

void print_summary()
{
    // The highest rate below the first one with a gap (512-byte blocks, the
    // instrument's disk), against the median of the run's baselines: one
    // row's baseline swings with what else the machine does meanwhile.
    const RecordingRow* best = nullptr;
    std::int64_t best_rate = 0;
    std::string gaps;
    std::vector<double> baselines;
    for (const auto& [key, row] : recordings) {
        if (key.second != 512)
            continue;
        baselines.push_back(row.baseline);
        if (row.overruns > 0 || row.source_overruns > 0)
            gaps += (gaps.empty() ? "" : ", ") + std::to_string(key.first);
        else if (gaps.empty()) {
            best = &row;
            best_rate = key.first;
        }
    }
    std::sort(baselines.begin(), baselines.end());
    if (best)
        std::printf("recording: gap-free up to %lld MS/s = %.0f MB/s; %.2f of plain sequential writes into a fresh "
                    "sparse image (median %.0f MB/s, %.0f-%.0f), %.1fx the instrument's 300 MB/s\n",
                    static_cast<long long>(best_rate), best->bytes_per_second / 1e6,
                    best->bytes_per_second / baselines[baselines.size() / 2], baselines[baselines.size() / 2] / 1e6,
                    baselines.front() / 1e6, baselines.back() / 1e6,
                    best->bytes_per_second / kInstrumentBytesPerSecond);
    else if (!recordings.empty())
        std::printf("recording: no rate was gap-free\n");
    if (!gaps.empty())
        std::printf("recording: gaps at %s MS/s\n", gaps.c_str());
    for (const auto& [key, row] : playbacks)
        std::printf("playback %lld MS/s (%lld-byte blocks): %d of %d runs underran (%.0f underruns), %.0f source "
                    "overruns\n",
                    static_cast<long long>(key.first), static_cast<long long>(key.second), row.underrun_runs, row.runs,
                    row.underruns, row.source_overruns);
}

// Sample rates in MS/s: the instrument's 200, then beyond what a real ADC
// gives, to find where the emulated disk stops keeping up.
BENCHMARK(BM_Recording)
    ->ArgsProduct({{200, 400, 600, 800, 1000, 1200, 1400, 1600, 2000, 2400}, {512}})
    ->Args({200, 4096})
    ->Args({1600, 4096})
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(2);
BENCHMARK(BM_Playback)
    ->ArgsProduct({{200, 400, 800}, {512}})
    ->Args({200, 4096})
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(3);

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    task::init();
    benchmark::RunSpecifiedBenchmarks();
    task::shutdown();
    print_summary();
    benchmark::Shutdown();
    return 0;
}
