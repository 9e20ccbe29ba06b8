// The SSD model driven only through its registers and memory, by a minimal
// host written here (independent of the NVMe kit).
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <optional>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "emulator/config.hpp"
#include "emulator/instrument.hpp"
#include "emulator/physmem.hpp"
#include "emulator/ssd.hpp"
#include "testkit/temp_dir.hpp"

using tessiv::testkit::TempDir;
using tessiv::testkit::write_text;

namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t CC = 0x14, CSTS = 0x1C, AQA = 0x24, ASQ = 0x28, ACQ = 0x30;
constexpr std::uint32_t kCcIoSizes = (4u << 20) | (6u << 16);

template <typename Pred> bool eventually(Pred pred, std::chrono::milliseconds limit = 10s)
{
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(100us);
    }
    return true;
}

struct Queue {
    std::uint16_t id = 0;
    std::uint64_t bus = 0;
    unsigned char* mem = nullptr;
    std::uint32_t size = 0;
    std::uint32_t index = 0; // SQ: tail; CQ: head
    std::uint32_t phase = 1;
};

struct Cqe {
    std::uint32_t dw0;
    std::uint16_t sq_head, sq_id, cid, status;
    std::uint16_t sc() const { return (status >> 1) & 0xFF; }
    std::uint16_t sct() const { return (status >> 9) & 7; }
};

class SsdTest : public ::testing::Test {
protected:
    // A test that makes bad accesses on purpose clears them.
    void TearDown() override
    {
        if (ssd_) {
            EXPECT_EQ(ssd_->unexpected_accesses(), 0u) << "unexpected register accesses";
        }
    }

    static emu::SsdOptions options()
    {
        emu::SsdOptions o;
        o.capacity = 16 << 20;
        o.ready_delay = 200us;
        return o;
    }

    void make(emu::SsdOptions o = options()) { ssd_ = std::make_unique<emu::Ssd>(memory_, dir_ / "nvme.img", o); }

    Queue queue(std::uint16_t id, std::uint32_t size, std::uint32_t entry)
    {
        next_ = (next_ + 4095) / 4096 * 4096;
        Queue q;
        q.id = id;
        q.bus = next_;
        q.size = size;
        q.mem = static_cast<unsigned char*>(memory_.to_virt(next_, std::size_t(size) * entry));
        std::memset(q.mem, 0, std::size_t(size) * entry);
        next_ += std::max<std::uint64_t>(4096, std::uint64_t(size) * entry);
        return q;
    }

    std::uint64_t buffer(std::size_t bytes)
    {
        next_ = (next_ + 4095) / 4096 * 4096;
        std::uint64_t bus = next_;
        next_ += (bytes + 4095) / 4096 * 4096;
        return bus;
    }
    unsigned char* at(std::uint64_t bus, std::size_t n = 1)
    {
        return static_cast<unsigned char*>(memory_.to_virt(bus, n));
    }

    void enable()
    {
        asq_ = queue(0, 16, 64);
        acq_ = queue(0, 16, 16);
        ssd_->write(AQA, (15u << 16) | 15u);
        ssd_->write(ASQ, static_cast<std::uint32_t>(asq_.bus));
        ssd_->write(ASQ + 4, 0);
        ssd_->write(ACQ, static_cast<std::uint32_t>(acq_.bus));
        ssd_->write(ACQ + 4, 0);
        ssd_->write(CC, kCcIoSizes | 1);
        ASSERT_TRUE(eventually([&] { return ssd_->read(CSTS) & 1; }));
    }

    void submit(Queue& sq, std::array<std::uint32_t, 16> cmd)
    {
        cmd[0] |= std::uint32_t(next_cid_++) << 16;
        std::memcpy(sq.mem + sq.index * 64, cmd.data(), 64);
        sq.index = (sq.index + 1) % sq.size;
        ssd_->write(0x1000 + 8 * sq.id, sq.index);
    }

    // Several entries behind one doorbell write: the controller sees them
    // all at once.
    void submit_together(Queue& sq, const std::vector<std::array<std::uint32_t, 16>>& cmds)
    {
        for (auto cmd : cmds) {
            cmd[0] |= std::uint32_t(next_cid_++) << 16;
            std::memcpy(sq.mem + sq.index * 64, cmd.data(), 64);
            sq.index = (sq.index + 1) % sq.size;
        }
        ssd_->write(0x1000 + 8 * sq.id, sq.index);
    }

    // A Read or Write of `bytes` at `buf` (page-aligned), with a PRP list
    // where it needs one.
    std::array<std::uint32_t, 16> transfer(std::uint8_t op, std::uint64_t lba, std::uint32_t blocks, std::uint64_t buf)
    {
        const std::size_t bytes = std::size_t(blocks) * 512;
        if (bytes <= 8192)
            return rw(op, lba, blocks, buf, bytes > 4096 ? buf + 4096 : 0);
        std::uint64_t list = buffer(4096);
        auto* entries = reinterpret_cast<std::uint64_t*>(at(list, 4096));
        for (std::size_t page = 1; page * 4096 < bytes; ++page)
            entries[page - 1] = buf + page * 4096;
        return rw(op, lba, blocks, buf, list);
    }

    // The next completion, or nothing within the limit.
    std::optional<Cqe> poll(Queue& cq, std::chrono::milliseconds limit = 10s, bool ring = true)
    {
        std::optional<Cqe> got;
        eventually(
            [&] {
                auto* e = reinterpret_cast<std::uint32_t*>(cq.mem + cq.index * 16);
                std::uint32_t dw3 = std::atomic_ref<std::uint32_t>(e[3]).load(std::memory_order_acquire);
                if (((dw3 >> 16) & 1) != cq.phase)
                    return false;
                got = Cqe{e[0], static_cast<std::uint16_t>(e[2]), static_cast<std::uint16_t>(e[2] >> 16),
                          static_cast<std::uint16_t>(dw3), static_cast<std::uint16_t>(dw3 >> 16)};
                return true;
            },
            limit);
        if (got) {
            if (++cq.index == cq.size) {
                cq.index = 0;
                cq.phase ^= 1;
            }
            if (ring)
                ssd_->write(0x1000 + 8 * cq.id + 4, cq.index);
        }
        return got;
    }

    std::optional<Cqe> admin(std::array<std::uint32_t, 16> cmd)
    {
        submit(asq_, cmd);
        return poll(acq_);
    }

    // I/O queue pair `id` of `size` entries (CQ `cq_size`).
    void make_pair(std::uint16_t id, std::uint32_t size, std::uint32_t cq_size)
    {
        cq_ = queue(id, cq_size, 16);
        sq_ = queue(id, size, 64);
        auto c =
            admin({0x05, 0, 0, 0, 0, 0, static_cast<std::uint32_t>(cq_.bus), 0, 0, 0, ((cq_size - 1) << 16) | id, 1});
        ASSERT_TRUE(c && c->status >> 1 == 0);
        c = admin({0x01, 0, 0, 0, 0, 0, static_cast<std::uint32_t>(sq_.bus), 0, 0, 0, ((size - 1) << 16) | id,
                   1 | (std::uint32_t(id) << 16)});
        ASSERT_TRUE(c && c->status >> 1 == 0);
    }

    static std::array<std::uint32_t, 16> rw(std::uint8_t op, std::uint64_t lba, std::uint32_t blocks,
                                            std::uint64_t prp1, std::uint64_t prp2 = 0)
    {
        return {op,
                1,
                0,
                0,
                0,
                0,
                static_cast<std::uint32_t>(prp1),
                static_cast<std::uint32_t>(prp1 >> 32),
                static_cast<std::uint32_t>(prp2),
                static_cast<std::uint32_t>(prp2 >> 32),
                static_cast<std::uint32_t>(lba),
                static_cast<std::uint32_t>(lba >> 32),
                blocks - 1};
    }

    std::vector<unsigned char> image(std::uint64_t offset, std::size_t bytes)
    {
        std::vector<unsigned char> data(bytes);
        int fd = ::open((dir_ / "nvme.img").c_str(), O_RDONLY | O_CLOEXEC);
        EXPECT_EQ(::pread(fd, data.data(), bytes, static_cast<off_t>(offset)), static_cast<ssize_t>(bytes));
        ::close(fd);
        return data;
    }

    TempDir dir_;
    emu::PhysicalMemory memory_;
    std::unique_ptr<emu::Ssd> ssd_;
    std::uint64_t next_ = emu::bus::dma_base;
    Queue asq_, acq_, sq_, cq_;
    std::uint16_t next_cid_ = 0;
};

TEST_F(SsdTest, CapabilitiesAndVersion)
{
    auto o = options();
    o.max_queue_entries = 64;
    make(o);
    std::uint64_t cap = ssd_->read(0) | (std::uint64_t(ssd_->read(4)) << 32);
    EXPECT_EQ(cap & 0xFFFF, 63u);      // MQES
    EXPECT_EQ((cap >> 16) & 1, 1u);    // contiguous queues required
    EXPECT_EQ((cap >> 24) & 0xFF, 4u); // 2 s ready timeout
    EXPECT_EQ((cap >> 32) & 0xF, 0u);  // 4-byte doorbell stride
    EXPECT_EQ((cap >> 37) & 0xFF, 1u); // NVM command set
    EXPECT_EQ((cap >> 48) & 0xF, 0u);  // 4 KiB pages
    EXPECT_EQ((cap >> 52) & 0xF, 0u);
    EXPECT_EQ(ssd_->read(8), 0x00010400u);
    EXPECT_EQ(ssd_->read(CSTS), 0u);
}

TEST_F(SsdTest, ImageIsSparseAndNeverShrunk)
{
    {
        auto o = options();
        o.capacity = std::uint64_t(64) << 30;
        make(o);
    }
    struct stat st {};
    ASSERT_EQ(::stat((dir_ / "nvme.img").c_str(), &st), 0);
    EXPECT_EQ(static_cast<std::uint64_t>(st.st_size), std::uint64_t(64) << 30);
    EXPECT_LT(static_cast<std::uint64_t>(st.st_blocks) * 512, std::uint64_t(1) << 20);
    // A smaller capacity later keeps the data beyond it.
    ssd_.reset();
    make();
    ASSERT_EQ(::stat((dir_ / "nvme.img").c_str(), &st), 0);
    EXPECT_EQ(static_cast<std::uint64_t>(st.st_size), std::uint64_t(64) << 30);
}

TEST_F(SsdTest, ReadyFollowsEnableAfterADelay)
{
    auto o = options();
    o.ready_delay = 1s;
    make(o);
    asq_ = queue(0, 4, 64);
    acq_ = queue(0, 4, 16);
    ssd_->write(AQA, (3u << 16) | 3u);
    ssd_->write(ASQ, static_cast<std::uint32_t>(asq_.bus));
    ssd_->write(ACQ, static_cast<std::uint32_t>(acq_.bus));
    ssd_->write(CC, kCcIoSizes | 1);
    EXPECT_EQ(ssd_->read(CSTS) & 1, 0u);
    EXPECT_TRUE(eventually([&] { return ssd_->read(CSTS) & 1; }));
    ssd_->write(CC, kCcIoSizes);
    EXPECT_TRUE(eventually([&] { return (ssd_->read(CSTS) & 1) == 0; }));
}

struct BadConfig {
    const char* name;
    std::uint32_t aqa;
    std::uint64_t asq_offset; // added to a page-aligned address
    std::uint32_t cc;
};

class BadConfigTest : public SsdTest, public ::testing::WithParamInterface<BadConfig> {};

TEST_P(BadConfigTest, NeverBecomesReady)
{
    make();
    Queue sq = queue(0, 4, 64), cq = queue(0, 4, 16);
    ssd_->write(AQA, GetParam().aqa);
    ssd_->write(ASQ, static_cast<std::uint32_t>(sq.bus + GetParam().asq_offset));
    ssd_->write(ACQ, static_cast<std::uint32_t>(cq.bus));
    ssd_->write(CC, GetParam().cc | 1);
    // Well past the ready delay, it is still not ready.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(ssd_->read(CSTS) & 1, 0u);
    // Doorbells of a controller that is not ready are ignored.
    ssd_->write(0x1000, 1);
    EXPECT_EQ(ssd_->bad_doorbell_writes(), 1u);
    EXPECT_EQ(ssd_->unexpected_accesses(), 1u);
    ssd_->clear_unexpected_accesses();
}

INSTANTIATE_TEST_SUITE_P(Configs, BadConfigTest,
                         ::testing::Values(BadConfig{"OneEntryQueues", 0, 0, kCcIoSizes},
                                           BadConfig{"MisalignedQueue", (3u << 16) | 3u, 64, kCcIoSizes},
                                           BadConfig{"EightKiBPages", (3u << 16) | 3u, 0, kCcIoSizes | (1u << 7)},
                                           BadConfig{"OtherCommandSet", (3u << 16) | 3u, 0, kCcIoSizes | (1u << 4)},
                                           BadConfig{"WeightedArbitration", (3u << 16) | 3u, 0,
                                                     kCcIoSizes | (1u << 11)}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SsdTest, ShutdownReportsCompleteUntilNextEnable)
{
    make();
    enable();
    ssd_->write(CC, kCcIoSizes | 1 | (1u << 14));
    ASSERT_TRUE(eventually([&] { return ((ssd_->read(CSTS) >> 2) & 3) == 2; }));
    ssd_->write(CC, kCcIoSizes);
    ssd_->write(CC, kCcIoSizes | 1);
    ASSERT_TRUE(eventually([&] { return ssd_->read(CSTS) & 1; }));
    EXPECT_EQ((ssd_->read(CSTS) >> 2) & 3, 0u);
}

TEST_F(SsdTest, ResetRemovesIoQueues)
{
    make();
    enable();
    make_pair(1, 4, 4);
    ssd_->write(CC, kCcIoSizes);
    ASSERT_TRUE(eventually([&] { return (ssd_->read(CSTS) & 1) == 0; }));
    enable();
    std::uint64_t bad = ssd_->bad_doorbell_writes();
    ssd_->write(0x1000 + 8, 1); // SQ 1 doorbell: the queue is gone
    EXPECT_EQ(ssd_->bad_doorbell_writes(), bad + 1);
    ssd_->clear_unexpected_accesses();
    make_pair(1, 4, 4); // and its id is free again
}

TEST_F(SsdTest, FullCompletionQueueHoldsBackTheNextCompletion)
{
    make();
    enable();
    make_pair(1, 4, 2); // a 2-entry CQ holds one completion
    std::uint64_t buf = buffer(4096);
    for (int i = 0; i < 3; ++i)
        submit(sq_, rw(0x02, i, 1, buf));
    ASSERT_TRUE(poll(cq_, 10s, false));
    // The host has not moved the head: slot 1 must stay untouched.
    std::this_thread::sleep_for(20ms);
    auto* slot1 = reinterpret_cast<std::uint32_t*>(cq_.mem + 16);
    EXPECT_EQ(slot1[3], 0u);
    ssd_->write(0x1000 + 8 + 4, cq_.index);
    auto second = poll(cq_, 10s, false);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->sq_head, 2);
    ssd_->write(0x1000 + 8 + 4, cq_.index);
    auto third = poll(cq_);
    ASSERT_TRUE(third);
    EXPECT_EQ(third->sq_head, 3);
    EXPECT_EQ(third->sq_id, 1);
}

// The completion hook stands for the interrupt: coalesced, but never
// leaving a posted completion unsignalled, or a driver asleep on it would
// wait for its next poll. The hook sees what is in the queue when called.
namespace hook_probe {
const unsigned char* cq = nullptr;
std::uint32_t entries = 0;
std::atomic<unsigned> calls{0};
std::atomic<std::uint32_t> seen_at_first_call{0};
std::atomic<std::uint32_t> seen_at_last_call{0};

void count()
{
    std::uint32_t posted = 0;
    for (std::uint32_t i = 0; i < entries; ++i) {
        const auto* e = reinterpret_cast<const std::uint32_t*>(cq + i * 16);
        posted += (std::atomic_ref<const std::uint32_t>(e[3]).load(std::memory_order_acquire) >> 16) & 1;
    }
    if (calls == 0)
        seen_at_first_call = posted;
    seen_at_last_call = posted;
    ++calls;
}
} // namespace hook_probe

// An enabled SSD with I/O queue pair 1 (64 entries each), its hook the probe.
class SsdHookTest : public SsdTest {
protected:
    void SetUp() override
    {
        make();
        enable();
        make_pair(1, 64, 64);
        hook_probe::cq = cq_.mem;
        hook_probe::entries = 64;
        hook_probe::calls = 0;
        ssd_->on_completion(&hook_probe::count);
    }
    void TearDown() override
    {
        ssd_->on_completion(nullptr);
        SsdTest::TearDown();
    }
};

TEST_F(SsdHookTest, CoalescedButSignalsEveryCompletion)
{
    // Reads two blocks apart, so that none continues another: one command
    // each, behind one doorbell, then a lone one after they are done.
    constexpr std::uint32_t kReads = 48;
    std::uint64_t buf = buffer(4096);
    std::vector<std::array<std::uint32_t, 16>> reads;
    for (std::uint32_t i = 0; i < kReads; ++i)
        reads.push_back(rw(0x02, 2 * i, 1, buf));
    submit_together(sq_, reads);
    for (std::uint32_t i = 0; i < kReads; ++i)
        ASSERT_TRUE(poll(cq_, 10s, false)) << "completion " << i;
    ASSERT_TRUE(eventually([] { return hook_probe::seen_at_last_call == kReads; }));
    const unsigned calls = hook_probe::calls;
    EXPECT_GE(calls, 1u);
    EXPECT_LE(calls, kReads);

    submit(sq_, rw(0x02, 200, 1, buf));
    ASSERT_TRUE(poll(cq_, 10s, false));
    EXPECT_TRUE(eventually([] { return hook_probe::seen_at_last_call == kReads + 1; }));
}

// A long transfer does not hold back a completion posted before it: the
// read's is signalled before 2 MiB of writes start.
TEST_F(SsdHookTest, CompletionBeforeALongTransferIsSignalledFirst)
{
    std::uint64_t small = buffer(4096);
    std::uint64_t big = buffer(128 << 10);
    std::vector<std::array<std::uint32_t, 16>> cmds{rw(0x02, 0, 1, small)};
    for (std::uint32_t i = 0; i < 16; ++i) // continuing each other: one transfer
        cmds.push_back(transfer(0x01, 8192 + 256 * i, 256, big));
    submit_together(sq_, cmds);
    for (std::size_t i = 0; i < cmds.size(); ++i)
        ASSERT_TRUE(poll(cq_, 10s, false)) << "completion " << i;
    ASSERT_TRUE(eventually([&] { return hook_probe::seen_at_last_call == cmds.size(); }));
    EXPECT_EQ(hook_probe::seen_at_first_call, 1u);
}

// Pacing for tests: held I/O commands wait (admin commands do not), the
// budget lets exactly that many through, and a delay slows each one.
TEST_F(SsdTest, HeldIoWaitsForReleaseAndTheBudgetLetsSomeThrough)
{
    make();
    enable();
    make_pair(1, 8, 8);
    std::uint64_t buf = buffer(4096);
    ssd_->hold_io(2);
    for (int i = 0; i < 5; ++i)
        submit(sq_, rw(0x02, i, 1, buf));
    ASSERT_TRUE(poll(cq_));
    ASSERT_TRUE(poll(cq_));
    EXPECT_FALSE(poll(cq_, 50ms)) << "the third waits";
    EXPECT_EQ(ssd_->io_commands(), 2u);
    auto identify = admin({0x06, 0, 0, 0, 0, 0, static_cast<std::uint32_t>(buffer(4096)), 0, 0, 0, 1});
    ASSERT_TRUE(identify) << "admin commands are never held";
    ssd_->release_io();
    for (int i = 2; i < 5; ++i) {
        auto c = poll(cq_);
        ASSERT_TRUE(c) << i;
        EXPECT_EQ(c->sq_head, i + 1);
    }
    EXPECT_EQ(ssd_->io_commands(), 5u);

    ssd_->set_io_delay(20ms);
    auto from = std::chrono::steady_clock::now();
    submit(sq_, rw(0x02, 0, 1, buf));
    submit(sq_, rw(0x02, 1, 1, buf));
    ASSERT_TRUE(poll(cq_));
    ASSERT_TRUE(poll(cq_));
    EXPECT_GE(std::chrono::steady_clock::now() - from, 40ms);
}

// Reads and Writes that continue each other on the disk move as one host
// transfer; a gap, another opcode or a bad command in between starts the
// next one. Every command still completes on its own, in order.
struct MergeCase {
    const char* name;
    struct Io {
        std::uint8_t op;
        std::uint64_t lba;
        std::uint32_t blocks;
        bool bad = false; // a PRP entry that is not page-aligned
    };
    std::vector<Io> ios;
    std::uint64_t transfers;
};

class MergeTest : public SsdTest, public ::testing::WithParamInterface<MergeCase> {
protected:
    static constexpr std::size_t kModelBlocks = 8192;
};

TEST_P(MergeTest, ContinuingCommandsMoveAsOneTransferAndEachCompletes)
{
    make();
    enable();
    make_pair(1, 64, 64);
    // The disk as the commands leave it, block by block: 0 never written.
    std::vector<unsigned char> model(kModelBlocks, 0);
    std::vector<std::uint64_t> buffers;
    std::vector<std::array<std::uint32_t, 16>> cmds;
    unsigned char fill = 1;
    for (const auto& io : GetParam().ios) {
        // Each command's own buffer, apart from the last one's.
        buffers.push_back(buffer(std::size_t(io.blocks) * 512 + 4096));
        unsigned char* data = at(buffers.back(), std::size_t(io.blocks) * 512);
        if (io.op == 0x01) {
            for (std::uint32_t b = 0; b < io.blocks; ++b) {
                std::memset(data + b * 512, fill, 512);
                if (!io.bad)
                    model[io.lba + b] = fill;
                ++fill;
            }
        }
        auto cmd = transfer(io.op, io.lba, io.blocks, buffers.back());
        if (io.bad)
            cmd[8] = 512; // PRP2 not page-aligned
        cmds.push_back(cmd);
    }
    const std::uint16_t first_cid = next_cid_;
    submit_together(sq_, cmds);
    for (std::size_t i = 0; i < cmds.size(); ++i) {
        auto c = poll(cq_);
        ASSERT_TRUE(c) << "command " << i;
        EXPECT_EQ(c->cid, first_cid + i);
        EXPECT_EQ(c->sq_head, (i + 1) % sq_.size);
        const auto& io = GetParam().ios[i];
        EXPECT_EQ(c->sc(), io.bad ? 0x13 : 0) << "command " << i; // PRP offset invalid
    }
    EXPECT_EQ(ssd_->io_commands(), cmds.size());
    EXPECT_EQ(ssd_->io_transfers(), GetParam().transfers);
    // Reads saw the disk as the commands before them left it (the model
    // replayed in order).
    std::vector<unsigned char> replay(kModelBlocks, 0);
    unsigned char again = 1;
    for (std::size_t i = 0; i < cmds.size(); ++i) {
        const auto& io = GetParam().ios[i];
        unsigned char* data = at(buffers[i], std::size_t(io.blocks) * 512);
        for (std::uint32_t b = 0; b < io.blocks; ++b) {
            if (io.op == 0x01) {
                if (!io.bad)
                    replay[io.lba + b] = again;
                ++again;
            } else if (!io.bad) {
                EXPECT_EQ(data[b * 512], replay[io.lba + b]) << "read " << i << " block " << b;
                EXPECT_EQ(data[b * 512 + 511], replay[io.lba + b]) << "read " << i << " block " << b;
            }
        }
    }
    auto disk = image(0, kModelBlocks * 512);
    for (std::size_t b = 0; b < model.size(); ++b) {
        ASSERT_EQ(disk[b * 512], model[b]) << "block " << b;
        ASSERT_EQ(disk[b * 512 + 511], model[b]) << "block " << b;
    }
}

using Io = MergeCase::Io;

// Seventeen commands of the largest size on end: one more than a batch holds.
std::vector<Io> longest_run()
{
    std::vector<Io> ios;
    for (std::uint64_t i = 0; i <= emu::Ssd::kMaxBatchBytes / (256 * 512); ++i)
        ios.push_back({1, 256 * i, 256});
    return ios;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MergeTest,
    ::testing::Values(
        MergeCase{"one_run_of_mixed_sizes", {{1, 0, 8}, {1, 8, 1}, {1, 9, 40}, {1, 49, 256}, {1, 305, 3}}, 1},
        MergeCase{"gaps_start_new_runs", {{1, 0, 8}, {1, 8, 8}, {1, 20, 8}, {1, 28, 16}, {1, 100, 1}}, 3},
        MergeCase{"overlap_is_no_continuation", {{1, 0, 16}, {1, 8, 16}, {1, 24, 4}}, 2},
        MergeCase{"reads_merge_too", {{1, 0, 64}, {2, 0, 16}, {2, 16, 48}, {2, 64, 10}}, 2},
        MergeCase{"opcode_change_splits", {{1, 0, 8}, {2, 0, 8}, {1, 8, 8}, {2, 8, 8}, {1, 16, 8}}, 5},
        MergeCase{"read_after_write_in_one_queue", {{1, 40, 8}, {2, 36, 16}, {1, 40, 4}, {2, 40, 8}}, 4},
        MergeCase{"bad_command_in_the_middle", {{1, 0, 16}, {1, 16, 16, true}, {1, 32, 16}, {1, 48, 16}}, 2},
        MergeCase{"at_most_the_batch_limit", longest_run(), 2}),
    [](const auto& info) { return std::string(info.param.name); });

// Allocating the image ahead of writes keeps what it holds, inside and
// beside the written stretch, and never grows it past the capacity.
TEST_F(SsdTest, AllocatingAheadKeepsWhatTheImageHolds)
{
    auto o = options();
    o.capacity = emu::Ssd::kGrowStep + 3 * 512; // the last step is short
    make(o);
    {
        int fd = ::open((dir_ / "nvme.img").c_str(), O_WRONLY | O_CLOEXEC);
        for (std::uint64_t block : {std::uint64_t(1), std::uint64_t(5000), o.capacity / 512 - 1}) {
            std::vector<unsigned char> mark(512, static_cast<unsigned char>(0xA0 + block % 7));
            ASSERT_EQ(::pwrite(fd, mark.data(), 512, static_cast<off_t>(block * 512)), 512);
        }
        ::close(fd);
    }
    enable();
    make_pair(1, 8, 8);
    std::uint64_t buf = buffer(4096);
    std::memset(at(buf, 4096), 0x5C, 4096);
    submit_together(sq_, {rw(0x01, 8, 8, buf), rw(0x01, o.capacity / 512 - 2, 1, buf)});
    for (int i = 0; i < 2; ++i) {
        auto c = poll(cq_);
        ASSERT_TRUE(c);
        EXPECT_EQ(c->status >> 1, 0);
    }
    EXPECT_EQ(image(512, 512), std::vector<unsigned char>(512, 0xA0 + 1 % 7));
    EXPECT_EQ(image(5000 * 512, 512), std::vector<unsigned char>(512, 0xA0 + 5000 % 7));
    EXPECT_EQ(image(o.capacity - 512, 512), std::vector<unsigned char>(512, 0xA0 + (o.capacity / 512 - 1) % 7));
    EXPECT_EQ(image(8 * 512, 4096), std::vector<unsigned char>(4096, 0x5C));
    EXPECT_EQ(image(o.capacity - 1024, 512), std::vector<unsigned char>(512, 0x5C));
    EXPECT_EQ(image(2 * 512, 6 * 512), std::vector<unsigned char>(6 * 512, 0)) << "holes read as zeros";
    struct stat st {};
    ASSERT_EQ(::stat((dir_ / "nvme.img").c_str(), &st), 0);
    EXPECT_EQ(static_cast<std::uint64_t>(st.st_size), o.capacity);
}

// Power cut: five writes of 8 blocks of distinct data to blocks 8i.
// With `together` all five are behind one doorbell write and continue each
// other, so they run as one transfer that the cut ends at the k-th.
struct Cut {
    std::uint64_t k;
    bool torn;
    std::uint32_t torn_blocks;
    std::uint32_t stored_blocks_of_kth;
    bool together = false;
};

class PowerCutTest : public SsdTest, public ::testing::WithParamInterface<Cut> {};

TEST_P(PowerCutTest, LaterWritesAndCompletionsNeverHappen)
{
    make();
    enable();
    make_pair(1, 16, 16);
    ssd_->set_fault({GetParam().k, GetParam().torn, GetParam().torn_blocks});
    std::uint64_t buf = buffer(5 * 4096);
    for (int i = 0; i < 5 * 4096; ++i)
        at(buf)[i] = static_cast<unsigned char>(i / 512 + 1);
    // A bad write first: it does not count.
    submit(sq_, rw(0x01, 1u << 30, 8, buf));
    ASSERT_TRUE(poll(cq_));
    std::vector<std::array<std::uint32_t, 16>> writes;
    for (int i = 0; i < 5; ++i)
        writes.push_back(rw(0x01, 8 * i, 8, buf + i * 4096));
    if (GetParam().together) {
        submit_together(sq_, writes);
    } else {
        for (const auto& w : writes)
            submit(sq_, w);
    }
    for (std::uint64_t i = 1; i < GetParam().k; ++i)
        ASSERT_TRUE(poll(cq_)) << i;
    ASSERT_TRUE(eventually([&] { return ssd_->power_lost(); }));
    EXPECT_FALSE(poll(cq_, 50ms));
    EXPECT_EQ(ssd_->write_commands(), GetParam().k);

    auto disk = image(0, 5 * 4096);
    for (int w = 0; w < 5; ++w)
        for (int b = 0; b < 8; ++b) {
            bool stored = std::uint64_t(w + 1) < GetParam().k ||
                          (std::uint64_t(w + 1) == GetParam().k && std::uint32_t(b) < GetParam().stored_blocks_of_kth);
            unsigned char want = stored ? static_cast<unsigned char>(w * 8 + b + 1) : 0;
            EXPECT_EQ(disk[(w * 8 + b) * 512], want) << "write " << w + 1 << " block " << b;
            EXPECT_EQ(disk[(w * 8 + b) * 512 + 511], want) << "write " << w + 1 << " block " << b;
        }

    // Nothing is answered, admin commands included.
    submit(asq_, {0x06, 0, 0, 0, 0, 0, static_cast<std::uint32_t>(buffer(4096)), 0, 0, 0, 1});
    EXPECT_FALSE(poll(acq_, 50ms));
    // But the registers still answer, so a driver's shutdown finishes.
    ssd_->write(CC, kCcIoSizes | (1u << 14));
    EXPECT_TRUE(eventually([&] { return ((ssd_->read(CSTS) >> 2) & 3) == 2; }));

    // Power returns: a fresh controller on the same image.
    ssd_->power_cycle();
    EXPECT_FALSE(ssd_->power_lost());
    EXPECT_EQ(ssd_->write_commands(), 0u);
    EXPECT_EQ(ssd_->read(CSTS), 0u);
    enable();
    make_pair(2, 4, 4);
    std::uint64_t in = buffer(4096);
    submit(sq_, rw(0x02, 0, 8, in));
    auto c = poll(cq_);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->status >> 1, 0);
    EXPECT_EQ(std::memcmp(at(in, 4096), disk.data(), 4096), 0);
}

INSTANTIATE_TEST_SUITE_P(Faults, PowerCutTest,
                         ::testing::Values(Cut{1, false, 0, 8}, Cut{2, false, 0, 8},
                                           Cut{3, true, emu::SsdFault::kHalf, 4}, Cut{3, true, 3, 3},
                                           Cut{5, true, 0, 0}, Cut{4, true, 100, 8}, Cut{1, false, 0, 8, true},
                                           Cut{3, false, 0, 8, true}, Cut{3, true, emu::SsdFault::kHalf, 4, true},
                                           Cut{5, true, 0, 0, true}, Cut{4, true, 100, 8, true}));

TEST(SsdOptionsTest, FromKnobs)
{
    auto c = emu::Config::parse("ssd_block_size = 4096\nssd_capacity = 1073741824\nssd_mdts = 1048576\n"
                                "ssd_max_queue_entries = 64\nssd_power_cut_after_writes = 7\nssd_torn_write = yes\n"
                                "serial = ABC123\n");
    emu::SsdOptions o = emu::SsdOptions::from_config(c);
    EXPECT_EQ(o.block_size, 4096u);
    EXPECT_EQ(o.capacity, 1u << 30);
    EXPECT_EQ(o.mdts, 1u << 20);
    EXPECT_EQ(o.max_queue_entries, 64u);
    EXPECT_EQ(o.fault.power_cut_after_writes, 7u);
    EXPECT_TRUE(o.fault.torn_write);
    EXPECT_EQ(o.serial, "TSV30EABC123");
    emu::SsdOptions d = emu::SsdOptions::from_config(emu::Config());
    EXPECT_EQ(d.block_size, 512u);
    EXPECT_EQ(d.capacity, std::uint64_t(64) << 30);
    EXPECT_EQ(d.mdts, 131072u);
    EXPECT_EQ(d.fault.power_cut_after_writes, 0u);
    EXPECT_FALSE(d.fault.torn_write);
}

TEST(SsdOptionsTest, InconsistentKnobsAreConfigErrors)
{
    EXPECT_THROW(emu::SsdOptions::from_config(emu::Config::parse("ssd_block_size = 4096\nssd_capacity = 6144\n")),
                 emu::ConfigError);
    EXPECT_THROW(emu::SsdOptions::from_config(emu::Config::parse("ssd_mdts = 12288\n")), emu::ConfigError);
    EXPECT_THROW(emu::Config::parse("ssd_block_size = 1024\n"), emu::ConfigError);
    EXPECT_THROW(emu::Config::parse("ssd_mdts = 4096\n"), emu::ConfigError);
}

TEST(SsdInstrumentTest, BarZeroOfTheInstrumentIsTheSsd)
{
    TempDir dir;
    write_text(dir / "emulator.conf", "ssd_capacity = 8388608\nssd_block_size = 4096\n");
    emu::Instrument instrument(dir.path());
    std::uint32_t inside = 1;
    auto* model = instrument.map_window(emu::Ssd::kNodePath, 0, 8192, &inside);
    ASSERT_NE(model, nullptr);
    EXPECT_EQ(inside, 0u);
    auto* ssd = dynamic_cast<emu::Ssd*>(model);
    ASSERT_NE(ssd, nullptr);
    EXPECT_EQ(ssd->options().block_size, 4096u);
    EXPECT_EQ(ssd->image(), dir.path() / "nvme.img");
    EXPECT_EQ(std::filesystem::file_size(dir / "nvme.img"), 8u << 20);
}

} // namespace
