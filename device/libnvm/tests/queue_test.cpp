// I/O queues: creation, deletion, phase wrap, data through PRP entries.
#include "kit_fixture.hpp"

#include <numeric>
#include <random>
#include <vector>

namespace kit_test {
namespace {

using namespace nvm;

// Pseudo-random bytes that depend on the seed alone, so a test can build the expected data again
// later instead of keeping a copy. One byte is the low eight bits of one generator output.
void fill(unsigned char* p, std::size_t n, std::uint32_t seed)
{
    std::mt19937 gen(seed);
    for (std::size_t i = 0; i < n; ++i)
        p[i] = static_cast<unsigned char>(gen());
}

TEST_F(KitTest, QueueDescriptorsAreFilledIn)
{
    bring_up();
    Pair p;
    // A size of 0 gives queues that fill their page: 4096 / 16 = 256 completions and 4096 / 64 =
    // 64 commands.
    ASSERT_EQ(make_pair(p, 3, 0), 0);
    EXPECT_EQ(p.cq.no, 3);
    EXPECT_EQ(p.cq.entries, 256u); // one page of 16-byte entries
    EXPECT_EQ(p.cq.entry_size, 16u);
    // Doorbells come in pairs from 0x1000 with a stride of 4 bytes, submission first. For queue 3
    // that puts the submission tail at 0x1018 and the completion head at 0x101C.
    EXPECT_EQ(p.cq.db, reg::cq_doorbell(3, 4));
    EXPECT_EQ(p.cq.ioaddr, p.cq_mem.bus);
    // Zeroed memory reads as phase 0, so entries of the first pass over the ring have to carry 1
    // to look new.
    EXPECT_EQ(p.cq.phase, 1);
    EXPECT_EQ(p.sq.no, 3);
    EXPECT_EQ(p.sq.entries, 64u); // one page of 64-byte entries
    EXPECT_EQ(p.sq.entry_size, 64u);
    EXPECT_EQ(p.sq.db, 0x1000u + 2 * 3 * 4);
    EXPECT_EQ(p.sq.vaddr, p.sq_mem.virt);
    EXPECT_EQ(p.sq.head, 0u);
    EXPECT_EQ(p.sq.tail, 0u);
    EXPECT_EQ(p.sq.last, 0u);
}

TEST_F(KitTest, QueueMemoryMustHoldTheEntries)
{
    bring_up();
    nvm_queue cq;
    Mem m = alloc(4096);
    // 257 entries need 4112 bytes, 16 more than the region has. The next two calls fail on their
    // numbers alone: a ring needs at least two entries, and queue 0 is the admin queue.
    EXPECT_EQ(nvm_admin_cq_create(*aq_, cq, 1, m.region(), 257), EINVAL);
    EXPECT_EQ(nvm_admin_cq_create(*aq_, cq, 1, m.region(), 1), EINVAL);
    EXPECT_EQ(nvm_admin_cq_create(*aq_, cq, 0, m.region(), 8), EINVAL);
    // Eight entries need just 128 of these 4000 bytes, so it is the start 16 bytes into a page
    // that gets the region refused.
    nvm_region crooked{m.as() + 16, m.bus + 16, 4000};
    EXPECT_EQ(nvm_admin_cq_create(*aq_, cq, 1, crooked, 8), EINVAL);
    // Eight pages have room for 2048 entries, which leaves the controller's limit as the reason
    // for the refusal.
    Mem big = alloc(8 * 4096);
    EXPECT_EQ(nvm_admin_cq_create(*aq_, cq, 1, big.region(), 1025), EINVAL); // over CAP.MQES + 1
}

TEST_F(KitTest, DeleteOrderAndReuse)
{
    bring_up();
    Pair p;
    ASSERT_EQ(make_pair(p, 1, 16), 0);
    // A completion queue with a submission queue on it cannot go first.
    nvm_queue cq = p.cq;
    // The refused delete works on a copy, so p.cq stays as it was for the delete that succeeds
    // below.
    EXPECT_EQ(nvm_admin_cq_delete(*aq_, cq), status(sct::COMMAND_SPECIFIC, csc::INVALID_QUEUE_DELETION));
    ASSERT_EQ(nvm_admin_sq_delete(*aq_, p.sq), 0);
    ASSERT_EQ(nvm_admin_cq_delete(*aq_, p.cq), 0);
    EXPECT_EQ(p.sq.vaddr, nullptr);
    // p.sq was cleared by its own delete, so the copy serves as the descriptor. No submission
    // queue is left by now, hence the different status.
    EXPECT_EQ(nvm_admin_sq_delete(*aq_, cq), status(sct::COMMAND_SPECIFIC, csc::INVALID_QUEUE_ID));
    Pair again;
    EXPECT_EQ(make_pair(again, 1, 16), 0);
}

// Queue sizes from the smallest: two entries flip the phase on every command.
class QueueSizeTest : public KitTest, public ::testing::WithParamInterface<std::uint32_t> {};

TEST_P(QueueSizeTest, WritesAndReadsBackAcrossPhaseWraps)
{
    bring_up();
    Pair p;
    ASSERT_EQ(make_pair(p, 1, GetParam()), 0);
    Mem out = alloc(4096), in = alloc(4096);
    // Enough commands for several wraps in each half of the test. With 2 entries this is 7 writes
    // and 7 reads: 14 / 2 = 7 wraps, an odd number, so the phase ends at 0. With 64 entries it is
    // 386 commands, 6 wraps and phase 1.
    const std::uint32_t rounds = 3 * GetParam() + 1;
    for (std::uint32_t i = 0; i < rounds; ++i) {
        fill(out.as(), 4096, i);
        // Eight 512-byte blocks make one page, so round i owns blocks 8i to 8i + 7 and no round
        // overwrites another.
        ASSERT_EQ(io(p, rw(io::WRITE, 8 * i, 8, out.bus)), 0) << i;
    }
    for (std::uint32_t i = 0; i < rounds; ++i) {
        ASSERT_EQ(io(p, rw(io::READ, 8 * i, 8, in.bus)), 0) << i;
        fill(out.as(), 4096, i);
        ASSERT_EQ(std::memcmp(in.virt, out.virt, 4096), 0) << i;
    }
    // Several wraps later the host and the model still agree on the phase.
    EXPECT_EQ(p.cq.phase, ((2 * rounds) / GetParam()) % 2 == 0 ? 1 : 0);
    EXPECT_EQ(ssd_->bad_doorbell_writes(), 0u);
}

// 2 is the smallest ring. 3 and 5 are not powers of two, so wrapping an index with a bit mask
// would show up here.
INSTANTIATE_TEST_SUITE_P(Sizes, QueueSizeTest, ::testing::Values(2u, 3u, 5u, 64u));

TEST_F(KitTest, FullQueueIsReportedByEnqueue)
{
    bring_up();
    Pair p;
    ASSERT_EQ(make_pair(p, 1, 4), 0);
    // Four slots hold three commands: head equal to tail means empty, so one slot has to stay
    // free. Nothing is submitted here, and the head stays at 0.
    for (int i = 0; i < 3; ++i)
        ASSERT_NE(nvm_sq_enqueue(p.sq), nullptr);
    EXPECT_EQ(nvm_sq_enqueue(p.sq), nullptr);
    EXPECT_EQ(p.sq.tail, 3u);
}

// Fills a 32-entry queue with the 31 commands it can hold, announces them with one submit, and
// checks that identifiers and reported heads come back in submission order.
TEST_F(KitTest, ManyCommandsInFlightCompleteInOrder)
{
    bring_up();
    Pair p;
    ASSERT_EQ(make_pair(p, 2, 32), 0);
    Mem buf = alloc(31 * 4096);
    for (int i = 0; i < 31; ++i) {
        fill(buf.as() + i * 4096, 4096, 100 + i);
        nvm::command* c = nvm_sq_enqueue(p.sq);
        ASSERT_NE(c, nullptr);
        *c = rw(io::WRITE, 8 * i, 8, buf.bus + i * 4096);
        // Must follow the assignment above, which replaces the whole entry including its
        // identifier.
        c->set_cid(static_cast<std::uint16_t>(500 + i));
    }
    nvm_sq_submit(p.sq);
    int seen = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (seen < 31) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline);
        // A null result means that no new completion has been posted yet; the loop then polls
        // again until the deadline.
        if (const nvm::completion* c = nvm_cq_dequeue(p.cq)) {
            EXPECT_EQ(c->cid(), 500 + seen);
            EXPECT_TRUE(c->ok());
            // The first completion reports head 1 and the last one 31, one slot freed per command.
            EXPECT_EQ(c->sq_head(), (seen + 1) % 32);
            ++seen;
        }
    }
    nvm_cq_update(p.cq);
    Mem in = alloc(31 * 4096);
    // Reading back through another, smaller pair shows that the data reached the disk and is not
    // tied to the queue that wrote it.
    Pair q;
    ASSERT_EQ(make_pair(q, 3, 8), 0);
    for (int i = 0; i < 31; ++i)
        ASSERT_EQ(io(q, rw(io::READ, 8 * i, 8, in.bus + i * 4096)), 0);
    EXPECT_EQ(std::memcmp(in.virt, buf.virt, 31 * 4096), 0);
}

// Data pointer shapes: (offset of the buffer in its page, bytes).
struct Shape {
    std::size_t offset;
    std::uint32_t blocks;
};

class PrpShapeTest : public KitTest, public ::testing::WithParamInterface<Shape> {};

TEST_P(PrpShapeTest, DataLandsWhereThePrpsSay)
{
    bring_up();
    Pair p;
    ASSERT_EQ(make_pair(p, 1, 8), 0);
    const std::size_t bytes = std::size_t(GetParam().blocks) * 512;
    const std::size_t offset = GetParam().offset;
    // The data pages are scattered in reverse order, so a model that ignored
    // the PRP entries and read contiguously would fail.
    std::size_t pages = (offset + bytes + 4095) / 4096;
    // One page more than needed: page i of the buffer sits at area page (pages - i), so the last
    // one lands on area page 1 and area page 0 stays unused.
    Mem area = alloc((pages + 1) * 4096);
    Mem list = alloc(4096);
    std::vector<std::uint64_t> page_bus(pages);
    for (std::size_t i = 0; i < pages; ++i)
        page_bus[i] = area.bus + (pages - i) * 4096;
    std::vector<unsigned char> data(bytes);
    fill(data.data(), bytes, 7);
    // Maps a byte position, counted from the start of the first page and so including the offset,
    // to its place in the scattered pages.
    auto at = [&](std::size_t i) {
        return memory_.to_virt(page_bus[i / 4096], 4096)
                   ? static_cast<unsigned char*>(memory_.to_virt(page_bus[i / 4096], 4096)) + i % 4096
                   : nullptr;
    };
    for (std::size_t i = 0; i < bytes; ++i)
        *at(offset + i) = data[i];

    std::uint64_t prp1 = page_bus[0] + offset;
    // PRP2 has three meanings: 0 when one page is enough, the second page itself for two pages,
    // and the address of a list beyond that. Shape{1024, 100} spans 52224 bytes, so 13 pages and
    // 12 list entries.
    std::uint64_t prp2 = 0;
    if (pages == 2)
        prp2 = page_bus[1];
    if (pages > 2) {
        for (std::size_t i = 1; i < pages; ++i)
            list.as<std::uint64_t>()[i - 1] = page_bus[i];
        prp2 = list.bus;
    }
    ASSERT_EQ(io(p, rw(io::WRITE, 100, GetParam().blocks, prp1, prp2)), 0);

    // The read goes to a contiguous buffer that starts on a page boundary, so its page count can
    // differ from the write's: Shape{512, 8} is written from two pages and read into one.
    Mem in = alloc(bytes + 4096);
    std::size_t in_pages = (bytes + 4095) / 4096;
    Mem in_list = alloc(4096);
    for (std::size_t i = 1; i < in_pages; ++i)
        in_list.as<std::uint64_t>()[i - 1] = in.bus + i * 4096;
    std::uint64_t in_prp2 = in_pages == 2 ? in.bus + 4096 : in_pages > 2 ? in_list.bus : 0;
    ASSERT_EQ(io(p, rw(io::READ, 100, GetParam().blocks, in.bus, in_prp2)), 0);
    EXPECT_EQ(std::memcmp(in.virt, data.data(), bytes), 0);
}

// Shape{512, 7} ends exactly at the page end, Shape{512, 8} runs 512 bytes over it, and
// Shape{3584, 2} has one block on either side.
INSTANTIATE_TEST_SUITE_P(Shapes, PrpShapeTest,
                         ::testing::Values(Shape{0, 1}, Shape{0, 8}, Shape{512, 7}, Shape{512, 8}, Shape{0, 16},
                                           Shape{3584, 2}, Shape{0, 24}, Shape{1024, 100}, Shape{0, 256},
                                           Shape{512, 256}));

TEST_F(KitTest, ChainedPrpListsAreFollowed)
{
    // The fixture has already started a controller, so it is taken down and built again with a
    // transfer limit above 3 MiB.
    TearDown();
    auto options = small_options();
    options.mdts = 4 << 20;
    SetUpWith(options);
    bring_up();
    Pair p;
    ASSERT_EQ(make_pair(p, 1, 8), 0);
    // 3 MiB: 767 list entries after PRP1, more than one list page holds.
    const std::uint32_t blocks = 6144;
    const std::size_t bytes = std::size_t(blocks) * 512;
    Mem data = alloc(bytes);
    fill(data.as(), bytes, 99);
    Mem lists = alloc(2 * 4096);
    auto* first = lists.as<std::uint64_t>();
    auto* second = first + 512;
    std::size_t n = bytes / 4096 - 1;
    for (std::size_t i = 0; i < n; ++i) {
        std::uint64_t a = data.bus + (i + 1) * 4096;
        if (i < 511)
            first[i] = a;
        else
            second[i - 511] = a;
    }
    // The last slot of a full list page holds the address of the next list page, not data. So
    // entries 0 to 510 go in the first page and 511 to 766 in slots 0 to 255 of the second.
    first[511] = lists.bus + 4096;
    // The length field holds at most 65536 blocks; 6144 fit.
    ASSERT_EQ(io(p, rw(io::WRITE, 0, blocks, data.bus, lists.bus)), 0);
    Mem back = alloc(bytes);
    // Points the same lists at the read buffer. Slot 511 is not touched, so the chain stays in
    // place.
    for (std::size_t i = 0; i < n; ++i) {
        std::uint64_t a = back.bus + (i + 1) * 4096;
        if (i < 511)
            first[i] = a;
        else
            second[i - 511] = a;
    }
    ASSERT_EQ(io(p, rw(io::READ, 0, blocks, back.bus, lists.bus)), 0);
    EXPECT_EQ(std::memcmp(back.virt, data.virt, bytes), 0);
}

TEST_F(KitTest, DataMayLiveInTheSampleRings)
{
    bring_up();
    Pair p;
    ASSERT_EQ(make_pair(p, 1, 8), 0);
    auto* rx = static_cast<unsigned char*>(memory_.to_virt(emu::bus::rx_ring_base, 8192));
    auto* tx = static_cast<unsigned char*>(memory_.to_virt(emu::bus::tx_ring_base, 8192));
    fill(rx, 8192, 5);
    // 16 blocks are 8192 bytes, two pages, so PRP2 is the second page of the ring and no list is
    // needed.
    ASSERT_EQ(io(p, rw(io::WRITE, 40, 16, emu::bus::rx_ring_base, emu::bus::rx_ring_base + 4096)), 0);
    ASSERT_EQ(io(p, rw(io::READ, 40, 16, emu::bus::tx_ring_base, emu::bus::tx_ring_base + 4096)), 0);
    EXPECT_EQ(std::memcmp(rx, tx, 8192), 0);
}

TEST_F(KitTest, UnwrittenBlocksReadAsZero)
{
    bring_up();
    Pair p;
    ASSERT_EQ(make_pair(p, 1, 8), 0);
    Mem in = alloc(4096);
    // A non-zero pattern first, so that zeros found later must come from the read.
    std::memset(in.virt, 0xAB, 4096);
    ASSERT_EQ(io(p, rw(io::READ, (64 << 20) / 512 - 8, 8, in.bus)), 0);
    std::vector<unsigned char> zero(4096);
    EXPECT_EQ(std::memcmp(in.virt, zero.data(), 4096), 0);
}

TEST_F(KitTest, BadDoorbellsAreIgnoredAndCounted)
{
    bring_up();
    Pair p;
    ASSERT_EQ(make_pair(p, 1, 8), 0);
    // The three writes below each break one rule. The second uses index 8 on a queue whose indices
    // end at 7; the third claims three completions when none was posted.
    window_->write(reg::sq_doorbell(5, 4), 1); // no such queue
    window_->write(reg::sq_doorbell(1, 4), 8); // beyond the queue
    window_->write(reg::cq_doorbell(1, 4), 3); // head past what was posted
    EXPECT_EQ(ssd_->bad_doorbell_writes(), 3u);
    EXPECT_EQ(ssd_->unexpected_accesses(), 3u);
    ssd_->clear_unexpected_accesses();
    Mem buf = alloc(4096);
    // The ignored writes left head and tail as they were, so the pair still works.
    EXPECT_EQ(io(p, rw(io::WRITE, 0, 8, buf.bus)), 0);
}

} // namespace
} // namespace kit_test
