// The streamed download's worker and the upload task against an in-test
// instrument: host-happiness hysteresis, the stream's file bytes only,
// cancel, teardown, and a refused write that ends an upload at once.
#include <gtest/gtest.h>

#include <QBuffer>

#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "host/testkit/fake_instrument.hpp"
#include "linklib/linklib.hpp"
#include "pack_files.hpp"
#include "plugin/core/data_message.hpp"
#include "plugin/core/download.hpp"
#include "plugin/core/file_writer.hpp"
#include "plugin/core/upload.hpp"
#include "testkit/temp_dir.hpp"

using tessiv::testkit::TempDir;

namespace {

using namespace std::chrono_literals;
using packtest::Bytes;
using StreamCask::DataMessage;
using StreamCask::DownloadStream;
using StreamCask::FileWriter;
using StreamCask::Interface;

template <typename Pred> bool eventually(Pred p, std::chrono::milliseconds deadline = 20s)
{
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (std::chrono::steady_clock::now() < end) {
        if (p()) return true;
        std::this_thread::sleep_for(5ms);
    }
    return p();
}

Bytes message(std::uint8_t type, const Bytes& payload)
{
    Bytes m;
    packtest::put_u32(m, static_cast<std::uint32_t>(type) << 24 | static_cast<std::uint32_t>(payload.size() / 4));
    m.insert(m.end(), payload.begin(), payload.end());
    return m;
}

// A raw sink whose writes wait until the test opens its gate, so that the
// queue in front of the worker can be filled to a known depth.
class GatedWriter : public FileWriter {
public:
    using FileWriter::FileWriter;
    bool write(std::span<const std::uint8_t> bytes) override
    {
        {
            std::unique_lock lock(mutex_);
            ++entered_;
            cv_.notify_all();
            cv_.wait(lock, [&] { return open_; });
        }
        return FileWriter::write(bytes);
    }
    void open()
    {
        std::lock_guard lock(mutex_);
        open_ = true;
        cv_.notify_all();
    }
    bool waitEntered(int n)
    {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, 20s, [&] { return entered_ >= n; });
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool open_ = false;
    int entered_ = 0;
};

class Stream : public ::testing::Test {
protected:
    fake::Instrument inst;
    Interface client{linklib::connect(inst.address_text()), Interface::Worker{}};
    std::atomic<bool> cancel{false};
    TempDir dir;
    std::promise<void> ended;
    int failures = 0;

    StreamCask::transfer::DownloadPlan plan(std::uint32_t blocks, std::uint64_t length)
    {
        StreamCask::transfer::DownloadPlan p;
        p.length = length;
        p.sinkTotal = length;
        p.asyncBlock = 0;
        p.asyncCount = blocks;
        return p;
    }
    DownloadStream::Hooks hooks()
    {
        DownloadStream::Hooks h;
        h.ended = [this] { ended.set_value(); };
        h.failed = [this] { ++failures; };
        return h;
    }
    static void deliver(DownloadStream& s, Bytes m)
    {
        const DataMessage parsed = StreamCask::parseDataMessage(m);
        s.deliver(parsed, std::move(m));
    }
    std::vector<std::uint8_t> happiness()
    {
        std::vector<std::uint8_t> out;
        for (auto& r : inst.requests())
            if (r.code == 0x39) out.push_back(r.payload.at(0));
        return out;
    }
    bool waitEnded() { return ended.get_future().wait_for(20s) == std::future_status::ready; }
};

// Above 100 queued messages the host turns unhappy, below 50 happy again,
// once each way.
TEST_F(Stream, HostHappinessFollowsTheQueueWithHysteresis)
{
    std::optional<DownloadStream> held(std::in_place, client, cancel);
    DownloadStream& stream = *held;
    const int messages = 151;
    const Bytes block(512, 0x3C);
    auto sink = std::make_unique<GatedWriter>((dir / "out").string(), std::uint64_t{512} * messages);
    GatedWriter* gate = sink.get();
    stream.start(client, 1, plan(messages, std::uint64_t{512} * messages), 512, std::move(sink), hooks());
    EXPECT_EQ(happiness(), (std::vector<std::uint8_t>{1}));

    deliver(stream, message(0x10, block));
    ASSERT_TRUE(gate->waitEntered(1)); // the worker holds the first one
    for (int i = 1; i < messages - 1; ++i) deliver(stream, message(0x10, block));
    deliver(stream, message(0x11, block));
    EXPECT_EQ(stream.queued(), messages - 1);
    gate->open();
    ASSERT_TRUE(waitEnded());
    held.reset(); // joined: every flow-control command is out
    EXPECT_EQ(happiness(), (std::vector<std::uint8_t>{1, 0, 1, 1}));
    EXPECT_EQ(packtest::read_file(dir / "out"), Bytes(std::size_t{512} * messages, 0x3C));
    EXPECT_EQ(failures, 0);
}

// The last chunk of a stream is a whole 256 KiB, filled up past the blocks
// asked for: only those blocks reach the file.
TEST_F(Stream, OnlyTheRequestedBlocksOfTheLastChunkAreFileData)
{
    DownloadStream stream(client, cancel);
    stream.start(client, 1, plan(2, 1500), 512, std::make_unique<FileWriter>((dir / "out").string(), 1500), hooks());
    Bytes chunk = packtest::pattern(4096, 1);
    deliver(stream, message(0x11, chunk));
    ASSERT_TRUE(waitEnded());
    EXPECT_EQ(packtest::read_file(dir / "out"), Bytes(chunk.begin(), chunk.begin() + 1024))
        << "the file ended after two blocks";
}

// Cancel: the flag, a happy host, FILE_READ_ASYNC_CANCEL; nothing more is
// written, and the worker ends when the instrument ends the stream.
TEST_F(Stream, CancelStopsWritingAndWaitsForTheStreamToEnd)
{
    DownloadStream stream(client, cancel);
    std::atomic<int> progress{0};
    auto h = hooks();
    h.progress = [&](double) { ++progress; };
    stream.start(client, 1, plan(100, 51200), 512, std::make_unique<FileWriter>((dir / "out").string(), 51200),
                 std::move(h));
    deliver(stream, message(0x10, Bytes(512, 1)));
    ASSERT_TRUE(eventually([&] { return progress == 1; }));
    EXPECT_TRUE(stream.cancel(client));
    EXPECT_TRUE(cancel);
    deliver(stream, message(0x10, Bytes(512, 2)));
    ASSERT_TRUE(eventually([&] { return progress == 2; }));
    EXPECT_TRUE(stream.running());
    deliver(stream, message(0x12, {}));
    ASSERT_TRUE(waitEnded());
    EXPECT_FALSE(stream.running());
    EXPECT_EQ(packtest::read_file(dir / "out"), Bytes(512, 1));
    // Happy, the streamed read, then the cancel: happy and FILE_READ_ASYNC_CANCEL.
    const auto r = inst.requests();
    ASSERT_GE(r.size(), 4u);
    EXPECT_EQ(r[1].code, 0x37);
    EXPECT_EQ(r[1].payload, (Bytes{1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 100, 0, 0, 0}));
    EXPECT_EQ(r[2].code, 0x39);
    EXPECT_EQ(r[2].payload, Bytes{1});
    EXPECT_EQ(r[3].code, 0x38);
    EXPECT_FALSE(stream.cancel(client)) << "nothing runs any more";
}

// File data while no download runs, and after one ended, is dropped.
TEST_F(Stream, DataOutsideADownloadIsDropped)
{
    DownloadStream stream(client, cancel);
    deliver(stream, message(0x10, Bytes(512, 9)));
    deliver(stream, message(0x11, Bytes(512, 9)));
    EXPECT_EQ(stream.queued(), 0);
    stream.start(client, 1, plan(1, 512), 512, std::make_unique<FileWriter>((dir / "out").string(), 512), hooks());
    deliver(stream, message(0x11, Bytes(512, 7)));
    ASSERT_TRUE(waitEnded());
    deliver(stream, message(0x10, Bytes(512, 8)));
    EXPECT_EQ(packtest::read_file(dir / "out"), Bytes(512, 7));
}

// A malformed last-data message still ends the stream.
TEST_F(Stream, MalformedLastMessageEndsTheStream)
{
    DownloadStream stream(client, cancel);
    stream.start(client, 1, plan(4, 2048), 512, std::make_unique<FileWriter>((dir / "out").string(), 2048), hooks());
    deliver(stream, message(0x10, Bytes(512, 1)));
    Bytes broken = message(0x11, Bytes(512, 2));
    broken.resize(100); // its length field claims more than it holds
    deliver(stream, std::move(broken));
    ASSERT_TRUE(waitEnded());
    EXPECT_EQ(packtest::read_file(dir / "out"), Bytes(512, 1));
}

// Going away while the worker waits: it ends, and a Volts file is not
// completed with zeros as if the recording had ended there.
TEST_F(Stream, DestructionEndsAWaitingWorkerWithoutCompletingTheFile)
{
    {
        DownloadStream stream(client, cancel);
        StreamCask::calibration cal;
        cal.words[0] = 1 << 16;
        stream.start(
            client, 1, plan(10, 5120), 512,
            std::make_unique<StreamCask::FileWriterFIR>((dir / "out").string(), 4 * 3000, StreamCask::voltsFilter(cal)),
            hooks());
        deliver(stream, message(0x10, Bytes(512, 0)));
    }
    ASSERT_TRUE(waitEnded());
    EXPECT_LT(packtest::read_file(dir / "out").size(), 4u * 3000);
}

// ---- upload ----------------------------------------------------------------

TEST(Upload, RefusedWriteEndsTheUploadAtOnce)
{
    fake::Instrument inst;
    inst.set_handler([](const fake::Request& q) {
        return fake::Answer{q.code == 0x35 ? wire::kCommandFailed : q.code, {}};
    });
    Interface client(linklib::connect(inst.address_text()), Interface::Worker{});
    QByteArray data(1 << 20, 'u');
    QBuffer source(&data);
    ASSERT_TRUE(source.open(QIODevice::ReadOnly));
    std::atomic<bool> cancel{false};
    std::string message;
    try {
        StreamCask::runUpload(client, 3, source, 2048, 512, cancel, {}, "wave");
    } catch (const ExceptionFormat& e) {
        message = e.what();
    }
    EXPECT_EQ(message.rfind("Upload failed: ", 0), 0u) << message;
    EXPECT_NE(message.find("0x35"), std::string::npos) << message;
}

// An instrument whose disk keeps what FILE_WRITE (0x35) brought, except the
// writes from block `lostFrom` on, which it acknowledges and loses (as a
// device program that ended before its queued writes landed did); FILE_READ
// (0x34) answers from the disk.
struct Disk {
    std::uint64_t lostFrom = ~std::uint64_t{0};
    std::mutex mutex;
    std::map<std::uint64_t, Bytes> blocks;

    std::optional<fake::Answer> operator()(const fake::Request& q)
    {
        auto u64 = [&](std::size_t at) {
            std::uint64_t v = 0;
            for (int i = 7; i >= 0; --i) v = v << 8 | q.payload.at(at + i);
            return v;
        };
        std::lock_guard lock(mutex);
        if (q.code == 0x35) {
            for (std::size_t at = 16, b = u64(8); at < q.payload.size(); at += 512, ++b)
                if (b < lostFrom) blocks[b] = Bytes(q.payload.begin() + at, q.payload.begin() + at + 512);
        } else if (q.code == 0x34) {
            auto it = blocks.find(u64(8));
            return fake::Answer{q.code, it == blocks.end() ? Bytes(512, 0) : it->second};
        }
        return fake::Answer{q.code, {}};
    }
};

// The upload reports success only once the instrument has read the last
// block back as sent, and only then gives the file its name; a disk that
// lost the tail fails the upload and leaves the partial name.
TEST(Upload, SucceedsOnlyWhenTheLastBlockReadsBackAndThenTakesItsName)
{
    const std::uint64_t blocks = 1000; // 7 chunks of 127 blocks and 111 blocks
    for (const bool tailLost : {false, true}) {
        SCOPED_TRACE(tailLost ? "tail lost" : "whole");
        fake::Instrument inst;
        auto disk = std::make_shared<Disk>();
        if (tailLost) disk->lostFrom = 7 * 127;
        inst.set_handler([disk](const fake::Request& q) { return (*disk)(q); });
        Interface client(linklib::connect(inst.address_text()), Interface::Worker{});
        QByteArray data(static_cast<int>(blocks * 512 - 100), 'u');
        for (int i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + i / 512);
        QBuffer source(&data);
        ASSERT_TRUE(source.open(QIODevice::ReadOnly));
        std::atomic<bool> cancel{false};
        std::string message;
        try {
            StreamCask::runUpload(client, 3, source, blocks, 512, cancel, {}, "wave");
        } catch (const ExceptionFormat& e) {
            message = e.what();
        }
        std::vector<std::uint8_t> codes;
        for (auto& r : inst.requests())
            if (r.code != 0x35) codes.push_back(r.code);
        if (tailLost) {
            EXPECT_EQ(message.rfind("Upload failed: ", 0), 0u) << message;
            EXPECT_EQ(codes, std::vector<std::uint8_t>{0x34}) << "no rename";
        } else {
            EXPECT_EQ(message, "");
            ASSERT_EQ(codes, (std::vector<std::uint8_t>{0x34, 0x2B})) << "the check, then the rename";
            const auto rename = inst.requests().back();
            EXPECT_EQ(std::string(rename.payload.begin() + 8, rename.payload.end()), "wave");
        }
    }
}

TEST(Upload, PartialNameSaysItIsIncomplete) { EXPECT_EQ(StreamCask::partialName("wave"), "wave.partial"); }

TEST(Upload, MetadataCountsSamplesOfTheFormat)
{
    EXPECT_EQ(StreamCask::uploadMetadata(3000, StreamCaskInterfaceEnums::REAL_12).nsamples, 2000u);
    EXPECT_EQ(StreamCask::uploadMetadata(4096, StreamCaskInterfaceEnums::CPLX_16).nsamples, 1024u);
    const auto m = StreamCask::uploadMetadata(4096, StreamCaskInterfaceEnums::REAL_16);
    EXPECT_EQ(m.nsamples, 2048u);
    EXPECT_EQ(m.sample_rate, 200000000u);
    EXPECT_EQ(m.freq, 0u);
    EXPECT_EQ(m.atten, 0);
    EXPECT_EQ(m.monitor_in, 0);
    EXPECT_EQ(m.format, StreamCaskInterfaceEnums::REAL_16);
}

TEST(Upload, CancelledBeforeItStartsSendsNothing)
{
    fake::Instrument inst;
    Interface client(linklib::connect(inst.address_text()), Interface::Worker{});
    QByteArray data(100000, 'u');
    QBuffer source(&data);
    ASSERT_TRUE(source.open(QIODevice::ReadOnly));
    std::atomic<bool> cancel{true};
    StreamCask::runUpload(client, 3, source, 196, 512, cancel, {}, "wave");
    EXPECT_TRUE(inst.requests().empty());
}

} // namespace
