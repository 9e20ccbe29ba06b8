// The USB cable pulled in the middle of things: a command waiting for its
// reply, a streamed download, a recording. Each time the PC side fails in
// the system's words, the instrument carries on (a recording ends as it
// should, with its notice once a host is back), nothing on its disk is
// damaged, and with the cable back the instrument is found again and works.
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>

#include "host/testkit/launcher_fixture.hpp"
#include "host/testkit/search_fixture.hpp"
#include "linklib/linklib.hpp"
#include "plugin/interface/streamcask_interface.hpp"
#include "session_fixture.hpp"
#include "usb_fixture.hpp"

namespace {

using namespace e2e;

constexpr std::uint32_t kSerial = 0x1A2B;
const std::string kLost = "Connection to instrument usb:00001a2b lost";

// What a command on a transport whose cable is out says.
std::string failure_of(const std::function<void()>& command)
{
    try {
        command();
    } catch (const CmdInvalidResponse& e) {
        return std::string("rejected: ") + e.what();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "no failure";
}

// The index of the first sample of a recording of the counting source that
// does not follow its predecessor, or -1 (samples packed two in three bytes).
long first_gap(const Bytes& raw)
{
    int previous = -1;
    for (std::size_t g = 0; g + 3 <= raw.size(); g += 3) {
        const std::uint32_t v = raw[g] | raw[g + 1] << 8 | raw[g + 2] << 16;
        for (int s : {static_cast<int>(v & 0xFFF), static_cast<int>(v >> 12)}) {
            if (previous >= 0 && ((s - previous) & 0xFFF) != 1)
                return static_cast<long>(g / 3 * 2);
            previous = s;
        }
    }
    return -1;
}

// The whole file, read block by block as a PC program does (FILE_READ).
Bytes read_all(StreamCask::Interface& sc, std::uint64_t fd, std::uint64_t blocks)
{
    Bytes all;
    for (std::uint64_t at = 0; at < blocks; at += 127) {
        const auto part = sc.readFile(fd, at, static_cast<std::uint32_t>(std::min<std::uint64_t>(127, blocks - at)));
        all.insert(all.end(), part.begin(), part.end());
    }
    return all;
}

// A recording that fills a new file of `bytes` from the counting source, and
// waits for its end notice.
std::uint64_t record(StreamCask::Interface& sc, Messages& messages, std::uint64_t bytes, const std::string& name)
{
    StreamCask::metadata meta;
    meta.format = StreamCaskInterfaceEnums::REAL_12_RAW;
    meta.sample_rate = 20000000;
    const std::uint64_t fd = sc.createFile(bytes / 512, meta, name);
    sc.rxStart(fd);
    EXPECT_TRUE(messages.wait_for(StreamCask::data::kRecordingEnded, 0, 120s)) << "the recording did not end";
    return fd;
}

class UsbUnplug : public ::testing::Test {
protected:
    UsbUnplug()
        : launcher(state, free_address(), {"--usb", "rx_source=counter", "sample_rate=20e6", "ssd_capacity=536870912"}),
          finder(launcher.address_text())
    {}

    // With the cable back: found again by the search, and a new session on
    // the running program (which answers, with its files).
    std::unique_ptr<StreamCask::Interface> replug()
    {
        const auto plugged = std::chrono::steady_clock::now();
        EXPECT_TRUE(set_cable(launcher, kSerial, true));
        auto again = finder.wait(
            usb_address(kSerial), [](const Sighting& s) { return s.running; }, plugged);
        EXPECT_TRUE(again) << "not found again with the cable back";
        if (!again)
            return nullptr;
        auto next = std::make_unique<StreamCask::Interface>(again->device->getTransport());
        EXPECT_EQ(next->features().application, 22u);
        return next;
    }

    StateDir state;
    Launcher launcher;
    Finder finder;
};

TEST_F(UsbUnplug, DuringACommand)
{
    auto sc = std::make_unique<StreamCask::Interface>(linklib::connect(usb_address(kSerial)));
    sc->startDeviceProgram(pack);
    const auto disk = sc->diskInfo();
    StreamCask::metadata meta;
    const std::uint64_t fd = sc->createFile(64, meta, "kept");
    const Bytes data = pattern(64 * 512, 3);
    write_blocks(*sc, fd, 0, data);

    // The program cannot answer while the command waits.
    const auto pid = device_program_pid(state);
    ASSERT_TRUE(pid);
    ASSERT_EQ(::kill(*pid, SIGSTOP), 0);
    ASSERT_TRUE(eventually([&] { return stopped(*pid); }));
    auto waiting = std::async(std::launch::async, [&] { return failure_of([&] { sc->listFiles(); }); });
    ASSERT_TRUE(set_cable(launcher, kSerial, false));
    ASSERT_EQ(waiting.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(waiting.get(), kLost);
    EXPECT_EQ(failure_of([&] { sc->diskInfo(); }), kLost) << "a later command";
    ASSERT_EQ(::kill(*pid, SIGCONT), 0);

    auto next = replug();
    ASSERT_TRUE(next);
    const auto files = next->listFiles();
    EXPECT_NE(std::find(files.begin(), files.end(), fd), files.end());
    EXPECT_TRUE(next->readFile(fd, 0, 64) == data);
    EXPECT_EQ(next->diskInfo().total_blocks, disk.total_blocks);
}

TEST_F(UsbUnplug, DuringAStreamedDownload)
{
    auto sc = std::make_unique<StreamCask::Interface>(linklib::connect(usb_address(kSerial)));
    sc->startDeviceProgram(pack);
    Messages recorded;
    sc->setDataCallback(recorded.callback(), false);
    // More than the program and the relay hold on their way (16 + 8 MiB).
    constexpr std::uint64_t kBytes = 48u << 20;
    const std::uint64_t fd = record(*sc, recorded, kBytes, "to download");
    const std::uint64_t free_before = sc->diskInfo().free_blocks;

    // The first data message holds the download up until the cable is out.
    std::mutex mutex;
    std::condition_variable cv;
    bool first = false, release = false;
    std::atomic<int> last{0};
    sc->setDataCallback(
        [&](Bytes m) {
            const auto type = StreamCask::data::header(m).type;
            if (type == StreamCask::data::kFileDataLast)
                ++last;
            if (type != StreamCask::data::kFileData)
                return;
            std::unique_lock lock(mutex);
            first = true;
            cv.notify_all();
            cv.wait(lock, [&] { return release; });
        },
        false);
    sc->hostHappiness(true);
    sc->readFileAsync(fd, 0, static_cast<std::uint32_t>(kBytes / 512));
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(cv.wait_for(lock, 30s, [&] { return first; })) << "no data";
    }
    ASSERT_TRUE(set_cable(launcher, kSerial, false));
    {
        std::lock_guard lock(mutex);
        release = true;
    }
    cv.notify_all();
    // What the plug-in's download does next (it throttles the instrument).
    EXPECT_EQ(failure_of([&] { sc->hostHappiness(false); }), kLost);
    EXPECT_EQ(last, 0) << "the download ended before the cable was pulled";

    auto next = replug();
    ASSERT_TRUE(next);
    // The rest of the interrupted download reaches the new host; it ends it.
    Messages after;
    next->setDataCallback(after.callback(), false);
    next->readFileAsyncCancel();
    EXPECT_TRUE(eventually(
        [&] {
            return after.wait_for(StreamCask::data::kFileReadEnd, 0, 0s) ||
                   after.wait_for(StreamCask::data::kFileDataLast, 0, 0s);
        },
        60s))
        << "the interrupted download never ended";

    // The disk is as it was, the file whole.
    EXPECT_EQ(next->diskInfo().free_blocks, free_before);
    const Bytes file = read_all(*next, fd, kBytes / 512);
    ASSERT_EQ(file.size(), kBytes);
    EXPECT_EQ(first_gap(file), -1);

    // And a new download works from beginning to end.
    Messages again;
    next->setDataCallback(again.callback(), false);
    next->readFileAsync(fd, 0, 2048);
    auto streamed = streamed_file(again);
    ASSERT_TRUE(streamed) << "a new download did not end";
    EXPECT_TRUE(std::equal(file.begin(), file.begin() + 2048 * 512, streamed->begin()));
    next->setDataCallback({}, false);
}

TEST_F(UsbUnplug, DuringARecording)
{
    auto sc = std::make_unique<StreamCask::Interface>(linklib::connect(usb_address(kSerial)));
    sc->startDeviceProgram(pack);
    Messages messages;
    sc->setDataCallback(messages.callback(), false);
    StreamCask::metadata meta;
    const std::uint64_t small = sc->createFile(32, meta, "bystander");
    const Bytes data = pattern(32 * 512, 11);
    write_blocks(*sc, small, 0, data);

    // About four seconds of recording at 20 MS/s (30 MB/s).
    constexpr std::uint64_t kBytes = 120u << 20;
    meta.format = StreamCaskInterfaceEnums::REAL_12_RAW;
    meta.sample_rate = 20000000;
    const std::uint64_t fd = sc->createFile(kBytes / 512, meta, "recording");
    sc->setEnvMessagePeriod(1);
    sc->rxStart(fd);
    bool under_way = false;
    for (std::size_t i = 0; !under_way && i < 200; ++i) {
        auto m = messages.wait_for(StreamCask::data::kProgress, i, 30s);
        ASSERT_TRUE(m) << "no status report";
        under_way = StreamCask::data::decodeProgress(*m).rx_total != 0;
    }
    ASSERT_TRUE(under_way) << "the recording did not start";
    ASSERT_FALSE(messages.wait_for(StreamCask::data::kRecordingEnded, 0, 0s)) << "over before the cable was pulled";

    ASSERT_TRUE(set_cable(launcher, kSerial, false));
    EXPECT_EQ(failure_of([&] { sc->rxCancel(); }), kLost);
    sc->setDataCallback({}, false);
    // Out for longer than the recording takes, so that it ends with nobody
    // there (its notice then waits for the next host).
    std::this_thread::sleep_for(6s);

    auto next = replug();
    ASSERT_TRUE(next);
    Messages after;
    next->setDataCallback(after.callback(), false);
    EXPECT_TRUE(after.wait_for(StreamCask::data::kRecordingEnded, 0, 120s)) << "no end notice for the recording";
    // Nothing records any more.
    auto report = after.wait_for(StreamCask::data::kProgress, 0, 30s);
    for (std::size_t i = 1; report && StreamCask::data::decodeProgress(*report).rx_total != 0 && i < 100; ++i)
        report = after.wait_for(StreamCask::data::kProgress, i, 30s);
    ASSERT_TRUE(report);
    EXPECT_EQ(StreamCask::data::decodeProgress(*report).rx_total, 0u);
    next->setEnvMessagePeriod(0);
    next->setDataCallback({}, false);

    // The recording filled its file without a gap; the other file is as it was.
    const Bytes file = read_all(*next, fd, kBytes / 512);
    ASSERT_EQ(file.size(), kBytes);
    EXPECT_EQ(first_gap(file), -1);
    EXPECT_TRUE(next->readFile(small, 0, 32) == data);
    const auto files = next->listFiles();
    EXPECT_NE(std::find(files.begin(), files.end(), small), files.end());
    EXPECT_NE(std::find(files.begin(), files.end(), fd), files.end());
}

} // namespace
