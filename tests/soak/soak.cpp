// tessiv-soak: a long run against one emulated instrument, as the plug-in
// drives it. scripts/soak starts the instrument and this program.
//
//   tessiv-soak ADDRESS SECONDS ARCHIVE [BLOCKS]
//
// Uploads and starts the device program (ARCHIVE, the .zelapp), then until
// SECONDS have passed: creates a file of BLOCKS blocks (default 65536),
// records into it (the emulated instrument's counter source, so every sample
// is the one before plus 1, modulo 4096), downloads it with the streamed read
// and checks every sample, plays it back, and deletes the file before last
// (two files stay on the disk, so each create finds a fragmented one). One
// line per round: sizes and times, the gaps found, the memory (RSS) of the
// launcher and of the device program. At the end: the memory after the
// first round and at the end (a growth is a leak to look into), the host's
// view of the file system (the files it kept, no block unaccounted for),
// then 0xFE; the
// instrument reports its ring overruns and underruns in its log as it
// restarts. Exit status 0 when every round was whole and the file system
// agrees.
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "linklib/linklib.hpp"
#include "plugin/interface/streamcask_interface.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

// Data-channel messages, kept by type until taken.
class Inbox {
public:
    TessivTransport::DataFn callback()
    {
        return [this](Bytes m) {
            if (m.size() < 4)
                return;
            const auto type = StreamCask::data::header(m).type;
            std::lock_guard lock(mutex_);
            if (type == StreamCask::data::kFileData || type == StreamCask::data::kFileDataLast) {
                const auto d = StreamCask::data::fileData(m);
                download_.insert(download_.end(), d.begin(), d.end());
                if (type == StreamCask::data::kFileDataLast)
                    download_done_ = true;
            } else if (type == StreamCask::data::kFileReadEnd) {
                download_done_ = true;
                download_cancelled_ = true;
            } else if (type == StreamCask::data::kRecordingEnded) {
                ++recordings_ended_;
            } else if (type == StreamCask::data::kPlaybackEnded) {
                ++playbacks_ended_;
            }
            cv_.notify_all();
        };
    }

    bool wait_recording(std::size_t n, std::chrono::seconds deadline)
    {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, deadline, [&] { return recordings_ended_ >= n; });
    }
    bool wait_playback(std::size_t n, std::chrono::seconds deadline)
    {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, deadline, [&] { return playbacks_ended_ >= n; });
    }
    void start_download()
    {
        std::lock_guard lock(mutex_);
        download_.clear();
        download_done_ = download_cancelled_ = false;
    }
    // The downloaded bytes, or nothing when it did not end in time or was cut.
    std::optional<Bytes> wait_download(std::chrono::seconds deadline)
    {
        std::unique_lock lock(mutex_);
        if (!cv_.wait_for(lock, deadline, [&] { return download_done_; }) || download_cancelled_)
            return std::nullopt;
        return std::move(download_);
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    Bytes download_;
    bool download_done_ = false, download_cancelled_ = false;
    std::size_t recordings_ended_ = 0, playbacks_ended_ = 0;
};

// Discontinuities of the counter source in a recording: packed 12-bit pairs,
// the first sample in bits 0-11 of each 3-byte group.
std::uint64_t gaps(const Bytes& b)
{
    std::uint64_t n = 0;
    int prev = -1;
    for (std::size_t i = 0; i + 3 <= b.size(); i += 3) {
        const std::uint32_t g = b[i] | b[i + 1] << 8 | b[i + 2] << 16;
        for (int s : {static_cast<int>(g & 0xFFF), static_cast<int>(g >> 12)}) {
            if (prev >= 0 && s != ((prev + 1) & 0xFFF))
                ++n;
            prev = s;
        }
    }
    return n;
}

// VmRSS of a process in KiB, 0 when it is gone.
std::uint64_t rss_kib(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::strtoull(line.c_str() + 6, nullptr, 10);
    return 0;
}

// The launcher's child: the device program.
pid_t child_of(pid_t parent)
{
    DIR* d = ::opendir("/proc");
    pid_t found = 0;
    while (dirent* e = d ? ::readdir(d) : nullptr) {
        const pid_t pid = static_cast<pid_t>(std::strtol(e->d_name, nullptr, 10));
        if (pid <= 0)
            continue;
        std::ifstream in(std::string("/proc/") + e->d_name + "/stat");
        std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const auto close = stat.rfind(')');
        if (close == std::string::npos)
            continue;
        char state = 0;
        int ppid = 0;
        if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == parent)
            found = pid;
    }
    if (d)
        ::closedir(d);
    return found;
}

// The launcher: the process listening on the address, which scripts/soak
// passes as $TESSIV_SOAK_LAUNCHER.
pid_t launcher_pid()
{
    const char* v = std::getenv("TESSIV_SOAK_LAUNCHER");
    return v ? static_cast<pid_t>(std::strtol(v, nullptr, 10)) : 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 4) {
        std::fprintf(stderr, "usage: tessiv-soak ADDRESS SECONDS ARCHIVE [BLOCKS]\n");
        return 2;
    }
    const std::string address = argv[1];
    const auto seconds = std::chrono::seconds(std::strtoll(argv[2], nullptr, 10));
    std::ifstream archive_in(argv[3], std::ios::binary);
    const Bytes archive((std::istreambuf_iterator<char>(archive_in)), std::istreambuf_iterator<char>());
    const std::uint64_t blocks = argc > 4 ? std::strtoull(argv[4], nullptr, 10) : 65536;
    const pid_t launcher = launcher_pid();

    try {
        StreamCask::Interface sc(linklib::connect(address));
        sc.startDeviceProgram([&](const std::string&) { return archive; });
        Inbox inbox;
        sc.setDataCallback(inbox.callback(), false);
        const pid_t device = launcher ? child_of(launcher) : 0;
        const auto disk = sc.diskInfo();
        const std::uint64_t B = disk.block_size;
        const std::uint64_t free_at_start = disk.free_blocks;
        std::printf("soak: %s, disk %llu blocks of %llu bytes, %llu free; files of %llu blocks (%.1f MiB)\n",
                    address.c_str(), static_cast<unsigned long long>(disk.total_blocks),
                    static_cast<unsigned long long>(B), static_cast<unsigned long long>(free_at_start),
                    static_cast<unsigned long long>(blocks), double(blocks * B) / (1 << 20));
        std::fflush(stdout);

        const auto end = Clock::now() + seconds;
        std::deque<std::uint64_t> kept;
        std::uint64_t rounds = 0, total_gaps = 0, failures = 0;
        // After the first round (both programs warmed up), the largest, the last.
        std::uint64_t rss_first[2] = {0, 0}, rss_max[2] = {0, 0}, rss_last[2] = {0, 0};
        std::size_t recordings = 0, playbacks = 0;
        while (Clock::now() < end) {
            const auto t0 = Clock::now();
            StreamCask::metadata meta;
            meta.format = StreamCaskInterfaceEnums::REAL_12_RAW;
            meta.sample_rate = 200000000;
            meta.nsamples = 0; // the recording fills it in
            const std::uint64_t fd = sc.createFile(blocks, meta, "soak " + std::to_string(rounds));
            kept.push_back(fd);

            sc.rxStart(fd);
            const bool recorded = inbox.wait_recording(++recordings, 600s);
            const auto t1 = Clock::now();

            inbox.start_download();
            sc.readFileAsync(fd, 0, static_cast<std::uint32_t>(blocks));
            auto bytes = inbox.wait_download(600s);
            const auto t2 = Clock::now();
            const bool whole = bytes && bytes->size() == blocks * B;
            const std::uint64_t g = whole ? gaps(*bytes) : 0;

            sc.txStart(fd, 0, blocks * B * 2 / 3);
            const bool played = inbox.wait_playback(++playbacks, 600s);
            const auto t3 = Clock::now();

            if (kept.size() > 2) {
                sc.deleteFile(kept.front());
                kept.pop_front();
            }
            const std::uint64_t rss[2] = {launcher ? rss_kib(launcher) : 0, device ? rss_kib(device) : 0};
            for (int i = 0; i < 2; ++i) {
                if (rounds == 0)
                    rss_first[i] = rss[i];
                rss_max[i] = std::max(rss_max[i], rss[i]);
                rss_last[i] = rss[i];
            }
            const bool ok = recorded && whole && played && g == 0;
            failures += !ok;
            total_gaps += g;
            auto ms = [](auto d) {
                return static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
            };
            std::printf(
                "round %llu: record %lld ms%s, download %lld ms%s, %llu gaps, play %lld ms%s; RSS launcher %llu KiB, "
                "device program %llu KiB\n",
                static_cast<unsigned long long>(rounds), ms(t1 - t0), recorded ? "" : " (no end notice)", ms(t2 - t1),
                whole ? "" : " (incomplete)", static_cast<unsigned long long>(g), ms(t3 - t2),
                played ? "" : " (no end notice)", static_cast<unsigned long long>(rss[0]),
                static_cast<unsigned long long>(rss[1]));
            std::fflush(stdout);
            ++rounds;
        }

        // The host's view of the file system: exactly the files kept, and
        // every block either in one of them or free.
        auto listed = sc.listFiles();
        std::sort(listed.begin(), listed.end());
        std::vector<std::uint64_t> want(kept.begin(), kept.end());
        std::sort(want.begin(), want.end());
        const bool list_ok = listed == want;
        std::uint64_t in_files = 0;
        for (auto fd : kept) {
            std::mutex m;
            std::condition_variable cv;
            std::optional<StreamCask::file> info;
            sc.fileInfo(fd, [&](StreamCask::file f) {
                std::lock_guard lock(m);
                info = std::move(f);
                cv.notify_all();
            });
            std::unique_lock lock(m);
            cv.wait_for(lock, 20s, [&] { return info.has_value(); });
            if (info)
                in_files += info->blocks;
        }
        const auto now = sc.diskInfo();
        // Each file also has a record of a block or a few.
        const bool space_ok = now.free_blocks + in_files <= free_at_start &&
                              free_at_start - (now.free_blocks + in_files) <= 16 * kept.size();
        const auto u = [](std::uint64_t v) { return static_cast<unsigned long long>(v); };
        std::printf("soak: %llu rounds in %lld s, %llu failed, %llu gaps\n", u(rounds),
                    static_cast<long long>(seconds.count()), u(failures), u(total_gaps));
        const char* who[2] = {"launcher", "device program"};
        for (int i = 0; i < 2; ++i)
            std::printf("soak: RSS %s %llu KiB after the first round, %llu KiB at the end (%+lld KiB), max %llu KiB\n",
                        who[i], u(rss_first[i]), u(rss_last[i]),
                        static_cast<long long>(rss_last[i]) - static_cast<long long>(rss_first[i]), u(rss_max[i]));
        std::printf("soak: host's view: files %s; free blocks %llu + %llu in files of %llu free at start (%s)\n",
                    list_ok ? "as kept" : "NOT as kept", u(now.free_blocks), u(in_files), u(free_at_start),
                    space_ok ? "sound" : "NOT sound");
        std::fflush(stdout);
        sc.setDataCallback({}, false);
        return failures == 0 && list_ok && space_ok ? 0 : 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "tessiv-soak: %s\n", e.what());
        return 1;
    }
}
