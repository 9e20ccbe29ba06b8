// Host and file-system transfers: blocking and background reads and writes,
// and the streamed download with its chunks in flight, back-pressure, errors
// and cancel.
#include <mqueue.h>

#include "nvme_io_fixture.hpp"
#include "platform/system.hpp"
#include "queues/msgque.hpp"

#include "runtime/app.hpp"

using namespace engine_test;

namespace {
const auto* const g_tasks = testing::AddGlobalTestEnvironment(new TaskRunner);

constexpr std::size_t kChunk = 0x40000;
} // namespace

class Host : public EngineTest {
protected:
    void SetUp() override { start({{"sample_rate", "1e6"}}); }
};

struct RoundTrip {
    const char* name;
    std::vector<file_segment> extents;
    std::uint64_t offset;
    std::uint64_t blocks;
};

class RoundTrips : public Host, public testing::WithParamInterface<RoundTrip> {};

TEST_P(RoundTrips, BlockingWriteThenReadGivesTheSameBytes)
{
    const auto& c = GetParam();
    file f = make_file(c.extents);
    auto bytes = pattern_bytes(c.blocks * B, 5);
    dma::allocation out;
    ASSERT_TRUE(until_done(
        [&](dma::allocation& b) { return nvme_io::write_file_blocking(f.extents, b, true, c.offset, c.blocks); }, out,
        bytes));
    EXPECT_TRUE(out) << "the buffer stays the caller's";

    dma::allocation in;
    ASSERT_TRUE(until_done([&](dma::allocation& b) { return nvme_io::read_file(f.extents, b, c.offset, c.blocks); }, in,
                           std::vector<std::uint8_t>(bytes.size())));
    EXPECT_EQ(std::memcmp(in.virt, bytes.data(), bytes.size()), 0);
}

INSTANTIATE_TEST_SUITE_P(Table, RoundTrips,
                         testing::Values(RoundTrip{"one_block", {{100, 200}}, 0, 1},
                                         RoundTrip{"odd_inside", {{100, 200}}, 17, 33},
                                         RoundTrip{"across_extents", {{100, 110}, {5000, 5005}, {900, 1000}}, 8, 50},
                                         RoundTrip{"several_mib", {{10000, 14000}, {30000, 40000}}, 100, 9000}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Host, ToTheEndStopsAtTheLastExtent)
{
    file f = make_file({{100, 110}, {300, 305}});
    auto bytes = pattern_bytes(15 * B, 11);
    dma::allocation out;
    ASSERT_TRUE(until_done(
        [&](dma::allocation& b) { return nvme_io::write_file_blocking(f.extents, b, true, 0, nvme_io::to_end); }, out,
        bytes));
    // The blocks after the file are not touched.
    file after = make_file({{305, 306}});
    EXPECT_EQ(read_blocks(after, 0, 1), std::vector<std::uint8_t>(B, 0));
    dma::allocation in;
    ASSERT_TRUE(until_done([&](dma::allocation& b) { return nvme_io::read_file(f.extents, b, 0, nvme_io::to_end); }, in,
                           std::vector<std::uint8_t>(bytes.size())));
    EXPECT_EQ(std::memcmp(in.virt, bytes.data(), bytes.size()), 0);
}

// A blocking read or write with a command the disk fails (blocks past the
// end of the disk) is not reported as done: the buffer stays the caller's
// and the failure is counted. Before, it counted as done and a read handed
// back whatever the buffer held.
TEST_F(Host, AFailedCommandFailsTheBlockingCall)
{
    const std::uint64_t end = nvme::total_blocks();
    file f = make_file({{100, 104}, {end - 2, end + 2}});
    const std::uint64_t failed_before = nvme::failed_commands();
    for (bool write : {false, true}) {
        SCOPED_TRACE(write ? "write" : "read");
        bool answered = false;
        for (int attempt = 0; attempt < 8 && !answered; ++attempt) {
            dma::allocation b = dma_alloc->allocate(static_cast<std::uint32_t>(8 * B));
            ASSERT_TRUE(b);
            const bool done = write ? nvme_io::write_file_blocking(f.extents, b, true, 0, nvme_io::to_end)
                                    : nvme_io::read_file(f.extents, b, 0, nvme_io::to_end);
            EXPECT_FALSE(done);
            // An empty buffer: the wait ended first (a loaded machine); again.
            answered = static_cast<bool>(b);
        }
        EXPECT_TRUE(answered);
    }
    EXPECT_GE(nvme::failed_commands(), failed_before + 2);
    // The queues carry on.
    dma::allocation in;
    ASSERT_TRUE(until_done(
        [&](dma::allocation& b) {
            return nvme_io::read_file(make_file({{100, 104}}).extents, b, 0, 4);
        },
        in, std::vector<std::uint8_t>(4 * B)));
}

TEST_F(Host, BackgroundWritesLandInOrderAndReturnTheirBuffers)
{
    file f = make_file({{2000, 2100}});
    const std::uint32_t free_at_start = dma_alloc->free_total();
    // Two writes of the same blocks: the later one must win.
    for (std::uint32_t seed : {1u, 2u}) {
        auto bytes = pattern_bytes(100 * B, seed);
        dma::allocation buffer = dma_alloc->allocate(static_cast<std::uint32_t>(bytes.size()));
        std::memcpy(buffer.virt, bytes.data(), bytes.size());
        nvme_io::write_file(f.extents, std::move(buffer), false, 0, 100);
    }
    ASSERT_TRUE(wait_for([&] { return dma_alloc->free_total() == free_at_start; }))
        << "the owned buffers go back to the pool when the writes end";
    EXPECT_EQ(read_blocks(f, 0, 100), pattern_bytes(100 * B, 2));
}

// A host read waits for the host writes queued before it (the disk may
// serve its read queue first): what was written is what is read back, by a
// blocking read and by a download alike.
TEST_F(Host, ReadsWaitForTheWritesQueuedBeforeThem)
{
    file f = make_file({{3000, 3000 + 1024}});
    write_blocks(f, pattern_bytes(1024 * B, 1));
    const auto fresh = pattern_bytes(1024 * B, 2);
    ssd().hold_io();
    dma::allocation buffer = dma_alloc->allocate(static_cast<std::uint32_t>(fresh.size()));
    std::memcpy(buffer.virt, fresh.data(), fresh.size());
    nvme_io::write_file(f.extents, std::move(buffer), false, 0, 1024);
    std::vector<std::uint8_t> read_back;
    std::thread reader([&] {
        dma::allocation in = dma_alloc->allocate(static_cast<std::uint32_t>(fresh.size()));
        if (nvme_io::read_file(f.extents, in, 0, 1024, 60s))
            read_back.assign(in.as<std::uint8_t>(), in.as<std::uint8_t>() + fresh.size());
    });
    nvme_io::read_file_async(f.extents, 0, 1024);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(nvme::outstanding(nvme::host_read_queue()), 0u) << "no read queued while the write is held";
    ssd().release_io();
    reader.join();
    EXPECT_TRUE(read_back == fresh);
    ASSERT_TRUE(wait_message(0x11));
    std::vector<std::uint8_t> streamed;
    for (const auto& m : received())
        streamed.insert(streamed.end(), m.payload.begin(), m.payload.end());
    ASSERT_GE(streamed.size(), fresh.size());
    EXPECT_TRUE(std::equal(fresh.begin(), fresh.end(), streamed.begin()));
}

// FILE_WRITE's wait for room: the background writes' buffers count until
// they are back in the pool.
TEST_F(Host, TheBackgroundWriteBacklogFallsAsTheWritesLand)
{
    file f = make_file({{3000, 3000 + 4096}});
    ssd().hold_io();
    for (int i = 0; i < 4; ++i) {
        dma::allocation buffer = dma_alloc->allocate(1024 * B);
        nvme_io::write_file(f.extents, std::move(buffer), false, i * 1024, 1024);
    }
    EXPECT_FALSE(nvme_io::wait_for_background_writes(3 * 1024 * B, 50ms));
    ssd().release_io();
    EXPECT_TRUE(nvme_io::wait_for_background_writes(0, 20s));
}

// The program is asked to end (the exit command sets AppExit; start-up's
// shutdown then stops the engine) right after the host's last write was
// accepted, while the disk is slow: every accepted write still reaches the
// disk. Uploads of awkward sizes in chunks of 127 blocks, 200 times, each on
// a fresh engine; the disk image is read directly.
TEST_F(Host, EveryAcceptedWriteLandsWhenTheProgramEnds)
{
    ssd().set_io_delay(200us);
    const int fd = ::open(state_file("nvme.img").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const std::uint64_t chunk = 127;
    std::uint64_t base = 1000;
    for (std::uint32_t run = 0; run < 200; ++run) {
        const std::uint64_t blocks = 1 + (run * 37) % (12 * chunk); // 1 block to 12 chunks
        file f = make_file({{base, base + blocks}});
        const auto bytes = pattern_bytes(blocks * B, run + 100);
        for (std::uint64_t at = 0; at < blocks; at += chunk) {
            const std::uint64_t n = std::min(chunk, blocks - at);
            dma::allocation buffer = dma_alloc->allocate(static_cast<std::uint32_t>(n * B));
            ASSERT_TRUE(buffer);
            std::memcpy(buffer.virt, bytes.data() + at * B, n * B);
            nvme_io::write_file(f.extents, std::move(buffer), false, at, n);
        }
        AppExit = true;
        nvme_io::shutdown();
        AppExit = false;
        std::vector<std::uint8_t> on_disk(bytes.size());
        ASSERT_EQ(::pread(fd, on_disk.data(), on_disk.size(), static_cast<off_t>(base * B)),
                  static_cast<ssize_t>(on_disk.size()));
        std::size_t first_bad = 0;
        while (first_bad < bytes.size() && on_disk[first_bad] == bytes[first_bad])
            ++first_bad;
        ASSERT_EQ(first_bad, bytes.size())
            << "run " << run << ": " << blocks << " blocks, wrong from byte " << first_bad;
        ASSERT_EQ(nvme_io::init(), 0);
        base += blocks;
    }
    ::close(fd);
}

// Power goes after the first write command: nothing completes any more.
class PowerCut : public EngineTest {
protected:
    void SetUp() override { start({{"sample_rate", "1e6"}, {"ssd_power_cut_after_writes", "1"}}); }
};

TEST_F(PowerCut, BlockingCallsGiveUpAndKeepTheBufferFromReuse)
{
    file f = make_file({{100, 200}});
    dma::allocation out = dma_alloc->allocate(8 * B);
    std::uint32_t free_before = dma_alloc->free_total();
    EXPECT_FALSE(nvme_io::write_file_blocking(f.extents, out, true, 0, 8));
    EXPECT_FALSE(out) << "taken over by the engine while the controller may still use it";
    EXPECT_EQ(dma_alloc->free_total(), free_before) << "not yet back in the pool";

    dma::allocation in = dma_alloc->allocate(8 * B);
    EXPECT_FALSE(nvme_io::read_file(f.extents, in, 0, 8));
    EXPECT_FALSE(in);
}

// The caller's extent list need only live for the call: after a timed-out
// wait the engine goes on from its own copy. The disk holds every command
// and the small submission queue (3 commands) leaves most of the write
// unqueued when the wait gives up; the caller then reuses its list.
class SmallQueue : public EngineTest {
protected:
    void SetUp() override { start({{"sample_rate", "1e6"}, {"ssd_max_queue_entries", "4"}}); }
};

TEST_F(SmallQueue, ATimedOutWriteGoesOnFromItsOwnCopyOfTheExtents)
{
    const std::uint64_t blocks = 0x100000 / B; // 1 MiB: 8 commands of 128 KiB
    auto bytes = pattern_bytes(blocks * B, 31);
    dma::allocation out = dma_alloc->allocate(static_cast<std::uint32_t>(bytes.size()));
    ASSERT_TRUE(out);
    std::memcpy(out.virt, bytes.data(), bytes.size());
    const std::uint32_t free_before = dma_alloc->free_total();
    std::vector<file_segment> extents{{5000, 5000 + blocks}};
    ssd().hold_io();
    EXPECT_FALSE(nvme_io::write_file_blocking(make_extents(extents), out, false, 0, blocks));
    // The list now says the file ends a few blocks after the three queued
    // commands.
    extents[0].end = 5000 + 3 * (blocks / 8) + 3;
    ssd().release_io();
    ASSERT_TRUE(wait_for([&] { return dma_alloc->free_total() == free_before + blocks * B; }))
        << "the transfer ends and returns the buffer";
    EXPECT_TRUE(read_blocks(make_file({{5000, 5000 + blocks}}), 0, blocks) == bytes) << "every block written";
}

// A host write that the submission queue cannot take whole (BUSY) keeps the
// later host transfers from starting. A blocking write that times out so is
// dropped: it never reaches the disk, even once the queue moves on, and its
// caller keeps the buffer.
TEST_F(SmallQueue, ABlockingWriteThatNeverStartedNeverLands)
{
    const std::uint64_t blocks = 0x100000 / B; // 8 commands, 3 fit
    file busy = make_file({{5000, 5000 + blocks}});
    file target = make_file({{200000, 200008}});
    const std::uint32_t free_before = dma_alloc->free_total();
    ssd().hold_io();
    dma::allocation big = dma_alloc->allocate(static_cast<std::uint32_t>(blocks * B));
    ASSERT_TRUE(big);
    nvme_io::write_file(busy.extents, std::move(big), false, 0, blocks);
    dma::allocation out = dma_alloc->allocate(8 * B);
    std::memset(out.virt, 0x5A, 8 * B);
    EXPECT_FALSE(nvme_io::write_file_blocking(target.extents, out, true, 0, 8));
    EXPECT_TRUE(out) << "not started: the buffer stays the caller's";
    ssd().release_io();
    out.reset();
    ASSERT_TRUE(wait_for([&] { return dma_alloc->free_total() == free_before; })) << "the background write ends";
    EXPECT_EQ(read_blocks(target, 0, 8), std::vector<std::uint8_t>(8 * B, 0));
}

TEST(NoEngine, BlockingCallsFailWithoutAThread)
{
    // No nvme_io::init: the transfer is queued and never runs, so the
    // buffer stays the caller's.
    std::vector<std::uint8_t> memory(0x10000);
    dma::alloc pool(memory.data(), 0x20000000, static_cast<std::uint32_t>(memory.size()), 4096);
    dma::allocation buffer = pool.allocate(4096);
    ASSERT_TRUE(buffer);
    std::vector<file_segment> extents{{0, 8}};
    EXPECT_FALSE(nvme_io::read_file(make_extents(extents), buffer, 0, 8));
    EXPECT_TRUE(buffer) << "never started: nothing can land in it";
    buffer.reset();
    nvme_io::shutdown(); // drops what was queued
    EXPECT_EQ(pool.free_total(), memory.size());
}

class Streamed : public Host {
protected:
    std::vector<std::uint8_t> data_of(std::uint8_t last_type)
    {
        std::vector<std::uint8_t> all;
        for (const auto& m : received()) {
            if (m.type == 0x10 || m.type == last_type) {
                EXPECT_EQ(m.payload.size(), kChunk);
                all.insert(all.end(), m.payload.begin(), m.payload.end());
            }
        }
        return all;
    }
};

struct StreamCase {
    const char* name;
    std::uint64_t offset;
    std::uint64_t blocks;
    std::size_t messages;
};

class StreamsExactly : public Streamed, public testing::WithParamInterface<StreamCase> {};

TEST_P(StreamsExactly, FileBytesAs0x10Then0x11)
{
    const auto& c = GetParam();
    file f = make_file({{100000, 101000}, {300000, 301500}});
    auto bytes = pattern_bytes(2500 * B, 13);
    write_blocks(f, bytes);
    nvme_io::read_file_async(f.extents, c.offset, c.blocks);
    ASSERT_TRUE(wait_message(0x11));
    std::this_thread::sleep_for(20ms);
    auto got = received();
    ASSERT_EQ(got.size(), c.messages);
    for (std::size_t i = 0; i + 1 < got.size(); ++i)
        EXPECT_EQ(got[i].type, 0x10) << "message " << i;
    EXPECT_EQ(got.back().type, 0x11);
    auto data = data_of(0x11);
    std::uint64_t wanted = std::min<std::uint64_t>(c.blocks, 2500 - c.offset) * B;
    ASSERT_GE(data.size(), wanted);
    EXPECT_TRUE(std::equal(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(wanted),
                           bytes.begin() + static_cast<std::ptrdiff_t>(c.offset * B)));
    EXPECT_TRUE(std::all_of(data.begin() + static_cast<std::ptrdiff_t>(wanted), data.end(), [](std::uint8_t b) {
        return b == 0;
    })) << "past the blocks read the last chunk is zeros, never stale memory";
}

INSTANTIATE_TEST_SUITE_P(Table, StreamsExactly,
                         testing::Values(StreamCase{"ten_blocks", 0, 10, 1}, StreamCase{"one_chunk", 0, 512, 1},
                                         StreamCase{"chunk_and_one", 0, 513, 2},
                                         StreamCase{"across_extents", 700, 1500, 3},
                                         StreamCase{"to_the_end", 400, nvme_io::to_end, 5},
                                         StreamCase{"ending_at_the_file_end", 1500, 1000, 2},
                                         StreamCase{"past_the_file_end", 2000, 1000, 1},
                                         StreamCase{"from_the_file_end", 2500, 10, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Streamed, WaitsWhileTheHostIsNotHappy)
{
    file f = make_file({{100000, 102000}});
    HostHappy = false;
    nvme_io::read_file_async(f.extents, 0, 2000);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(received().size(), 0u);
    HostHappy = true;
    ASSERT_TRUE(wait_message(0x11));
    EXPECT_EQ(count_of(0x10), 3u);
}

// A download waiting for the host holds up nothing queued after it: a table
// write and a block read are served between its chunks.
TEST_F(Streamed, BlockingWritesAndReadsGoOnWhileADownloadWaitsForTheHost)
{
    file streamed = make_file({{100000, 102000}});
    file target = make_file({{200000, 200008}});
    HostHappy = false;
    auto running = nvme_io::read_file_async(streamed.extents, 0, 2000);
    auto bytes = pattern_bytes(8 * B, 3);
    dma::allocation out;
    ASSERT_TRUE(until_done(
        [&](dma::allocation& b) { return nvme_io::write_file_blocking(target.extents, b, true, 0, 8); }, out, bytes));
    EXPECT_EQ(read_blocks(target, 0, 8), bytes);
    EXPECT_FALSE(running.expired());
    EXPECT_EQ(received().size(), 0u) << "the download still waits for the host";
    HostHappy = true;
    ASSERT_TRUE(wait_message(0x11));
    EXPECT_EQ(count_of(0x10), 3u);
    ASSERT_TRUE(wait_for([&] { return running.expired(); })) << "the download's pointer outlives it";
}

// A host that takes nothing gets the chunks read ahead and no more: the
// data channel holds them while the disk stops.
TEST_F(Streamed, AHostThatTakesNothingHoldsOnlyTheChunksReadAhead)
{
    file f = make_file({{1000000, 1000000 + 131072}}); // 64 MiB
    pause_host(true);
    nvme_io::read_file_async(f.extents, 0, 131072);
    const std::uint32_t full = nvme_io::stream_chunks * (kChunk + 8);
    ASSERT_TRUE(wait_for([&] { return data_bytes_queued() == full; }));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(data_bytes_queued(), full) << "nothing more while none of them has gone";
    EXPECT_EQ(nvme::outstanding(nvme::host_read_queue()), 0u);
    pause_host(false);
    ASSERT_TRUE(wait_message(0x11));
    EXPECT_EQ(count_of(0x10), 255u);
}

// With the disk held, the download has the reads of several chunks queued
// at once; released, they arrive in order and whole.
TEST_F(Streamed, SeveralChunksAreReadAtOnceAndArriveInOrder)
{
    const std::uint64_t blocks = 0x1000000 / B; // 16 MiB, 64 chunks
    file f = make_file({{1000000, 1000000 + blocks / 2}, {3000000, 3000000 + blocks / 2}});
    auto bytes = pattern_bytes(blocks * B, 41);
    write_blocks(f, bytes);
    ssd().hold_io();
    nvme_io::read_file_async(f.extents, 0, blocks);
    const std::uint32_t per_chunk = kChunk / (128 * 1024); // commands of the SSD's 128 KiB limit
    ASSERT_TRUE(wait_for([&] { return nvme::outstanding(nvme::host_read_queue()) >= 4 * per_chunk; }));
    ssd().release_io();
    ASSERT_TRUE(wait_message(0x11));
    auto got = received();
    ASSERT_EQ(got.size(), blocks * B / kChunk);
    EXPECT_EQ(got.back().type, 0x11);
    EXPECT_TRUE(data_of(0x11) == bytes);
}

// A read that fails in the middle (part of an extent lies past the end of
// the disk) ends the download: the chunks before it arrive whole, the failed
// one is never sent (its memory holds nothing of the file), the end is the
// notice of a download without data, the error queue has the disk's words
// for it and the failure count went up.
TEST_F(Streamed, AFailedReadEndsTheDownloadWithoutItsChunk)
{
    ErrorQueue();
    const std::uint64_t end = nvme::total_blocks();
    const std::uint64_t chunk_blocks = kChunk / B;
    // The middle extent's second half lies past the end of the disk.
    file f = make_file({{100000, 100000 + 2 * chunk_blocks},
                        {end - chunk_blocks / 2, end + chunk_blocks / 2},
                        {200000, 200000 + 2 * chunk_blocks}});
    auto head = pattern_bytes(2 * chunk_blocks * B, 51);
    write_blocks(make_file({{100000, 100000 + 2 * chunk_blocks}}), head);
    const std::uint64_t failed_before = nvme::failed_commands();
    const std::uint32_t free_at_start = dma_alloc->free_total();
    auto running = nvme_io::read_file_async(f.extents, 0, nvme_io::to_end);
    ASSERT_TRUE(wait_message(0x12));
    ASSERT_TRUE(wait_for([&] { return running.expired(); }));
    std::this_thread::sleep_for(20ms);
    auto got = received();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].type, 0x10);
    EXPECT_EQ(got[1].type, 0x10);
    EXPECT_EQ(got[2].type, 0x12);
    EXPECT_EQ(got[2].payload.size(), 0u);
    auto data = data_of(0x11);
    EXPECT_TRUE(std::equal(head.begin(), head.end(), data.begin()));
    EXPECT_GT(nvme::failed_commands(), failed_before);
    EXPECT_TRUE(wait_for([&] { return dma_alloc->free_total() == free_at_start; })) << "every chunk back";
    char message[kErrQueMessageSize];
    std::vector<std::string> queued;
    while (mq_receive(ErrQue, message, sizeof message, nullptr) > 0)
        queued.emplace_back(message);
    ASSERT_FALSE(queued.empty());
    EXPECT_EQ(queued[0].rfind("Disk read : ", 0), 0u) << queued[0];
    mq_close(ErrQue);
    ErrQue = static_cast<mqd_t>(-1);
    mq_unlink(platform::error_queue_name());
}

TEST_F(Streamed, CancelSendsOne0x12AfterTheChunkInFlight)
{
    file f = make_file({{1000000, 1000000 + 131072}});
    HostHappy = false; // holds the first chunk
    nvme_io::read_file_async(f.extents, 0, 131072);
    std::this_thread::sleep_for(50ms);
    nvme_io::read_file_async_cancel();
    HostHappy = true;
    ASSERT_TRUE(wait_message(0x12));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(count_of(0x12), 1u);
    EXPECT_EQ(count_of(0x11), 0u);
    EXPECT_LE(count_of(0x10), 1u);
    auto got = received();
    EXPECT_EQ(got.back().type, 0x12) << "nothing after the cancel notice";
    EXPECT_EQ(got.back().payload.size(), 0u);
}

// A cancel while the reads of several chunks are in flight waits for them,
// sends nothing of them, and ends with one 0x12; every chunk goes back.
TEST_F(Streamed, ACancelWhileChunksAreInFlightEndsWithOne0x12)
{
    file f = make_file({{1000000, 1000000 + 131072}});
    ssd().hold_io();
    const std::uint32_t free_at_start = dma_alloc->free_total();
    auto running = nvme_io::read_file_async(f.extents, 0, 131072);
    ASSERT_TRUE(wait_for([&] { return nvme::outstanding(nvme::host_read_queue()) >= 8; }));
    nvme_io::read_file_async_cancel();
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(received().size(), 0u) << "the notice waits for the reads in flight";
    ssd().release_io();
    ASSERT_TRUE(wait_message(0x12));
    ASSERT_TRUE(wait_for([&] { return running.expired(); }));
    std::this_thread::sleep_for(20ms);
    auto got = received();
    ASSERT_EQ(got.size(), 1u) << "no data after a cancel";
    EXPECT_EQ(got.back().payload.size(), 0u);
    EXPECT_TRUE(wait_for([&] { return dma_alloc->free_total() == free_at_start; })) << "every chunk back";
}

TEST_F(Streamed, WithoutDmaMemoryTheHostIsToldAtOnce)
{
    std::vector<dma::allocation> hog;
    while (dma_alloc->largest_free() >= 4096)
        hog.push_back(dma_alloc->allocate(dma_alloc->largest_free() / 4096 * 4096));
    file f = make_file({{100000, 102000}});
    nvme_io::read_file_async(f.extents, 0, 2000);
    ASSERT_TRUE(wait_message(0x12));
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(received().size(), 1u) << "only the cancelled notice, no data";
}
