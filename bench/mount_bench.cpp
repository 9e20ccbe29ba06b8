// Mounting a disk of n files through the transfer engine, the NVMe driver and
// the emulated SSD, against reading the same blocks with plain preads of the
// disk image; and creating a file on a disk that already holds n files.
//
// BM_Mount/n/spread: the mount of an image of n files (fs_image.hpp), each
// file's data (spread 0: none, so the records lie side by side; 1: 256
// blocks, so every record is apart) before its record. Reported:
//   baseline_ms   the FAT area in one pread and every record in one pread
//                 each, in table order, on the image file (page cache warm,
//                 as it is for the mount)
//   vs_baseline   mount time / baseline_ms, from pairs measured one after
//                 the other in each iteration
//   us_per_file   mount time / n (flat when the mount is linear in n)
// BM_Create/n: 200 creates of one-block files on the disk of n files (spread
// 1), timed after its mount, and the same on a disk of 1000 files in the same
// iteration. Reported:
//   us_per_create  on the disk of n files
//   vs_1k          that / the same on the 1000-file disk (1 is flat)
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <vector>

#include "platform/emulated/backend.hpp"
#include "storage/filesystem.hpp"
#include "storage/nvme_io.hpp"
#include "storage/tests/fs_image.hpp"
#include "testkit/temp_dir.hpp"

namespace {

constexpr std::uint64_t kMaxFiles = 100000;
constexpr std::uint64_t kSpreadBlocks = 256;
constexpr int kCreates = 200;

fs_image::layout layout_of(std::uint64_t files, bool spread)
{
    fs_image::layout l;
    l.files = files;
    l.data_blocks = spread ? kSpreadBlocks : 0;
    return l;
}

using clock_type = std::chrono::steady_clock;
double seconds_since(clock_type::time_point start)
{
    return std::chrono::duration<double>(clock_type::now() - start).count();
}

// The file system's log lines go to /dev/null while `f` runs.
template <typename F> auto quietly(F&& f)
{
    std::fflush(stdout);
    const int saved = ::dup(1);
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ::dup2(null, 1);
    ::close(null);
    auto result = f();
    std::fflush(stdout);
    ::dup2(saved, 1);
    ::close(saved);
    return result;
}

// One emulated instrument whose disk holds the largest image with room for
// the creates, the engine running on it.
struct Rig {
    std::filesystem::path root;
    int fd = -1;

    Rig()
    {
        root = tessiv::testkit::make_temp_dir("mount-bench");
        const fs_image::layout biggest = layout_of(kMaxFiles, true);
        const std::uint64_t blocks = biggest.total_blocks() + 2 * kCreates * 4 + 1024;
        emu::InstrumentOptions options;
        options.overrides = {{"ssd_capacity", std::to_string(blocks * biggest.block_size)},
                             {"ssd_block_size", std::to_string(biggest.block_size)}};
        platform::emulated::start(root.string(), "127.0.0.1", options);
        if (nvme_io::init() != 0)
            throw std::runtime_error("nvme_io::init failed");
        fd = ::open((root / "nvme.img").c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0)
            throw std::runtime_error("cannot open the disk image");
    }
    ~Rig()
    {
        ::close(fd);
        nvme_io::shutdown();
        platform::emulated::stop();
        std::filesystem::remove_all(root);
    }

    // The image in place of whatever the disk held.
    void write_image(const fs_image::layout& l)
    {
        fs_image::write(l, [&](std::uint64_t block, std::span<const std::uint8_t> bytes) {
            if (::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(block * l.block_size)) !=
                static_cast<ssize_t>(bytes.size()))
                throw std::runtime_error("pwrite of the image");
        });
    }

    void mount(std::uint64_t files)
    {
        if (quietly([&] { return fs.init_filesystem(nvme_io::disk()); }) == 0 || fs.get_all_files().size() != files)
            throw std::runtime_error("the image did not mount with its files");
    }

    filesystem fs;

    // What the mount reads, with plain preads: the FAT area, then each
    // record in table order.
    void baseline(const fs_image::layout& l, std::vector<std::uint8_t>& area, std::vector<std::uint8_t>& record)
    {
        if (::pread(fd, area.data(), area.size(), 0) != static_cast<ssize_t>(area.size()))
            throw std::runtime_error("pread of the FAT area");
        for (std::uint64_t i = 0; i < l.files; ++i) {
            const file_segment r = l.record(i);
            const std::size_t bytes = r.length() * l.block_size;
            if (::pread(fd, record.data(), bytes, static_cast<off_t>(r.start * l.block_size)) !=
                static_cast<ssize_t>(bytes))
                throw std::runtime_error("pread of a record");
        }
    }
};

std::unique_ptr<Rig> rig;

void BM_Mount(benchmark::State& state)
{
    const auto files = static_cast<std::uint64_t>(state.range(0));
    const fs_image::layout l = layout_of(files, state.range(1) != 0);
    rig->write_image(l);
    std::vector<std::uint8_t> area(kFatAreaBytes);
    std::vector<std::uint8_t> record(l.record_blocks() * l.block_size);
    rig->baseline(l, area, record); // the page cache warm for both
    double mounts = 0, base = 0, ratio = 0;
    bool mount_first = true;
    for (auto _ : state) {
        double m = 0, b = 0;
        for (int half = 0; half < 2; ++half) {
            const auto start = clock_type::now();
            if ((half == 0) == mount_first) {
                rig->mount(files);
                m = seconds_since(start);
            } else {
                rig->baseline(l, area, record);
                b = seconds_since(start);
            }
        }
        mount_first = !mount_first;
        state.SetIterationTime(m);
        mounts += m;
        base += b;
        ratio += m / b;
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["baseline_ms"] = base / n * 1e3;
    state.counters["vs_baseline"] = ratio / n;
    state.counters["us_per_file"] = mounts / n / static_cast<double>(files) * 1e6;
}

// Seconds per create on a freshly mounted image of `files` files.
double create_cost(std::uint64_t files)
{
    const fs_image::layout l = layout_of(files, true);
    rig->write_image(l);
    rig->mount(files);
    const auto start = clock_type::now();
    for (int i = 0; i < kCreates; ++i) {
        fs_result r = fs_result::read_only;
        r = rig->fs.create_file("new" + std::to_string(i), {}, 1).result;
        if (r != fs_result::ok)
            throw std::runtime_error(std::string("create: ") + fs_result_text(r));
    }
    return seconds_since(start) / kCreates;
}

void BM_Create(benchmark::State& state)
{
    const auto files = static_cast<std::uint64_t>(state.range(0));
    double ratio = 0, cost = 0;
    bool small_first = true;
    for (auto _ : state) {
        double small = 0, big = 0;
        for (int half = 0; half < 2; ++half) {
            if ((half == 0) == small_first)
                small = create_cost(1000);
            else
                big = create_cost(files);
        }
        small_first = !small_first;
        state.SetIterationTime(big * kCreates);
        cost += big;
        ratio += big / small;
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["us_per_create"] = cost / n * 1e6;
    state.counters["vs_1k"] = ratio / n;
}

BENCHMARK(BM_Mount)
    ->ArgNames({"files", "spread"})
    ->ArgsProduct({{1000, 10000, 100000}, {0, 1}})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);
BENCHMARK(BM_Create)
    ->ArgNames({"files"})
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    int status = 0;
    try {
        rig = std::make_unique<Rig>();
        benchmark::RunSpecifiedBenchmarks();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "mount_bench: %s\n", e.what());
        status = 1;
    }
    rig.reset(); // the instrument stops, its directory goes
    benchmark::Shutdown();
    return status;
}
