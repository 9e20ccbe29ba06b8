// Controller handle, reset and enable, identify, queue count, shutdown.
#include "kit_fixture.hpp"

#include <string>

namespace kit_test {
namespace {

using namespace nvm;

TEST_F(KitTest, HandleReadsCapabilities)
{
    ASSERT_EQ(nvm_raw_ctrl_init(ctrl_, *window_, emu::Ssd::kWindowSize), 0);
    EXPECT_EQ(ctrl_->page_size, 4096u);
    EXPECT_EQ(ctrl_->dstrd, 4u);
    EXPECT_EQ(ctrl_->timeout_ms, 2000u);
    EXPECT_EQ(ctrl_->max_entries, 1024u);
    EXPECT_TRUE(ctrl_->contiguous);
}

TEST_F(KitTest, HandleRejectsWindowWithoutDoorbells)
{
    // Doorbell registers start at offset 0x1000, so a window of exactly that size ends just before
    // the first one.
    EXPECT_EQ(nvm_raw_ctrl_init(ctrl_, *window_, 0x1000), EINVAL);
    EXPECT_EQ(ctrl_, nullptr);
}

TEST_F(KitTest, AdminQueueEnablesController)
{
    bring_up();
    std::uint32_t cc = window_->read(reg::CC);
    EXPECT_EQ(cc & reg::CC_EN, 1u);
    // Both entry sizes are stored as powers of two: 6 means 64-byte submission entries and 4 means
    // 16-byte completion entries.
    EXPECT_EQ((cc >> reg::CC_IOSQES_SHIFT) & 0xF, 6u);
    EXPECT_EQ((cc >> reg::CC_IOCQES_SHIFT) & 0xF, 4u);
    EXPECT_EQ(window_->read(reg::CSTS) & reg::CSTS_RDY, 1u);
    // Page 0 holds the submission queue, page 1 the completion queue.
    EXPECT_EQ(window_->read64(reg::ACQ), window_->read64(reg::ASQ) + 4096);
    // Both sizes are zero-based. The low half gives 64 submission entries of 64 bytes and the high
    // half 256 completion entries of 16 bytes, so each queue fills its 4096-byte page exactly.
    EXPECT_EQ(window_->read(reg::AQA), (255u << 16) | 63u);
}

TEST_F(KitTest, SecondAdminQueueResetsController)
{
    bring_up();
    Pair p;
    ASSERT_EQ(make_pair(p, 1, 8), 0);
    // The same handle and the same queue memory are used again, so this also covers enabling a
    // controller that is already running.
    ASSERT_EQ(nvm_aq_create(aq_, *ctrl_, *aq_mem_), 0);
    // The reset removed queue 1: creating it again works.
    Pair q;
    EXPECT_EQ(make_pair(q, 1, 8), 0);
}

TEST_F(KitTest, AdminQueueNeedsTwoPages)
{
    ASSERT_EQ(nvm_raw_ctrl_init(ctrl_, *window_, emu::Ssd::kWindowSize), 0);
    // A single page cannot hold both rings, which need a page each. The mapping itself succeeds;
    // the refusal has to come from nvm_aq_create.
    Mem m = alloc(4096);
    std::uint64_t bus = m.bus;
    ASSERT_EQ(nvm_dma_map(aq_mem_, *ctrl_, m.virt, m.size, {&bus, 1}), 0);
    EXPECT_EQ(nvm_aq_create(aq_, *ctrl_, *aq_mem_), EINVAL);
}

TEST_F(KitTest, DmaWindowAddresses)
{
    ASSERT_EQ(nvm_raw_ctrl_init(ctrl_, *window_, emu::Ssd::kWindowSize), 0);
    Mem m = alloc(3 * 4096);
    // The pages are deliberately out of order, so a lookup that merely added the offset to the
    // first address would fail. Offset 4096 + 8 falls in the second page and gives 0x20001000 + 8.
    std::uint64_t pages[3] = {0x20005000, 0x20001000, 0x20009000};
    nvm_dma_ptr dma;
    ASSERT_EQ(nvm_dma_map(dma, *ctrl_, m.virt, m.size, pages), 0);
    EXPECT_FALSE(dma->contiguous);
    EXPECT_EQ(dma->ioaddr(0), 0x20005000u);
    EXPECT_EQ(dma->ioaddr(4096 + 8), 0x20001008u);
    EXPECT_EQ(dma->ioaddr(2 * 4096 + 4095), 0x20009FFFu);
    // The middle address is 0x200 bytes into a page, and one misaligned page is enough to refuse
    // the whole mapping.
    std::uint64_t crooked[3] = {0x20005000, 0x20001200, 0x20009000};
    EXPECT_EQ(nvm_dma_map(dma, *ctrl_, m.virt, m.size, crooked), EINVAL);
    // One address for a three-page buffer describes a contiguous range, so offset 5000 is found by
    // plain addition even though it lies past the first page.
    std::uint64_t one = m.bus;
    ASSERT_EQ(nvm_dma_map(dma, *ctrl_, m.virt, m.size, {&one, 1}), 0);
    EXPECT_EQ(dma->ioaddr(5000), m.bus + 5000);
    nvm_dma_unmap(dma);
    EXPECT_EQ(dma, nullptr);
}

TEST_F(KitTest, ControllerNeverReadyWithUnreachableAdminQueue)
{
    // SetUp has already built a model with the default options, so it is torn down before another
    // is built with a different timeout.
    TearDown();
    auto options = small_options();
    options.timeout_units = 1;
    SetUpWith(options);
    ASSERT_EQ(nvm_raw_ctrl_init(ctrl_, *window_, emu::Ssd::kWindowSize), 0);
    // This buffer is ordinary process memory outside the emulated physical memory. Host code can
    // write to it, but the model cannot reach a queue at bus address 0x1000.
    static unsigned char outside[2 * 4096];
    std::uint64_t bus = 0x1000; // no memory there
    ASSERT_EQ(nvm_dma_map(aq_mem_, *ctrl_, outside, sizeof outside, {&bus, 1}), 0);
    EXPECT_EQ(nvm_aq_create(aq_, *ctrl_, *aq_mem_), ETIMEDOUT);
    EXPECT_EQ(window_->read(reg::CSTS) & reg::CSTS_RDY, 0u);
}

class IdentifyTest : public KitTest, public ::testing::WithParamInterface<std::uint32_t> {
protected:
    // Replaces the default set-up so that the model is built once, with the block size under test,
    // instead of being built and torn down again.
    void SetUp() override { SetUpWith(small_options(GetParam())); }
};

TEST_P(IdentifyTest, ReportsTheModel)
{
    bring_up();
    Mem page = alloc(4096);
    nvm_ctrl_info info;
    ASSERT_EQ(nvm_admin_ctrl_info(*aq_, info, page.virt, page.bus), 0);
    EXPECT_EQ(info.pci_vendor, emu::Ssd::kVendorId);
    EXPECT_EQ(info.pci_subsystem_vendor, emu::Ssd::kVendorId);
    EXPECT_EQ(info.version_major(), 1u);
    EXPECT_EQ(info.version_minor(), 4u);
    EXPECT_EQ(info.version_tertiary(), 0u);
    EXPECT_EQ(info.page_size, 4096u);
    EXPECT_EQ(info.max_entries, 1024u);
    // Identify strings have a fixed width and are padded with spaces: 20 characters for the serial
    // number, 40 for the model and 8 for the firmware. The padding is expected to survive.
    EXPECT_EQ(std::string(info.serial_no), "TSV30E000001        ");
    EXPECT_EQ(std::string(info.model_no).substr(0, 26), "Tessiv30 Emulated NVMe SSD");
    EXPECT_EQ(std::string(info.model_no).size(), 40u);
    EXPECT_EQ(std::string(info.firmware), "1.0     ");
    EXPECT_EQ(info.max_data_size, 128u * 1024);
    // The byte limit divided by the page size: 131072 / 4096 = 32.
    EXPECT_EQ(info.max_data_pages, 32u);
    EXPECT_EQ(info.sq_entry_size, 64u);
    EXPECT_EQ(info.cq_entry_size, 16u);
    EXPECT_EQ(info.max_out_cmds, 1024u);
    EXPECT_EQ(info.max_n_ns, 1u);

    nvm_ns_info ns;
    ASSERT_EQ(nvm_admin_ns_info(*aq_, ns, 1, page.virt, page.bus), 0);
    EXPECT_EQ(ns.ns_id, 1u);
    EXPECT_EQ(ns.lba_data_size, GetParam());
    // The size is counted in blocks, not bytes: 64 MiB is 131072 blocks of 512 bytes or 16384
    // blocks of 4096.
    EXPECT_EQ(ns.size, (64u << 20) / GetParam());
    EXPECT_EQ(ns.capacity, ns.size);
    EXPECT_EQ(ns.metadata_size, 0u);
}

INSTANTIATE_TEST_SUITE_P(BlockSizes, IdentifyTest, ::testing::Values(512u, 4096u));

TEST_F(KitTest, IdentifyNeedsAlignedPage)
{
    bring_up();
    Mem page = alloc(8192);
    nvm_ctrl_info info;
    // Virtual and bus address are shifted together, so they still agree and only the alignment is
    // wrong. The expected result is an errno value, not an NVMe status.
    EXPECT_EQ(nvm_admin_ctrl_info(*aq_, info, page.as() + 512, page.bus + 512), EINVAL);
}

TEST_F(KitTest, LargerTransferLimitFromOptions)
{
    TearDown();
    auto options = small_options();
    // 1 MiB over 4096-byte pages gives the 256 pages expected below.
    options.mdts = 1 << 20;
    options.max_queue_entries = 64;
    SetUpWith(options);
    bring_up();
    Mem page = alloc(4096);
    nvm_ctrl_info info;
    ASSERT_EQ(nvm_admin_ctrl_info(*aq_, info, page.virt, page.bus), 0);
    EXPECT_EQ(info.max_data_size, 1u << 20);
    EXPECT_EQ(info.max_data_pages, 256u);
    EXPECT_EQ(info.max_entries, 64u);
}

// Plain counts as a caller passes them, not the zero-based values the command carries.
struct QueueCount {
    std::uint16_t want_cqs, want_sqs, got_cqs, got_sqs;
};

class QueueCountTest : public KitTest, public ::testing::WithParamInterface<QueueCount> {};

TEST_P(QueueCountTest, GrantsUpToTheLimit)
{
    bring_up();
    std::uint16_t cqs = 0, sqs = 0;
    ASSERT_EQ(nvm_admin_set_num_queues(*aq_, GetParam().want_cqs, GetParam().want_sqs, &cqs, &sqs), 0);
    EXPECT_EQ(cqs, GetParam().got_cqs);
    EXPECT_EQ(sqs, GetParam().got_sqs);
}

// The limit of 64 applies to each kind separately: asking for 100 and 64 grants 64 of both, while
// 0xFFFE completion queues with 1 submission queue grants 64 and 1.
INSTANTIATE_TEST_SUITE_P(Counts, QueueCountTest,
                         ::testing::Values(QueueCount{4, 4, 4, 4}, QueueCount{1, 2, 1, 2}, QueueCount{100, 64, 64, 64},
                                           QueueCount{0xFFFE, 1, 64, 1}));

TEST_F(KitTest, QueueCountLimitsQueueIds)
{
    bring_up();
    // Queue 0 is the admin queue, so a grant of two leaves 1 and 2 as usable I/O queue ids and
    // makes 3 the first one refused.
    ASSERT_EQ(nvm_admin_set_num_queues(*aq_, 2, 2), 0);
    Pair p;
    EXPECT_EQ(make_pair(p, 2, 8), 0);
    Pair q;
    EXPECT_EQ(make_pair(q, 3, 8), status(sct::COMMAND_SPECIFIC, csc::INVALID_QUEUE_ID));
}

TEST_F(KitTest, ZeroQueuesIsRefusedByTheKit)
{
    bring_up();
    // The command stores counts minus one and so has no encoding for zero; the result is EINVAL
    // rather than a status from the device.
    EXPECT_EQ(nvm_admin_set_num_queues(*aq_, 0, 4), EINVAL);
}

TEST_F(KitTest, ShutdownHandshake)
{
    bring_up();
    std::uint32_t cc = window_->read(reg::CC);
    // Clears the enable bit and requests a normal shutdown in one register write, leaving the
    // other configuration bits as they were read.
    window_->write(reg::CC, (cc & ~(reg::CC_EN | reg::CC_SHN_MASK)) | reg::CC_SHN_NORMAL);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while ((window_->read(reg::CSTS) & reg::CSTS_SHST_MASK) != reg::CSTS_SHST_COMPLETE)
        ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    // A later enable brings it back with SHST cleared.
    ASSERT_EQ(nvm_aq_create(aq_, *ctrl_, *aq_mem_), 0);
    EXPECT_EQ(window_->read(reg::CSTS) & reg::CSTS_SHST_MASK, 0u);
}

} // namespace
} // namespace kit_test
