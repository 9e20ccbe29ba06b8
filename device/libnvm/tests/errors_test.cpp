// Every status the model gives a bad command, seen through the kit, with
// the kit's text for it.
#include "kit_fixture.hpp"

#include <functional>
#include <string>

namespace kit_test {
namespace {

using namespace nvm;

// One table row. The command is built by a function because the buffer's bus address is known only
// once the test has allocated it. The name also becomes part of the test name, so it must be
// unique and purely alphanumeric.
struct BadAdmin {
    const char* name;
    std::function<command(std::uint64_t page_bus)> make;
    int expected;
    const char* text;
};

// Fields without a parameter stay zero, including the namespace id in dword 1 and PRP2. Cases that
// need them set them afterwards.
command admin_cmd(std::uint8_t op, std::uint32_t dw10 = 0, std::uint32_t dw11 = 0, std::uint64_t prp1 = 0)
{
    command c{};
    c.set_opcode(op);
    c.dword[10] = dw10;
    c.dword[11] = dw11;
    c.set_prp1(prp1);
    return c;
}

// Each row breaks one rule and keeps the rest valid, so the expected status has a single cause.
// For queue creation, dword 10 holds the queue id in its low half and the zero-based size in its
// high half: (7 << 16) | 1 is queue 1 with 8 entries, and 1024 << 16 asks for 1025, one over the
// limit. In dword 11, bit 0 means contiguous; the high half is the interrupt vector for a
// completion queue and the completion queue id for a submission queue.
const BadAdmin kBadAdmin[] = {
    {"UnknownOpcode", [](std::uint64_t) { return admin_cmd(0x7F); }, status(sct::GENERIC, sc::INVALID_OPCODE),
     "Invalid command opcode"},
    {"AbortUnsupported", [](std::uint64_t) { return admin_cmd(admin::ABORT); },
     status(sct::GENERIC, sc::INVALID_OPCODE), "Invalid command opcode"},
    {"FusedAdmin",
     [](std::uint64_t p) {
         auto c = admin_cmd(admin::IDENTIFY, CNS_CONTROLLER, 0, p);
         // Bits 8 and 9 of dword 0 mark a fused command; the rest is a valid identify, so only the
         // fuse field can cause the error.
         c.dword[0] |= 1 << 8;
         return c;
     },
     status(sct::GENERIC, sc::INVALID_FIELD), "Invalid field in command"},
    {"IdentifyUnknownCns", [](std::uint64_t p) { return admin_cmd(admin::IDENTIFY, 0x10, 0, p); },
     status(sct::GENERIC, sc::INVALID_FIELD), "Invalid field in command"},
    {"IdentifyNamespace2",
     [](std::uint64_t p) {
         auto c = admin_cmd(admin::IDENTIFY, CNS_NAMESPACE, 0, p);
         // Dword 1 is the namespace id. The model has one namespace, so 2 is the first id past the
         // end.
         c.dword[1] = 2;
         return c;
     },
     status(sct::GENERIC, sc::INVALID_NAMESPACE), "Invalid namespace or format"},
    {"IdentifyNamespace0", [](std::uint64_t p) { return admin_cmd(admin::IDENTIFY, CNS_NAMESPACE, 0, p); },
     status(sct::GENERIC, sc::INVALID_NAMESPACE), "Invalid namespace or format"},
    {"IdentifyMisalignedBuffer", [](std::uint64_t p) { return admin_cmd(admin::IDENTIFY, CNS_CONTROLLER, 0, p + 2); },
     status(sct::GENERIC, sc::INVALID_PRP_OFFSET), "PRP offset invalid"},
    {"IdentifyOutsideMemory", [](std::uint64_t) { return admin_cmd(admin::IDENTIFY, CNS_CONTROLLER, 0, 0x1000); },
     status(sct::GENERIC, sc::DATA_TRANSFER_ERROR), "Data transfer error"},
    {"IdentifySecondPageMisaligned",
     [](std::uint64_t p) {
         // Identify returns 4096 bytes. Starting 512 bytes into the page leaves room for 3584, so
         // the last 512 must go through PRP2, whose offset of 8 is then checked. From a
         // page-aligned start PRP2 would not be needed.
         auto c = admin_cmd(admin::IDENTIFY, CNS_CONTROLLER, 0, p + 512);
         c.set_prp2(p + 4096 + 8);
         return c;
     },
     status(sct::GENERIC, sc::INVALID_PRP_OFFSET), "PRP offset invalid"},
    {"UnknownFeature", [](std::uint64_t) { return admin_cmd(admin::SET_FEATURES, 0x42); },
     status(sct::GENERIC, sc::INVALID_FIELD), "Invalid field in command"},
    {"SaveQueueCount",
     [](std::uint64_t) { return admin_cmd(admin::SET_FEATURES, FID_NUMBER_OF_QUEUES | (1u << 31), 0x00030003); },
     status(sct::COMMAND_SPECIFIC, csc::FEATURE_NOT_SAVEABLE), "Feature identifier not saveable"},
    {"QueueCount65536", [](std::uint64_t) { return admin_cmd(admin::SET_FEATURES, FID_NUMBER_OF_QUEUES, 0x0003FFFF); },
     status(sct::GENERIC, sc::INVALID_FIELD), "Invalid field in command"},
    {"CqIdZero", [](std::uint64_t p) { return admin_cmd(admin::CREATE_CQ, 7u << 16, 1, p); },
     status(sct::COMMAND_SPECIFIC, csc::INVALID_QUEUE_ID), "Invalid queue identifier"},
    {"CqIdTooLarge", [](std::uint64_t p) { return admin_cmd(admin::CREATE_CQ, (7u << 16) | 65, 1, p); },
     status(sct::COMMAND_SPECIFIC, csc::INVALID_QUEUE_ID), "Invalid queue identifier"},
    {"CqOneEntry", [](std::uint64_t p) { return admin_cmd(admin::CREATE_CQ, 1, 1, p); },
     status(sct::COMMAND_SPECIFIC, csc::INVALID_QUEUE_SIZE), "Invalid queue size"},
    {"CqOverMaxEntries", [](std::uint64_t p) { return admin_cmd(admin::CREATE_CQ, (1024u << 16) | 1, 1, p); },
     status(sct::COMMAND_SPECIFIC, csc::INVALID_QUEUE_SIZE), "Invalid queue size"},
    {"CqNotContiguous", [](std::uint64_t p) { return admin_cmd(admin::CREATE_CQ, (7u << 16) | 1, 0, p); },
     status(sct::GENERIC, sc::INVALID_FIELD), "Invalid field in command"},
    {"CqInterruptVector",
     [](std::uint64_t p) { return admin_cmd(admin::CREATE_CQ, (7u << 16) | 1, 1 | (2u << 16), p); },
     status(sct::COMMAND_SPECIFIC, 0x08), "Invalid interrupt vector"},
    {"CqMisaligned", [](std::uint64_t p) { return admin_cmd(admin::CREATE_CQ, (7u << 16) | 1, 1, p + 256); },
     status(sct::GENERIC, sc::INVALID_PRP_OFFSET), "PRP offset invalid"},
    {"CqOutsideMemory", [](std::uint64_t) { return admin_cmd(admin::CREATE_CQ, (7u << 16) | 1, 1, 0x4000); },
     status(sct::GENERIC, sc::DATA_TRANSFER_ERROR), "Data transfer error"},
    {"SqWithoutCq", [](std::uint64_t p) { return admin_cmd(admin::CREATE_SQ, (7u << 16) | 1, 1 | (9u << 16), p); },
     status(sct::COMMAND_SPECIFIC, csc::INVALID_CQ), "Completion queue invalid"},
    {"SqOnAdminCq", [](std::uint64_t p) { return admin_cmd(admin::CREATE_SQ, (7u << 16) | 1, 1, p); },
     status(sct::COMMAND_SPECIFIC, csc::INVALID_CQ), "Completion queue invalid"},
    {"DeleteMissingSq", [](std::uint64_t) { return admin_cmd(admin::DELETE_SQ, 4); },
     status(sct::COMMAND_SPECIFIC, csc::INVALID_QUEUE_ID), "Invalid queue identifier"},
    {"DeleteAdminSq", [](std::uint64_t) { return admin_cmd(admin::DELETE_SQ, 0); },
     status(sct::COMMAND_SPECIFIC, csc::INVALID_QUEUE_ID), "Invalid queue identifier"},
    {"DeleteMissingCq", [](std::uint64_t) { return admin_cmd(admin::DELETE_CQ, 4); },
     status(sct::COMMAND_SPECIFIC, csc::INVALID_QUEUE_ID), "Invalid queue identifier"},
};

class BadAdminTest : public KitTest, public ::testing::WithParamInterface<BadAdmin> {};

TEST_P(BadAdminTest, IsRejected)
{
    bring_up();
    // Two pages, so that a row whose transfer starts partway into the first page still has valid
    // memory behind it.
    Mem page = alloc(2 * 4096);
    nvm::completion cpl{};
    int err = nvm_admin_raw(*aq_, GetParam().make(page.bus), &cpl);
    EXPECT_EQ(err, GetParam().expected) << nvm_strerror(err);
    EXPECT_EQ(nvm_strerror(err), GetParam().text);
    // Errors carry Do Not Retry.
    EXPECT_TRUE(cpl.status_field() & 0x8000);
    // The admin queue keeps working.
    nvm_ctrl_info info;
    // Reuses the same buffer for a valid command, which shows that the rejected one neither
    // stopped the queue nor put submission and completion out of step.
    EXPECT_EQ(nvm_admin_ctrl_info(*aq_, info, page.virt, page.bus), 0);
}

// Names each instance after its row, so a failure shows the case instead of an index.
INSTANTIATE_TEST_SUITE_P(Commands, BadAdminTest, ::testing::ValuesIn(kBadAdmin),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(KitTest, DuplicateQueuesAreRejected)
{
    bring_up();
    Pair p;
    ASSERT_EQ(make_pair(p, 1, 8), 0);
    Mem m = alloc(4096);
    nvm_queue q;
    // Id 1 is already taken by the pair above. The memory and size are valid, leaving the id as
    // the only reason to refuse.
    EXPECT_EQ(nvm_admin_cq_create(*aq_, q, 1, m.region(), 8), status(sct::COMMAND_SPECIFIC, csc::INVALID_QUEUE_ID));
    // Uses the existing completion queue, because an unknown one would be refused with a different
    // status before or instead of the duplicate id.
    EXPECT_EQ(nvm_admin_sq_create(*aq_, q, p.cq, 1, m.region(), 8),
              status(sct::COMMAND_SPECIFIC, csc::INVALID_QUEUE_ID));
}

TEST_F(KitTest, QueueCountIsFixedOnceQueuesExist)
{
    bring_up();
    Pair p;
    ASSERT_EQ(make_pair(p, 1, 8), 0);
    // The count of 4 would be granted on a fresh controller; it is the existing queue pair that
    // makes the command come too late.
    int err = nvm_admin_set_num_queues(*aq_, 4, 4);
    EXPECT_EQ(err, status(sct::GENERIC, 0x0C));
    EXPECT_EQ(nvm_strerror(err), "Command sequence error");
}

TEST_F(KitTest, SubmissionQueueBiggerThanItsLimit)
{
    bring_up();
    Mem cq = alloc(4096);
    Mem sq = alloc(4096);
    // The completion queue is created first, with 8 entries, so that the submission queue below
    // has a valid one to name.
    command c = admin_cmd(admin::CREATE_CQ, (7u << 16) | 1, 1, cq.bus);
    ASSERT_EQ(nvm_admin_raw(*aq_, c), 0);
    // The zero-based size in the high half of dword 10 is 0, so this asks for submission queue 1
    // with a single entry. Dword 11 marks it contiguous and ties it to completion queue 1.
    c = admin_cmd(admin::CREATE_SQ, 1, 1 | (1u << 16), sq.bus);
    EXPECT_EQ(nvm_admin_raw(*aq_, c), status(sct::COMMAND_SPECIFIC, csc::INVALID_QUEUE_SIZE));
}

struct BadIo {
    const char* name;
    // Builds the command from the bus address of a scratch area of 3 pages.
    std::function<command(std::uint64_t scratch)> make;
    int expected;
    const char* text;
};

// The number of 512-byte blocks in the 64 MiB model that small_options sets up: 131072, so the
// last valid block is 131071. It must change together with those options.
constexpr std::uint64_t kBlocks = (64u << 20) / 512;

// The block address is split over dwords 10 and 11, low half first. Dword 12 holds the count minus
// one, so blocks must be at least 1; a 0 would wrap to 0xFFFFFFFF.
command io_cmd(std::uint8_t op, std::uint64_t lba, std::uint32_t blocks, std::uint64_t prp1, std::uint64_t prp2 = 0,
               std::uint32_t nsid = 1)
{
    command c{};
    c.set_opcode(op);
    c.dword[1] = nsid;
    c.set_prp1(prp1);
    c.set_prp2(prp2);
    c.dword[10] = static_cast<std::uint32_t>(lba);
    c.dword[11] = static_cast<std::uint32_t>(lba >> 32);
    c.dword[12] = blocks - 1;
    return c;
}

// The sizes choose which PRP rule is reached. 8 blocks are 4096 bytes: from offset 512 they spill
// into a second page, so PRP2 is a data page. 24 blocks fill three pages, so PRP2 points to a list
// whose first two entries are used. 257 blocks are 131584 bytes, one block over the 128 KiB limit.
// WriteStraddlingEnd starts on the last valid block and runs one past it. WriteHugeLba adds one
// block to the largest 64-bit address, so a check on a plain sum would wrap to 0 and let it
// through.
const BadIo kBadIo[] = {
    {"UnknownOpcode", [](std::uint64_t s) { return io_cmd(0x7E, 0, 1, s); }, status(sct::GENERIC, sc::INVALID_OPCODE),
     "Invalid command opcode"},
    {"AdminOpcodeOnIoQueue", [](std::uint64_t s) { return io_cmd(admin::IDENTIFY, 0, 1, s); },
     status(sct::GENERIC, sc::INVALID_OPCODE), "Invalid command opcode"},
    {"WriteNamespace2", [](std::uint64_t s) { return io_cmd(io::WRITE, 0, 1, s, 0, 2); },
     status(sct::GENERIC, sc::INVALID_NAMESPACE), "Invalid namespace or format"},
    {"ReadNamespace0", [](std::uint64_t s) { return io_cmd(io::READ, 0, 1, s, 0, 0); },
     status(sct::GENERIC, sc::INVALID_NAMESPACE), "Invalid namespace or format"},
    {"FlushNamespace5", [](std::uint64_t) { return io_cmd(io::FLUSH, 0, 1, 0, 0, 5); },
     status(sct::GENERIC, sc::INVALID_NAMESPACE), "Invalid namespace or format"},
    {"ReadPastEnd", [](std::uint64_t s) { return io_cmd(io::READ, kBlocks, 1, s); },
     status(sct::GENERIC, sc::LBA_OUT_OF_RANGE), "LBA out of range"},
    {"WriteStraddlingEnd", [](std::uint64_t s) { return io_cmd(io::WRITE, kBlocks - 1, 2, s); },
     status(sct::GENERIC, sc::LBA_OUT_OF_RANGE), "LBA out of range"},
    {"WriteHugeLba", [](std::uint64_t s) { return io_cmd(io::WRITE, ~std::uint64_t(0), 1, s); },
     status(sct::GENERIC, sc::LBA_OUT_OF_RANGE), "LBA out of range"},
    {"OverTransferLimit", [](std::uint64_t s) { return io_cmd(io::READ, 0, 257, s, s + 4096); },
     status(sct::GENERIC, sc::INVALID_FIELD), "Invalid field in command"},
    {"Fused",
     [](std::uint64_t s) {
         auto c = io_cmd(io::READ, 0, 1, s);
         // Sets the other fuse value than the admin case; any nonzero value in bits 8 and 9 makes
         // the command fused.
         c.dword[0] |= 2 << 8;
         return c;
     },
     status(sct::GENERIC, sc::INVALID_FIELD), "Invalid field in command"},
    {"ScatterGather",
     [](std::uint64_t s) {
         auto c = io_cmd(io::READ, 0, 1, s);
         // Bits 14 and 15 of dword 0 choose how data pointers are read. Zero means PRPs, so this
         // turns the same pointers into a scatter-gather descriptor.
         c.dword[0] |= 1 << 14;
         return c;
     },
     status(sct::GENERIC, sc::INVALID_FIELD), "Invalid field in command"},
    {"Prp1NotDwordAligned", [](std::uint64_t s) { return io_cmd(io::WRITE, 0, 1, s + 2); },
     status(sct::GENERIC, sc::INVALID_PRP_OFFSET), "PRP offset invalid"},
    {"Prp2WithOffset", [](std::uint64_t s) { return io_cmd(io::WRITE, 0, 8, s + 512, s + 4096 + 512); },
     status(sct::GENERIC, sc::INVALID_PRP_OFFSET), "PRP offset invalid"},
    {"PrpListNotQwordAligned", [](std::uint64_t s) { return io_cmd(io::WRITE, 0, 24, s, s + 2 * 4096 + 4); },
     status(sct::GENERIC, sc::INVALID_PRP_OFFSET), "PRP offset invalid"},
    {"PrpListEntryWithOffset", [](std::uint64_t s) { return io_cmd(io::WRITE, 0, 24, s, s + 2 * 4096 + 16); },
     status(sct::GENERIC, sc::INVALID_PRP_OFFSET), "PRP offset invalid"},
    {"Prp1OutsideMemory", [](std::uint64_t) { return io_cmd(io::READ, 0, 1, 0x10000); },
     status(sct::GENERIC, sc::DATA_TRANSFER_ERROR), "Data transfer error"},
    {"Prp2OutsideMemory", [](std::uint64_t s) { return io_cmd(io::READ, 0, 16, s, 0x1000); },
     status(sct::GENERIC, sc::DATA_TRANSFER_ERROR), "Data transfer error"},
    {"PrpListOutsideMemory", [](std::uint64_t s) { return io_cmd(io::READ, 0, 24, s, 0x2000); },
     status(sct::GENERIC, sc::DATA_TRANSFER_ERROR), "Data transfer error"},
    {"PrpListPointsOutside", [](std::uint64_t s) { return io_cmd(io::READ, 0, 24, s, s + 2 * 4096 + 32); },
     status(sct::GENERIC, sc::DATA_TRANSFER_ERROR), "Data transfer error"},
};

class BadIoTest : public KitTest, public ::testing::WithParamInterface<BadIo> {};

// Each row runs on a fresh model and queue pair. Besides the status, the test checks that a
// refused write left no data behind, by reading back the start of the disk.
TEST_P(BadIoTest, IsRejectedAndNothingIsWritten)
{
    bring_up();
    Pair p;
    // Four entries are enough because io waits for each completion before the next command is
    // sent.
    ASSERT_EQ(make_pair(p, 1, 4), 0);
    Mem scratch = alloc(3 * 4096);
    // The two data pages are nonzero, so any part of a refused write that reached the disk would
    // show up in the read below.
    std::memset(scratch.virt, 0x5A, 2 * 4096);
    // Third page: a PRP list. Entries 0-1 good, 2 with an offset (at byte
    // 16), 4 outside memory (at byte 32).
    auto* list = scratch.as<std::uint64_t>() + 1024;
    list[0] = scratch.bus + 4096;
    list[1] = scratch.bus;
    // Any offset inside a page is invalid in a list entry. A list starting at byte 16 reads this
    // one first.
    list[2] = scratch.bus + 100;
    list[3] = scratch.bus;
    // The row that starts at byte 32 needs two entries, so both of them point where there is no
    // memory.
    list[4] = 0x3000;
    list[5] = 0x3000;

    nvm::completion cpl{};
    int err = io(p, GetParam().make(scratch.bus), &cpl);
    EXPECT_EQ(err, GetParam().expected) << nvm_strerror(err);
    EXPECT_EQ(nvm_strerror(err), GetParam().text);
    EXPECT_TRUE(cpl.status_field() & 0x8000);

    // Block 0 still reads as never written, and the queue still works.
    Mem in = alloc(4096);
    // Filled with a value other than zero, so a read that reports success but transfers nothing
    // cannot pass for an empty disk.
    std::memset(in.virt, 0xEE, 4096);
    // Eight blocks of 512 bytes cover the whole 4096-byte buffer checked below.
    ASSERT_EQ(io(p, io_cmd(io::READ, 0, 8, in.bus)), 0);
    for (int i = 0; i < 4096; ++i)
        ASSERT_EQ(in.as()[i], 0) << i;
}

INSTANTIATE_TEST_SUITE_P(Commands, BadIoTest, ::testing::ValuesIn(kBadIo),
                         [](const auto& info) { return std::string(info.param.name); });

// The status may be an errno value or an NVMe status built by status(); nvm_strerror takes both
// through the same int.
struct Text {
    int status;
    const char* text;
};

class TextTest : public ::testing::TestWithParam<Text> {};

TEST_P(TextTest, Names) { EXPECT_EQ(nvm_strerror(GetParam().status), GetParam().text); }

// Covers success, errno values, known statuses and the fallback. A code without a text of its own
// is reported by type and code in hex, with the code padded to two digits, as in 0x01.
INSTANTIATE_TEST_SUITE_P(
    Statuses, TextTest,
    ::testing::Values(Text{0, "Success"}, Text{ETIMEDOUT, "Connection timed out"}, Text{EINVAL, "Invalid argument"},
                      Text{status(sct::GENERIC, sc::ABORTED_SQ_DELETION), "Command aborted due to SQ deletion"},
                      Text{status(sct::MEDIA, 0x81), "Unrecovered read error"},
                      Text{status(sct::MEDIA, 0x80), "Write fault"},
                      Text{status(sct::GENERIC, 0x7A), "Unknown status (type 0x0, code 0x7a)"},
                      Text{status(sct::VENDOR, 0x01), "Unknown status (type 0x7, code 0x01)"}));

} // namespace
} // namespace kit_test
