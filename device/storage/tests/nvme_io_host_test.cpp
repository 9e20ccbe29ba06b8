// Host and file-system transfers: blocking and background reads and writes,
// and the streamed download with its back-pressure and cancel.
#include "nvme_io_fixture.hpp"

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
        [&](dma::allocation& b) { return nvme_io::write_file_blocking(f.segments, b, true, c.offset, c.blocks); },
        out, bytes));
    EXPECT_TRUE(out) << "the buffer stays the caller's";

    dma::allocation in;
    ASSERT_TRUE(until_done([&](dma::allocation& b) { return nvme_io::read_file(f.segments, b, c.offset, c.blocks); },
                           in, std::vector<std::uint8_t>(bytes.size())));
    EXPECT_EQ(std::memcmp(in.virt, bytes.data(), bytes.size()), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Table, RoundTrips,
    testing::Values(RoundTrip{"one_block", {{100, 200}}, 0, 1}, RoundTrip{"odd_inside", {{100, 200}}, 17, 33},
                    RoundTrip{"across_extents", {{100, 110}, {5000, 5005}, {900, 1000}}, 8, 50},
                    RoundTrip{"several_mib", {{10000, 14000}, {30000, 40000}}, 100, 9000}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Host, ToTheEndStopsAtTheLastExtent)
{
    file f = make_file({{100, 110}, {300, 305}});
    auto bytes = pattern_bytes(15 * B, 11);
    dma::allocation out;
    ASSERT_TRUE(until_done(
        [&](dma::allocation& b) { return nvme_io::write_file_blocking(f.segments, b, true, 0, nvme_io::to_end); },
        out, bytes));
    // The blocks after the file are not touched.
    file after = make_file({{305, 306}});
    EXPECT_EQ(read_blocks(after, 0, 1), std::vector<std::uint8_t>(B, 0));
    dma::allocation in;
    ASSERT_TRUE(until_done([&](dma::allocation& b) { return nvme_io::read_file(f.segments, b, 0, nvme_io::to_end); },
                           in, std::vector<std::uint8_t>(bytes.size())));
    EXPECT_EQ(std::memcmp(in.virt, bytes.data(), bytes.size()), 0);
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
        nvme_io::write_file(f.segments, std::move(buffer), false, 0, 100);
    }
    ASSERT_TRUE(wait_for([&] { return dma_alloc->free_total() == free_at_start; }))
        << "the owned buffers go back to the pool when the writes end";
    EXPECT_EQ(read_blocks(f, 0, 100), pattern_bytes(100 * B, 2));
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
    EXPECT_FALSE(nvme_io::write_file_blocking(f.segments, out, true, 0, 8));
    EXPECT_FALSE(out) << "taken over by the engine while the controller may still use it";
    EXPECT_EQ(dma_alloc->free_total(), free_before) << "not yet back in the pool";

    dma::allocation in = dma_alloc->allocate(8 * B);
    EXPECT_FALSE(nvme_io::read_file(f.segments, in, 0, 8));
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
    const std::uint64_t blocks = 0x100000 / B;   // 1 MiB: 8 commands of 128 KiB
    auto bytes = pattern_bytes(blocks * B, 31);
    dma::allocation out = dma_alloc->allocate(static_cast<std::uint32_t>(bytes.size()));
    ASSERT_TRUE(out);
    std::memcpy(out.virt, bytes.data(), bytes.size());
    const std::uint32_t free_before = dma_alloc->free_total();
    std::vector<file_segment> extents{{5000, 5000 + blocks}};
    ssd().hold_io();
    EXPECT_FALSE(nvme_io::write_file_blocking(extents, out, false, 0, blocks));
    // The list now says the file ends a few blocks after the three queued
    // commands.
    extents[0].end = 5000 + 3 * (blocks / 8) + 3;
    ssd().release_io();
    ASSERT_TRUE(wait_for([&] { return dma_alloc->free_total() == free_before + blocks * B; }))
        << "the transfer ends and returns the buffer";
    EXPECT_TRUE(read_blocks(make_file({{5000, 5000 + blocks}}), 0, blocks) == bytes) << "every block written";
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
    EXPECT_FALSE(nvme_io::read_file(extents, buffer, 0, 8));
    EXPECT_TRUE(buffer) << "never started: nothing can land in it";
    buffer.reset();
    nvme_io::shutdown();   // drops what was queued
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
    nvme_io::read_file_async(f.segments, c.offset, c.blocks);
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
}

INSTANTIATE_TEST_SUITE_P(Table, StreamsExactly,
                         testing::Values(StreamCase{"ten_blocks", 0, 10, 1}, StreamCase{"one_chunk", 0, 512, 1},
                                         StreamCase{"chunk_and_one", 0, 513, 2},
                                         StreamCase{"across_extents", 700, 1500, 3},
                                         StreamCase{"to_the_end", 400, nvme_io::to_end, 5}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Streamed, WaitsWhileTheHostIsNotHappy)
{
    file f = make_file({{100000, 102000}});
    HostHappy = false;
    nvme_io::read_file_async(f.segments, 0, 2000);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(received().size(), 0u);
    HostHappy = true;
    ASSERT_TRUE(wait_message(0x11));
    EXPECT_EQ(count_of(0x10), 3u);
}

// A held download keeps every later host transfer from starting. A blocking
// write that times out so is dropped: it never reaches the disk, even once
// the download goes on, and its caller keeps the buffer.
TEST_F(Streamed, ABlockingWriteThatNeverStartedNeverLands)
{
    file streamed = make_file({{100000, 102000}});
    file target = make_file({{200000, 200008}});
    HostHappy = false;
    auto running = nvme_io::read_file_async(streamed.segments, 0, 2000);
    EXPECT_FALSE(running.expired());
    dma::allocation out = dma_alloc->allocate(8 * B);
    std::memset(out.virt, 0x5A, 8 * B);
    EXPECT_FALSE(nvme_io::write_file_blocking(target.segments, out, true, 0, 8));
    EXPECT_TRUE(out) << "not started: the buffer stays the caller's";
    HostHappy = true;
    ASSERT_TRUE(wait_message(0x11));
    ASSERT_TRUE(wait_for([&] { return running.expired(); })) << "the download's pointer outlives it";
    EXPECT_EQ(read_blocks(target, 0, 8), std::vector<std::uint8_t>(8 * B, 0));
}

TEST_F(Streamed, StopsWhile16MiBWaitForTheHost)
{
    file f = make_file({{1000000, 1000000 + 131072}});   // 64 MiB
    pause_host(true);
    nvme_io::read_file_async(f.segments, 0, 131072);
    // The queue grows to the limit and then stays.
    std::uint32_t last = 0;
    ASSERT_TRUE(wait_for([&] {
        std::uint32_t now = data_bytes_queued();
        bool settled = now >= 0x1000000 && now == last;
        last = now;
        std::this_thread::sleep_for(50ms);
        return settled;
    }));
    EXPECT_LT(data_bytes_queued(), 0x1000000u + kChunk + 8);
    EXPECT_EQ(count_of(0x11), 0u);
    pause_host(false);
    ASSERT_TRUE(wait_message(0x11));
    EXPECT_EQ(count_of(0x10), 255u);
}

TEST_F(Streamed, CancelSendsOne0x12AfterTheChunkInFlight)
{
    file f = make_file({{1000000, 1000000 + 131072}});
    HostHappy = false;   // holds the first chunk
    nvme_io::read_file_async(f.segments, 0, 131072);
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

TEST_F(Streamed, WithoutDmaMemoryTheHostIsToldAtOnce)
{
    std::vector<dma::allocation> hog;
    while (dma_alloc->largest_free() >= 4096)
        hog.push_back(dma_alloc->allocate(dma_alloc->largest_free() / 4096 * 4096));
    file f = make_file({{100000, 102000}});
    nvme_io::read_file_async(f.segments, 0, 2000);
    ASSERT_TRUE(wait_message(0x12));
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(received().size(), 1u) << "only the cancelled notice, no data";
}
