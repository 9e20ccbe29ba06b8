// The command and completion builders against the fields the other side
// decodes: what the driver and the kit build is what the SSD model reads.
#include <cstdint>

#include <gtest/gtest.h>

#include "common/hw/nvme.hpp"

namespace {

struct RwCase {
    std::uint8_t opcode;
    std::uint16_t cid;
    std::uint64_t slba;
    std::uint32_t blocks;
    std::uint64_t prp1, prp2;
};

class RwCommand : public ::testing::TestWithParam<RwCase> {};

TEST_P(RwCommand, DecodesToWhatWasBuilt)
{
    const RwCase& c = GetParam();
    const nvm::command cmd = nvm::rw_command(c.opcode, c.cid, 1, c.slba, c.blocks, c.prp1, c.prp2);
    EXPECT_EQ(cmd.opcode(), c.opcode);
    EXPECT_EQ(cmd.cid(), c.cid);
    EXPECT_EQ(cmd.nsid(), 1u);
    EXPECT_EQ(cmd.slba(), c.slba);
    EXPECT_EQ(cmd.nlb(), c.blocks);
    EXPECT_EQ(cmd.prp1(), c.prp1);
    EXPECT_EQ(cmd.prp2(), c.prp2);
    EXPECT_EQ(cmd.fuse(), 0);
    EXPECT_EQ(cmd.psdt(), 0);
    for (int dw : {2, 3, 4, 5, 13, 14, 15})
        EXPECT_EQ(cmd.dword[dw], 0u) << "dword " << dw;
}

INSTANTIATE_TEST_SUITE_P(
    Table, RwCommand,
    ::testing::Values(RwCase{nvm::io::WRITE, 0, 0, 1, 0x20000000, 0},
                      RwCase{nvm::io::READ, 0xFFFF, 0x1234567890ull, 65536, 0x3C000200, 0x20001000},
                      RwCase{nvm::io::READ, 7, ~0ull >> 1, 256, 0x1'0000'0004ull, 0xFFFF'FFFF'FFFF'F000ull}));

TEST(AdminCommands, QueueCreationCarriesIdSizeAndPartner)
{
    const nvm::command cq = nvm::create_cq_command(3, 64, 0x20004000);
    EXPECT_EQ(cq.opcode(), nvm::admin::CREATE_CQ);
    EXPECT_EQ(cq.queue_id(), 3);
    EXPECT_EQ(cq.queue_entries(), 64u);
    EXPECT_TRUE(cq.queue_contiguous());
    EXPECT_EQ(cq.queue_partner(), 0) << "no interrupt vector";
    EXPECT_EQ(cq.prp1(), 0x20004000u);

    const nvm::command sq = nvm::create_sq_command(4, 2, 3, 0x20005000);
    EXPECT_EQ(sq.opcode(), nvm::admin::CREATE_SQ);
    EXPECT_EQ(sq.queue_id(), 4);
    EXPECT_EQ(sq.queue_entries(), 2u);
    EXPECT_EQ(sq.queue_partner(), 3) << "its completion queue";

    const nvm::command del = nvm::delete_queue_command(nvm::admin::DELETE_SQ, 4);
    EXPECT_EQ(del.queue_id(), 4);
    EXPECT_EQ(del.opcode(), nvm::admin::DELETE_SQ);
}

TEST(AdminCommands, NumberOfQueuesRoundTrips)
{
    const nvm::command cmd = nvm::set_num_queues_command(4, 5);
    EXPECT_EQ(cmd.opcode(), nvm::admin::SET_FEATURES);
    EXPECT_EQ(cmd.dword[10], nvm::FID_NUMBER_OF_QUEUES);
    const std::uint32_t granted = nvm::queues_granted(4, 5);
    EXPECT_EQ(granted, cmd.dword[11]) << "the same 0-based fields both ways";
    EXPECT_EQ(nvm::granted_cqs(granted), 4);
    EXPECT_EQ(nvm::granted_sqs(granted), 5);
}

struct CompletionCase {
    bool phase;
    std::uint8_t type, code;
};

class Completion : public ::testing::TestWithParam<CompletionCase> {};

TEST_P(Completion, DecodesToWhatWasPosted)
{
    const CompletionCase& c = GetParam();
    nvm::completion slot{};
    nvm::store_completion(slot, nvm::make_completion(0xABCD, 2, 17, 0x1234, c.phase, c.type, c.code));
    EXPECT_EQ(slot.dword[0], 0xABCDu);
    EXPECT_EQ(slot.sq_id(), 2);
    EXPECT_EQ(slot.sq_head(), 17);
    EXPECT_EQ(slot.cid(), 0x1234);
    EXPECT_EQ(slot.phase(), c.phase);
    EXPECT_EQ(slot.sct(), c.type);
    EXPECT_EQ(slot.sc(), c.code);
    EXPECT_EQ(slot.ok(), c.type == 0 && c.code == 0);
    EXPECT_EQ(nvm::completion::status_of(slot.status_field()), (c.type << 8) | c.code);
    // A failure is final; a success carries no retry advice.
    EXPECT_EQ((slot.status_field() & nvm::STATUS_DNR) != 0, !slot.ok());
    EXPECT_EQ(nvm::load_status_dword(slot), slot.dword[3]);
}

INSTANTIATE_TEST_SUITE_P(Table, Completion,
                         ::testing::Values(CompletionCase{true, nvm::sct::GENERIC, nvm::sc::SUCCESS},
                                           CompletionCase{false, nvm::sct::GENERIC, nvm::sc::SUCCESS},
                                           CompletionCase{true, nvm::sct::GENERIC, nvm::sc::LBA_OUT_OF_RANGE},
                                           CompletionCase{false, nvm::sct::COMMAND_SPECIFIC,
                                                          nvm::csc::INVALID_QUEUE_DELETION},
                                           CompletionCase{true, nvm::sct::MEDIA, nvm::msc::UNRECOVERED_READ}));

} // namespace
