// The DMA pool over a region it is given, and over /dev/dma of the platform.
#include "storage/dma.hpp"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "platform/emulated/backend.hpp"
#include "testkit/instrument_environment.hpp"
#include "testkit/temp_dir.hpp"

namespace {

// Also passed to every pool as its default alignment, so an allocate call without an alignment
// argument gets pieces on this boundary.
constexpr std::uint32_t kPage = 4096;
// The DmaPool tests only do arithmetic with this address: a piece at offset 4096 must report bus
// 0x20001000, and nothing is read or written through it.
constexpr std::uint32_t kBus = 0x20000000;

// A page-aligned stand-in for the mapped region.
struct region_memory {
    // std::aligned_alloc wants a size that is a multiple of the alignment; the fixture's 1 << 20
    // bytes are exactly 256 pages.
    explicit region_memory(std::uint32_t size) : size(size), base(std::aligned_alloc(kPage, size)) {}
    ~region_memory() { std::free(base); }
    std::uint32_t size;
    void* base;
};

class DmaPool : public testing::Test {
protected:
    static constexpr std::uint32_t kSize = 1 << 20;
    // Declared before the pool, which is built over mem.base, so the memory is allocated first and
    // freed only after the pool is destroyed.
    region_memory mem{kSize};
    dma::alloc pool{mem.base, kBus, kSize, kPage};

    // Meaningful only for a piece that was really allocated: an empty one has a null virt, so
    // tests assert success first.
    std::uintptr_t offset(const dma::allocation& a) const
    {
        return reinterpret_cast<std::uintptr_t>(a.virt) - reinterpret_cast<std::uintptr_t>(mem.base);
    }
};

TEST_F(DmaPool, PieceIsPageAlignedAndBusFollowsOffset)
{
    auto first = pool.allocate(1, kPage);
    auto second = pool.allocate(1, kPage);
    ASSERT_TRUE(first);
    ASSERT_TRUE(second);
    for (auto* a : {&first, &second}) {
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(a->virt) % kPage, 0u);
        EXPECT_EQ(a->bus, kBus + offset(*a));
        EXPECT_EQ(a->owner, &pool);
    }
    EXPECT_NE(first.virt, second.virt);
    // The pool charges the bytes asked for, not whole pages: two one-byte pieces on different
    // pages cost 2 bytes, and the gap between them still counts as free.
    EXPECT_EQ(pool.free_total(), kSize - 2);
}

TEST_F(DmaPool, DefaultAlignmentIsThePoolsPage)
{
    // Kept in a variable so that its 3 bytes stay taken while the next piece is placed; as a
    // discarded temporary it would be returned at once.
    auto odd = pool.allocate(3, 1); // leaves the next free byte unaligned
    auto a = pool.allocate(100);
    ASSERT_TRUE(a);
    EXPECT_EQ(offset(a) % kPage, 0u);
    EXPECT_EQ(a.bus % kPage, 0u);
}

class DmaPoolBadAlignment : public DmaPool, public testing::WithParamInterface<std::uint32_t> {};

TEST_P(DmaPoolBadAlignment, FailsWithOutOfMemory)
{
    testing::internal::CaptureStdout();
    // 64 bytes easily fit in the untouched region, so a failure here can come only from the
    // alignment.
    auto a = pool.allocate(64, GetParam());
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_FALSE(a);
    EXPECT_EQ(a.virt, nullptr);
    EXPECT_EQ(a.bus, 0u);
    EXPECT_EQ(out, "DMA out of memory\n");
    EXPECT_EQ(pool.free_total(), kSize);
}

// Zero and values that are not powers of two. 6 is even and 4097 is just past a page, so neither a
// test for odd numbers nor one for small ones would reject them all.
INSTANTIATE_TEST_SUITE_P(Alignments, DmaPoolBadAlignment, testing::Values(0u, 3u, 6u, 4097u));

TEST_F(DmaPool, ExhaustedPoolFails)
{
    auto all = pool.allocate(kSize, kPage);
    ASSERT_TRUE(all);
    testing::internal::CaptureStdout();
    auto more = pool.allocate(1, kPage);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "DMA out of memory\n");
    EXPECT_FALSE(more);
    // An empty allocation going out of scope returns nothing.
}

TEST_F(DmaPool, EverythingFreedGivesWholeRegionBack)
{
    {
        // The fixed seed makes each run repeat the same sizes and frees. Sizes run from 1 to 9000
        // bytes, so a piece touches up to three pages.
        std::mt19937 rng(7);
        std::vector<dma::allocation> pieces;
        for (int i = 0; i < 200; ++i) {
            auto a = pool.allocate(1 + rng() % 9000, kPage);
            if (a)
                pieces.push_back(std::move(a));
            // Erasing from the middle move-assigns the later pieces down one place, so this
            // exercises move assignment as well as release out of order.
            if (!pieces.empty() && rng() % 3 == 0)
                pieces.erase(pieces.begin() + std::ptrdiff_t(rng() % pieces.size()));
        }
        // Some pieces are still held here, so the full total after the scope shows that destroying
        // the vector returned them.
        ASSERT_LT(pool.free_total(), kSize);
    }
    EXPECT_EQ(pool.free_total(), kSize);
    // The free total alone would also match a region split into fragments; a single piece of kSize
    // bytes succeeds only if they have merged again.
    auto whole = pool.allocate(kSize, kPage);
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole.virt, mem.base);
    EXPECT_EQ(whole.bus, kBus);
}

TEST_F(DmaPool, MovedFromAllocationReleasesNothing)
{
    auto a = pool.allocate(kPage, kPage);
    ASSERT_TRUE(a);
    void* virt = a.virt;
    {
        dma::allocation moved(std::move(a));
        EXPECT_EQ(moved.virt, virt);
        // Reading the moved-from object is deliberate: its null virt is what keeps its destructor
        // from releasing the piece a second time.
        EXPECT_EQ(a.virt, nullptr);
        {
            dma::allocation gone(std::move(a)); // moving the empty one again
        }
        EXPECT_EQ(pool.free_total(), kSize - kPage);
    }
    EXPECT_EQ(pool.free_total(), kSize);
}

TEST_F(DmaPool, MoveAssignmentReturnsTheOverwrittenPiece)
{
    auto a = pool.allocate(kPage, kPage);
    auto b = pool.allocate(2 * kPage, kPage);
    ASSERT_TRUE(a && b);
    void* bv = b.virt;
    // Three pages are held before this. The assignment releases the one a had and takes over the
    // two of b, so two stay in use.
    a = std::move(b);
    EXPECT_EQ(a.virt, bv);
    EXPECT_EQ(pool.free_total(), kSize - 2 * kPage);
    a = dma::allocation();
    EXPECT_EQ(pool.free_total(), kSize);
}

// Threads allocate, fill with their own pattern and free; pieces must never
// overlap and the pool must end whole.
TEST_F(DmaPool, ConcurrentUseKeepsPiecesApart)
{
    std::vector<std::thread> threads;
    // One slot per thread, written only by that thread and read after the joins, so the counters
    // need no lock.
    std::vector<int> failures(4, 0);
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([this, t, &failures] {
            std::mt19937 rng(100 + t);
            std::vector<std::pair<dma::allocation, std::uint32_t>> mine;
            for (int i = 0; i < 3000; ++i) {
                // At most 8 pieces of up to 20000 bytes per thread, 640000 bytes over four
                // threads: less than the region, though gaps between pieces can still make an
                // allocation fail.
                if (mine.size() < 8 && rng() % 2 == 0) {
                    std::uint32_t size = 1 + rng() % 20000;
                    auto a = pool.allocate(size, kPage);
                    if (!a)
                        continue;
                    // The patterns are 1 to 4, so a byte written by another thread differs from
                    // this one's. Overlap between two pieces of the same thread would not show.
                    std::memset(a.virt, t + 1, size);
                    mine.emplace_back(std::move(a), size);
                } else if (!mine.empty()) {
                    std::size_t k = rng() % mine.size();
                    auto& [a, size] = mine[k];
                    auto* p = a.as<unsigned char>();
                    for (std::uint32_t j = 0; j < size; ++j)
                        if (p[j] != t + 1) {
                            ++failures[t];
                            // A damaged piece counts once, however many of its bytes are wrong.
                            break;
                        }
                    mine.erase(mine.begin() + std::ptrdiff_t(k));
                }
            }
        });
    }
    testing::internal::CaptureStdout(); // exhaustion under contention is allowed
    for (auto& th : threads)
        th.join();
    testing::internal::GetCapturedStdout();
    for (int f : failures)
        EXPECT_EQ(f, 0);
    // Pieces a thread still held were released when its local vector was destroyed, before join
    // returned, so nothing may be missing now.
    EXPECT_EQ(pool.free_total(), kSize);
    // Equal to the total only when all free space is one run, that is, when released neighbours
    // were merged.
    EXPECT_EQ(pool.largest_free(), kSize);
}

TEST(DmaPoolUnmapped, RegionThatFailedManagesNothing)
{
    dma::alloc pool(nullptr, 0, 0, kPage);
    testing::internal::CaptureStdout();
    auto a = pool.allocate(kPage, kPage);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "DMA out of memory\n");
    EXPECT_FALSE(a);
    EXPECT_EQ(pool.free_total(), 0u);
}

// The pool over /dev/dma of an emulated instrument, whose DMA region sits at
// bus address 0x20000000 of the instrument's physical memory.
class DmaDevice : public testing::Test {
protected:
    static constexpr std::uint32_t kRegion = 0x8000000;

    void SetUp() override
    {
        root = tessiv::testkit::make_temp_dir("dma_test");
        platform::emulated::start(root.string(), "127.0.0.61");
    }
    void TearDown() override
    {
        // Checked before stop, while the instrument whose accesses are examined is still running.
        tessiv::testkit::expect_no_unexpected_register_accesses(platform::emulated::instrument());
        platform::emulated::stop();
        // With an error code, remove_all reports a failed cleanup there instead of throwing out of
        // TearDown.
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    }
    std::filesystem::path root;
};

TEST_F(DmaDevice, MapsRegionAndPiecesAreTheDevicesMemory)
{
    testing::internal::CaptureStdout();
    auto pool = std::make_unique<dma::alloc>(kRegion, kPage);
    std::string out = testing::internal::GetCapturedStdout();
    ASSERT_NE(pool->region.virt, nullptr) << out;
    EXPECT_EQ(pool->region.bus, 0x20000000u);
    EXPECT_EQ(pool->region.size, kRegion);
    EXPECT_TRUE(out.starts_with("Successfully mapped ")) << out;
    // The bus address is printed in hexadecimal without a prefix and ends the line.
    EXPECT_TRUE(out.ends_with(" 20000000\n")) << out;
    EXPECT_EQ(pool->free_total(), kRegion);

    {
        auto a = pool->allocate(1, kPage);
        auto b = pool->allocate(3 * kPage, kPage);
        ASSERT_TRUE(a && b);
        for (auto* p : {&a, &b}) {
            auto off = reinterpret_cast<std::uintptr_t>(p->virt) - reinterpret_cast<std::uintptr_t>(pool->region.virt);
            EXPECT_EQ(off % kPage, 0u);
            EXPECT_EQ(p->bus, 0x20000000u + off);
        }
        // What the program writes is what a bus master finds at the bus address.
        std::memset(b.virt, 0x5A, 3 * kPage);
        // Looks the piece up by bus address in the instrument's own memory, independently of the
        // pool's mapping. The first and last bytes are checked to cover the whole three-page span.
        auto* seen = static_cast<unsigned char*>(platform::emulated::instrument()->memory().to_virt(b.bus, 3 * kPage));
        ASSERT_NE(seen, nullptr);
        EXPECT_EQ(seen[0], 0x5A);
        EXPECT_EQ(seen[3 * kPage - 1], 0x5A);
    }
    // Possible only because a and b went out of scope above; either one would leave too little
    // room for a piece of the full region.
    auto whole = pool->allocate(kRegion, kPage);
    EXPECT_TRUE(whole);
    EXPECT_EQ(whole.bus, 0x20000000u);
}

TEST_F(DmaDevice, RegionTooLargeToMapManagesNothing)
{
    testing::internal::CaptureStdout();
    // One page more than the region holds. The device opens but the mapping fails, which the
    // message tells apart from a missing device.
    dma::alloc pool(kRegion + kPage, kPage);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(out.starts_with("Failed to mmap dma ")) << out;
    EXPECT_EQ(pool.region.virt, nullptr);
    testing::internal::CaptureStdout();
    auto a = pool.allocate(kPage, kPage);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "DMA out of memory\n");
    EXPECT_FALSE(a);
}

TEST_F(DmaDevice, NoDeviceNode)
{
    // TearDown still runs after this test, so its register check and its own stop must cope with a
    // platform that is already stopped.
    platform::emulated::stop();
    testing::internal::CaptureStdout();
    dma::alloc pool(kRegion, kPage);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Failed to open /dev/dma\n");
    EXPECT_EQ(pool.free_total(), 0u);
}

// The global pool, as nvme::init and nvme::shutdown create and drop it.
TEST_F(DmaDevice, GlobalPool)
{
    testing::internal::CaptureStdout();
    dma_alloc = std::make_unique<dma::alloc>(kRegion, kPage);
    testing::internal::GetCapturedStdout();
    {
        // The inner scope returns the piece before the pool is dropped: a piece keeps a plain
        // pointer to its owner and must not outlive it.
        auto a = dma_alloc->allocate(kPage);
        EXPECT_TRUE(a);
        EXPECT_EQ(a.owner, dma_alloc.get());
    }
    // A global would otherwise outlive the test and keep its mapping after TearDown has stopped
    // the platform.
    dma_alloc.reset();
}

} // namespace
