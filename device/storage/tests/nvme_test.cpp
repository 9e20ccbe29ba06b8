// The NVMe driver against the emulated SSD of an emulated instrument in a
// temporary state directory.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

#include "common/hw/nvme.hpp"
#include "emulator/physmem.hpp"
#include "emulator/ssd.hpp"
#include "platform/emulated/backend.hpp"
#include "storage/dma.hpp"
#include "storage/nvme.hpp"
#include "testkit/instrument_environment.hpp"
#include "testkit/temp_dir.hpp"

namespace {

using Knobs = std::vector<std::pair<std::string, std::string>>;
// 256 MiB, which is 524288 blocks of 512 bytes. It keeps the image small while leaving room for
// the largest round trip, whose second pass ends near block 80082, about 41 MB in.
constexpr std::uint64_t kCapacity = 256u << 20;

std::filesystem::path make_temp_dir() { return tessiv::testkit::make_temp_dir("nvme-test"); }

// The same seed gives the same bytes, so a test can tell its passes and buffers apart by seed
// alone. Only the low byte of each 32-bit draw is kept.
void fill(unsigned char* p, std::size_t n, std::uint32_t seed)
{
    std::mt19937 gen(seed);
    for (std::size_t i = 0; i < n; ++i)
        p[i] = static_cast<unsigned char>(gen());
}

// Every test gets its own state directory and its own emulated instrument. A test picks
// start_instrument when it wants to watch nvme::init itself, or bring_up when it only needs a
// working driver.
class NvmeTest : public ::testing::Test {
protected:
    void TearDown() override
    {
        // The order matters. The driver shuts down while the instrument still answers its register
        // accesses, the access check then covers the shutdown too, and the directory goes only
        // after the instrument that uses it has stopped.
        if (up_)
            nvme::shutdown();
        tessiv::testkit::expect_no_unexpected_register_accesses(platform::emulated::instrument());
        platform::emulated::stop();
        std::filesystem::remove_all(root_);
    }

    // Starts the instrument with the SSD knobs given (on top of a small disk).
    void start_instrument(Knobs knobs = {})
    {
        emu::InstrumentOptions options;
        options.overrides = {{"ssd_capacity", std::to_string(kCapacity)}};
        for (auto& k : knobs)
            options.overrides.push_back(k);
        platform::emulated::start(root_.string(), "127.0.0.1", options);
    }

    // up_ is set only after init returned 0, so a bring-up that failed never leads TearDown to
    // shut down a driver that did not start.
    void bring_up(Knobs knobs = {})
    {
        start_instrument(std::move(knobs));
        ASSERT_EQ(nvme::init(), 0);
        up_ = true;
    }

    // Looks the model up on each call and throws when there is none, so a missing disk ends the
    // test with a message instead of a null dereference.
    emu::Ssd& ssd()
    {
        auto* model = platform::emulated::instrument()->model<emu::Ssd>(emu::Ssd::kNodePath, 0);
        if (!model)
            throw std::runtime_error("no SSD model");
        return *model;
    }

    // Queues `count` blocks in as many calls as the queue needs and waits
    // until all of them have completed.
    static bool transfer(nvme::queue_pair& pair, std::uint32_t bus, std::uint64_t lba, std::uint32_t count)
    {
        // The deadline covers the queueing loop only; wait_completed starts its own 20 seconds.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        std::uint32_t snapshot = nvme::submitted(pair);
        while (count > 0) {
            // rw_blocks may take fewer blocks than asked, or none when the queue is full. The loop
            // continues from where it stopped, and consume_completions below frees slots for the
            // next try.
            std::uint32_t q = nvme::rw_blocks(pair, bus, lba, count);
            snapshot = nvme::submitted(pair);
            // The bus address advances in bytes, the disk address in blocks: 256 queued blocks of
            // 512 bytes move bus by 131072 and lba by 256.
            bus += q * nvme::block_size();
            lba += q;
            count -= q;
            nvme::consume_completions(pair);
            if (std::chrono::steady_clock::now() > deadline)
                return false;
        }
        // snapshot is the submission counter after the last call, so reaching it means every
        // command of this transfer has completed, not just the last batch.
        return wait_completed(pair, snapshot);
    }

    // n is a value of the pair's submission counter, not a number of commands to wait for. The
    // loop has to consume completions itself, because the completed counter does not move
    // otherwise. A failed command counts as completed, so true says nothing about the data.
    static bool wait_completed(nvme::queue_pair& pair, std::uint32_t n)
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!nvme::completed_to(pair, n)) {
            nvme::consume_completions(pair);
            if (std::chrono::steady_clock::now() > deadline)
                return false;
        }
        return true;
    }

    // The disk image as the SSD left it.
    std::vector<unsigned char> image(std::uint64_t offset, std::size_t bytes)
    {
        // offset is in bytes, so callers multiply the block number by the block size. The file is
        // opened separately from the driver, which shows what reached the disk and not what the
        // driver believes. A short read fails the test.
        std::vector<unsigned char> data(bytes);
        int fd = ::open((root_ / "nvme.img").c_str(), O_RDONLY | O_CLOEXEC);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(::pread(fd, data.data(), bytes, static_cast<off_t>(offset)), static_cast<ssize_t>(bytes));
        ::close(fd);
        return data;
    }

    // A submission entry is 64 bytes, viewed here as sixteen 32-bit words, so e[10] is command
    // dword 10. The entry stays readable after completion until its slot is used again. slot is
    // not checked against the queue size.
    static const std::uint32_t* entry(const nvme::queue_pair& pair, std::uint32_t slot)
    {
        return reinterpret_cast<const std::uint32_t*>(static_cast<const unsigned char*>(pair.sq.vaddr) + slot * 64);
    }

    // PRP1 lies in dwords 6 and 7, PRP2 in dwords 8 and 9, low half first. Any value of which
    // other than 1 selects PRP2.
    static std::uint64_t prp(const std::uint32_t* e, int which)
    {
        int at = which == 1 ? 6 : 8;
        return e[at] | (std::uint64_t(e[at + 1]) << 32);
    }

    std::filesystem::path root_ = make_temp_dir();
    // True while the driver is initialised. Tests that call nvme::init or nvme::shutdown
    // themselves must keep it up to date for TearDown.
    bool up_ = false;
};

TEST_F(NvmeTest, InitPrintsTheControllerInformation)
{
    start_instrument();
    testing::internal::CaptureStdout();
    int rc = nvme::init();
    std::string out = testing::internal::GetCapturedStdout();
    ASSERT_EQ(rc, 0) << out;
    up_ = true;
    // The serial number, model and firmware fields are fixed at 20, 40 and 8 characters and padded
    // with spaces, so the trailing blanks belong to the expected text. The totals follow from the
    // disk: 524288 * 512 = 268435456.
    const std::string block = "------------- Controller information -------------\n"
                              "PCI Vendor ID           : 55 7e\n"
                              "PCI Subsystem Vendor ID : 55 7e\n"
                              "NVM Express version     : 1.4.0\n"
                              "Controller page size    : 4096\n"
                              "Max queue entries       : 1024\n"
                              "Serial Number           : TSV30E000001        \n"
                              "Model Number            : Tessiv30 Emulated NVMe SSD              \n"
                              "Firmware revision       : 1.0     \n"
                              "Max data transfer size  : 131072\n"
                              "Max outstanding commands: 1024\n"
                              "Max number of namespaces: 1\n"
                              "Block size              : 512\n"
                              "Total blocks            : 524288\n"
                              "Total bytes             : 268435456\n"
                              "--------------------------------------------------\n";
    // Searching for the block, rather than comparing the whole output, lets init print other lines
    // around it.
    EXPECT_NE(out.find(block), std::string::npos) << out;

    EXPECT_EQ(nvme::block_size(), 512u);
    EXPECT_EQ(nvme::total_blocks(), kCapacity / 512);
    EXPECT_EQ(nvme::page_size(), 4096u);
    EXPECT_EQ(nvme::namespace_id(), 1u);
    ASSERT_NE(dma_alloc, nullptr);
    EXPECT_EQ(dma_alloc->alignment, 4096u);
    EXPECT_EQ(dma_alloc->region.size, 0x8000000u);

    // The pairs are held by reference, so the loop checks the driver's live queues. Opcodes are
    // seen from the disk: 0x01 writes to it (recording and host writes), 0x02 reads from it
    // (playback and host reads).
    struct {
        nvme::queue_pair& pair;
        std::uint16_t number;
        std::uint8_t opcode;
        std::uint32_t entries; // the host reads' queue spans four pages
    } expected[] = {{nvme::rx_queue(), 1, 0x01, 64},
                    {nvme::tx_queue(), 2, 0x02, 64},
                    {nvme::host_read_queue(), 3, 0x02, 256},
                    {nvme::host_write_queue(), 4, 0x01, 64}};
    for (auto& e : expected) {
        EXPECT_TRUE(e.pair.usable);
        EXPECT_EQ(e.pair.sq.no, e.number);
        EXPECT_EQ(e.pair.cq.no, e.number);
        EXPECT_EQ(e.pair.opcode, e.opcode);
        EXPECT_EQ(e.pair.sq.entries, e.entries);
        EXPECT_EQ(e.pair.cq.entries, 256u);
        // The 131072-byte transfer limit divided by 4096-byte pages.
        EXPECT_EQ(e.pair.max_pages, 32u);
        // Each pair has to start on a 64-byte boundary.
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(&e.pair) % 64, 0u);
        EXPECT_EQ(nvme::outstanding(e.pair), 0u);
    }

    // The PCI function was enabled and made bus master.
    std::ifstream enable(root_ / "sys/bus/pci/devices/0000:01:00.0/enable");
    std::string value;
    enable >> value;
    EXPECT_EQ(value, "1");
    std::ifstream config(root_ / "sys/bus/pci/devices/0000:01:00.0/config", std::ios::binary);
    // The PCI command register is the 16-bit word at offset 4 of the config space. Bit 2 of its
    // low byte is bus master enable, without which the device could not fetch commands or move
    // data.
    char command[6] = {};
    config.read(command, 6);
    EXPECT_TRUE(command[4] & 0x04);
}

TEST_F(NvmeTest, SecondInitReplacesEverything)
{
    bring_up();
    // The second init runs without a shutdown in between. The buffer is taken from dma_alloc only
    // afterwards, so the write below exercises the new allocator and the new queues together.
    ASSERT_EQ(nvme::init(), 0);
    dma::allocation buf = dma_alloc->allocate(8192);
    fill(buf.as<unsigned char>(), 8192, 3);
    // 16 blocks of 512 bytes are the 8192 bytes of the buffer; block 10 puts them at byte 5120 of
    // the image.
    ASSERT_TRUE(transfer(nvme::host_write_queue(), buf.bus, 10, 16));
    EXPECT_EQ(image(10 * 512, 8192),
              std::vector<unsigned char>(buf.as<unsigned char>(), buf.as<unsigned char>() + 8192));
}

struct InitFailure {
    const char* name;
    const char* remove; // instrument path to delete before init
    int expected;
    // Joined without separators and compared with the whole output, so each text carries its own
    // newline and any further line printed by init fails the test.
    std::vector<std::string> lines;
};

class InitFailureTest : public NvmeTest, public ::testing::WithParamInterface<InitFailure> {};

TEST_P(InitFailureTest, IsLoggedAndReturned)
{
    start_instrument();
    // The names start with a slash, so they are appended as strings. Joining them with the path
    // operator would treat them as absolute and drop root_.
    std::filesystem::remove(std::filesystem::path(root_.string() + GetParam().remove));
    testing::internal::CaptureStdout();
    int rc = nvme::init();
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(rc, GetParam().expected);
    std::string joined;
    for (const auto& l : GetParam().lines)
        joined += l;
    EXPECT_EQ(out, joined);
    // After a failed init the pair must refuse work: rw_blocks queues nothing and returns 0. up_
    // stays false here, so TearDown does not shut the driver down.
    EXPECT_FALSE(nvme::host_write_queue().usable);
    EXPECT_EQ(nvme::rw_blocks(nvme::host_write_queue(), 0x20000000, 0, 8), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Steps, InitFailureTest,
    ::testing::Values(InitFailure{"Enable",
                                  "/sys/bus/pci/devices/0000:01:00.0/enable",
                                  ENOENT,
                                  {"Failed to open file descriptor: No such file or directory\n",
                                   "Failed to enable nvme disk\n"}},
                      InitFailure{"Config",
                                  "/sys/bus/pci/devices/0000:01:00.0/config",
                                  ENOENT,
                                  {"Failed to open config space file: No such file or directory\n",
                                   "Failed to access device config space\n"}},
                      InitFailure{"Resource",
                                  "/sys/bus/pci/devices/0000:01:00.0/resource0",
                                  -1000,
                                  {"Failed to open resource file: No such file or directory\n",
                                   "Failed to memory map BAR resource file: No such file or directory\n"}}),
    [](const auto& info) { return std::string(info.param.name); });

// Round trips: written on the write pairs, read back on the read pairs.
struct RoundTrip {
    std::uint32_t block_size;
    std::uint32_t blocks;
    // In bytes. It shifts the data off the page boundary, so the same length can touch one page
    // more: 8 blocks of 512 bytes fill one page at offset 0 but touch two at offset 512.
    std::uint32_t offset; // of the buffer in its page
    // The device's limit for one command, in bytes; together with the block size it decides how a
    // transfer is split.
    std::uint32_t mdts = 131072;
    std::uint32_t entries = 1024;
};

// All five fields go into the name because test names must be unique within the suite and several
// cases differ in one field only, such as the limit or the offset.
std::string round_trip_name(const ::testing::TestParamInfo<RoundTrip>& info)
{
    const RoundTrip& r = info.param;
    return "B" + std::to_string(r.block_size) + "_n" + std::to_string(r.blocks) + "_off" + std::to_string(r.offset) +
           "_mdts" + std::to_string(r.mdts) + "_q" + std::to_string(r.entries);
}

class RoundTripTest : public NvmeTest, public ::testing::WithParamInterface<RoundTrip> {};

// Two passes over separate disk ranges cover all four pairs. Large cases also exercise the loop in
// transfer: 40000 blocks of 512 bytes need at least 157 commands of 131072 bytes, more than the 63
// the write queue can hold.
TEST_P(RoundTripTest, ReadsBackWhatWasWritten)
{
    const RoundTrip& r = GetParam();
    bring_up({{"ssd_block_size", std::to_string(r.block_size)},
              {"ssd_mdts", std::to_string(r.mdts)},
              {"ssd_max_queue_entries", std::to_string(r.entries)}});
    ASSERT_EQ(nvme::block_size(), r.block_size);
    const std::size_t bytes = std::size_t(r.blocks) * r.block_size;
    // The extra offset bytes keep the shifted data inside the allocation.
    dma::allocation out = dma_alloc->allocate(static_cast<std::uint32_t>(bytes + r.offset));
    dma::allocation in = dma_alloc->allocate(static_cast<std::uint32_t>(bytes + r.offset));
    ASSERT_TRUE(out && in);
    unsigned char* src = out.as<unsigned char>() + r.offset;
    unsigned char* dst = in.as<unsigned char>() + r.offset;
    fill(src, bytes, r.blocks);
    // Overwrites the target with a constant, so a read that completes without moving data cannot
    // pass the comparison.
    std::memset(dst, 0xCC, bytes);

    const std::uint64_t lba = 77; // not aligned to anything
    ASSERT_TRUE(transfer(nvme::host_write_queue(), out.bus + r.offset, lba, r.blocks));
    ASSERT_TRUE(transfer(nvme::host_read_queue(), in.bus + r.offset, lba, r.blocks));
    EXPECT_EQ(std::memcmp(src, dst, bytes), 0);

    // The same through the recording and playback pairs, further on.
    const std::uint64_t lba2 = lba + r.blocks + 5;
    // A different seed, and dst is overwritten again, so neither the data nor the buffer of the
    // first pass can satisfy the second comparison.
    fill(src, bytes, r.blocks + 1);
    std::memset(dst, 0xCC, bytes);
    ASSERT_TRUE(transfer(nvme::rx_queue(), out.bus + r.offset, lba2, r.blocks));
    ASSERT_TRUE(transfer(nvme::tx_queue(), in.bus + r.offset, lba2, r.blocks));
    EXPECT_EQ(std::memcmp(src, dst, bytes), 0);

    // And it is in the image where the blocks say.
    EXPECT_EQ(image(lba2 * r.block_size, bytes), std::vector<unsigned char>(src, src + bytes));
    // Counts over the whole test, so an invalid queue index written at any point of either pass
    // shows up here.
    EXPECT_EQ(ssd().bad_doorbell_writes(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Sizes, RoundTripTest,
                         ::testing::Values(RoundTrip{512, 1, 0}, RoundTrip{512, 7, 0}, RoundTrip{512, 8, 0},
                                           RoundTrip{512, 9, 512}, RoundTrip{512, 255, 0}, RoundTrip{512, 256, 0},
                                           RoundTrip{512, 257, 0}, RoundTrip{512, 256, 512}, RoundTrip{512, 513, 3584},
                                           RoundTrip{512, 1001, 1024}, RoundTrip{512, 12289, 0},
                                           RoundTrip{512, 40000, 2048}, RoundTrip{4096, 1, 0}, RoundTrip{4096, 3, 0},
                                           RoundTrip{4096, 32, 0}, RoundTrip{4096, 33, 0}, RoundTrip{4096, 31, 512},
                                           RoundTrip{4096, 1537, 0}, RoundTrip{4096, 2500, 1024},
                                           // The smallest transfer limit: two pages per command.
                                           RoundTrip{512, 100, 0, 8192}, RoundTrip{512, 100, 512, 8192},
                                           RoundTrip{4096, 9, 0, 8192}, RoundTrip{4096, 9, 2048, 8192},
                                           // Data on exactly two pages although the estimate says three.
                                           RoundTrip{512, 16, 0}, RoundTrip{512, 15, 512}, RoundTrip{4096, 2, 0},
                                           // A larger limit: 256 pages, as many as a PRP list page holds and more.
                                           RoundTrip{512, 6000, 0, 1 << 20}, RoundTrip{4096, 700, 512, 2 << 20},
                                           // Tiny queues: one command at a time.
                                           RoundTrip{512, 1000, 0, 131072, 2}, RoundTrip{4096, 77, 0, 131072, 3}),
                         round_trip_name);

TEST_F(NvmeTest, DataMovesDirectlyBetweenTheRingsAndTheDisk)
{
    bring_up();
    // The test reaches the rings through the emulated physical memory, while the driver is given
    // their bus addresses directly. No buffer from dma_alloc takes part.
    void* rx = platform::emulated::instrument()->memory().to_virt(0x38000000, 1 << 20);
    void* tx = platform::emulated::instrument()->memory().to_virt(0x3C000000, 1 << 20);
    fill(static_cast<unsigned char*>(rx), 1 << 20, 11);
    // 2048 blocks of 512 bytes are the whole 1 MiB. The recording pair writes them to the disk at
    // block 4096 and the playback pair reads the same blocks into the other ring.
    ASSERT_TRUE(transfer(nvme::rx_queue(), 0x38000000, 4096, 2048));
    ASSERT_TRUE(transfer(nvme::tx_queue(), 0x3C000000, 4096, 2048));
    EXPECT_EQ(std::memcmp(rx, tx, 1 << 20), 0);
}

TEST_F(NvmeTest, CommandsCarry256BlocksWithA32EntryList)
{
    bring_up();
    nvme::queue_pair& pair = nvme::host_write_queue();
    dma::allocation buf = dma_alloc->allocate(4 * 131072);
    const std::uint32_t P = 4096;
    // A fresh queue starts at slot 0, so the three commands of this call sit in slots 0, 1 and 2
    // and can be inspected there after completion.
    ASSERT_EQ(nvme::rw_blocks(pair, buf.bus, 1000, 700), 700u);
    ASSERT_TRUE(wait_completed(pair, nvme::submitted(pair)));
    // 256 + 256 + 188 blocks.
    const std::uint32_t counts[] = {256, 256, 188};
    for (std::uint32_t slot = 0; slot < 3; ++slot) {
        const std::uint32_t* e = entry(pair, slot);
        std::uint64_t a = buf.bus + std::uint64_t(slot) * 131072;
        EXPECT_EQ(e[0] & 0xFF, 0x01u);
        EXPECT_EQ(e[0] >> 16, slot + 1); // command id: the new tail
        EXPECT_EQ(e[1], 1u);
        // The low half of the starting block: 1000, 1256 and 1512. Dword 11 holds the high half.
        EXPECT_EQ(e[10], 1000 + 256 * slot);
        EXPECT_EQ(e[11], 0u);
        // The block count is stored less one: 255, 255 and 187.
        EXPECT_EQ(e[12] & 0xFFFF, counts[slot] - 1);
        EXPECT_EQ(prp(e, 1), a);
        // Each slot owns one page of prp_memory for its list, so a command still in flight never
        // shares its list with another slot.
        EXPECT_EQ(prp(e, 2), pair.prp_memory.bus + slot * P);
        auto* list = reinterpret_cast<const std::uint64_t*>(pair.prp_memory.as<unsigned char>() + slot * P);
        // Rounds the data up to whole pages and adds one. Slot 0: 131072 bytes are 32 pages,
        // giving 33. Slot 2: 188 * 512 = 96256 bytes are 24 pages, giving 25, so 24 list entries
        // are checked.
        std::uint32_t pages = (counts[slot] * 512 + P - 1) / P + 1;
        for (std::uint32_t i = 0; i + 1 < pages; ++i)
            EXPECT_EQ(list[i], a + P * (i + 1)) << slot << " " << i;
        if (slot == 0) {
            EXPECT_EQ(pages - 1, 32u); // one entry more than the device reads
        }
    }
}

// The commands go one after another into slots 0 to 5 of a fresh queue, so the slot numbers below
// depend on the order of the calls. Adding a call in between shifts all that follow.
TEST_F(NvmeTest, Prp2Forms)
{
    bring_up();
    nvme::queue_pair& pair = nvme::host_write_queue();
    dma::allocation buf = dma_alloc->allocate(3 * 4096);
    // One page from a page boundary, one block, and one page from inside a page:
    // PRP2 is the next page boundary each time.
    ASSERT_EQ(nvme::rw_blocks(pair, buf.bus, 0, 8), 8u);
    ASSERT_EQ(nvme::rw_blocks(pair, buf.bus, 8, 1), 1u);
    // Starting 512 bytes into the page, these 4096 bytes cross into the next one. This is the one
    // command of the three whose data needs PRP2; the other two end within the first page.
    ASSERT_EQ(nvme::rw_blocks(pair, buf.bus + 512, 16, 8), 8u);
    ASSERT_TRUE(wait_completed(pair, nvme::submitted(pair)));
    EXPECT_EQ(prp(entry(pair, 0), 2), buf.bus + 4096);
    EXPECT_EQ(prp(entry(pair, 1), 2), buf.bus + 4096);
    EXPECT_EQ(prp(entry(pair, 2), 2), buf.bus + 4096);

    // Below address P a page or less gets no PRP2. Nothing is there, so the
    // device fails the command, and that still counts as completed.
    testing::internal::CaptureStdout();
    // The address 0x200 lies in page 0, below the page size of 4096.
    ASSERT_EQ(nvme::rw_blocks(pair, 0x200, 24, 1), 1u);
    bool done = wait_completed(pair, nvme::submitted(pair));
    std::string out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(done);
    EXPECT_EQ(prp(entry(pair, 3), 1), 0x200u);
    EXPECT_EQ(prp(entry(pair, 3), 2), 0u);
    EXPECT_EQ(out, "Data transfer error\n");

    // Two pages of data from a page boundary: the device reads PRP2 as the
    // second data page, so it must not be a list.
    ASSERT_EQ(nvme::rw_blocks(pair, buf.bus, 32, 16), 16u);
    ASSERT_TRUE(wait_completed(pair, nvme::submitted(pair)));
    // 16 blocks are 8192 bytes, exactly two pages from a boundary, so PRP2 holds the address of
    // the second page itself.
    EXPECT_EQ(prp(entry(pair, 4), 2), buf.bus + 4096);
    // Three pages: a list.
    ASSERT_EQ(nvme::rw_blocks(pair, buf.bus + 512, 48, 16), 16u);
    ASSERT_TRUE(wait_completed(pair, nvme::submitted(pair)));
    // The same 8192 bytes starting at 512 end at 8704, inside a third page. PRP2 then points at
    // the list page of slot 5.
    EXPECT_EQ(prp(entry(pair, 5), 2), pair.prp_memory.bus + 5 * 4096);
}

TEST_F(NvmeTest, FullQueueReturnsWhatWasQueuedAndRingsOnlyThen)
{
    bring_up();
    nvme::queue_pair& pair = nvme::tx_queue();
    // Exactly what 63 commands of 131072 bytes can address, since the call below asks for more
    // blocks than the queue can take.
    dma::allocation buf = dma_alloc->allocate(63 * 131072);
    ASSERT_TRUE(buf);
    std::uint64_t rings = ssd().doorbell_writes();
    // 63 slots of 256 blocks: the 64th slot stays free.
    EXPECT_EQ(nvme::rw_blocks(pair, buf.bus, 0, 20000), 63u * 256);
    // One doorbell write announces all 63 commands of the call.
    EXPECT_EQ(ssd().doorbell_writes(), rings + 1);
    EXPECT_EQ(nvme::submitted(pair), 63u);
    // Nothing consumed yet: the queue is full for the host.
    EXPECT_EQ(nvme::rw_blocks(pair, buf.bus, 20000, 100), 0u);
    // A flush takes a submission slot like any other command, so it is refused on a full queue,
    // without a doorbell write and without moving the counter.
    EXPECT_FALSE(nvme::flush(pair));
    EXPECT_EQ(ssd().doorbell_writes(), rings + 1);
    EXPECT_EQ(nvme::submitted(pair), 63u);
    ASSERT_TRUE(wait_completed(pair, 63));
    EXPECT_EQ(nvme::outstanding(pair), 0u);
    // Consuming the 63 completions freed the slots. The flush is accepted now and counts as
    // command 64.
    EXPECT_TRUE(nvme::flush(pair));
    ASSERT_TRUE(wait_completed(pair, 64));
}

// Each doorbell is a register write (on the emulated disk a lock and a
// wake-up): runs queued together ring once, and so do the completions one
// call consumes.
TEST_F(NvmeTest, RunsQueuedTogetherAndCompletionsConsumedTogetherRingOnce)
{
    // The last argument of rw_blocks, passed as false below, holds the doorbell back;
    // ring_submission then announces everything queued so far with one write.
    bring_up();
    nvme::queue_pair& pair = nvme::host_read_queue();
    dma::allocation buf = dma_alloc->allocate(4096);
    ASSERT_TRUE(buf);
    const std::uint64_t rings = ssd().doorbell_writes();
    constexpr std::uint32_t kRuns = 10;
    for (std::uint32_t i = 0; i < kRuns; ++i)
        ASSERT_EQ(nvme::rw_blocks(pair, buf.bus, 100 * i, 1, false), 1u);
    EXPECT_EQ(ssd().doorbell_writes(), rings); // queued, not yet told
    nvme::ring_submission(pair);
    nvme::ring_submission(pair); // nothing new: no second write
    EXPECT_EQ(ssd().doorbell_writes(), rings + 1);

    // Every completion posted before one call consumes them all.
    const nvm_queue& cq = pair.cq;
    // Counts the completions the device has posted without consuming them. It works on copies of
    // head and phase, so the pair's state and the doorbell count stay as they were.
    auto posted = [&] {
        std::uint32_t n = 0, head = cq.head, phase = cq.phase;
        while (n < cq.entries) {
            const auto& e = *reinterpret_cast<const nvm::completion*>(static_cast<const unsigned char*>(cq.vaddr) +
                                                                      std::size_t(head) * cq.entry_size);
            // An entry is new when its phase bit equals the phase expected for this lap. The first
            // mismatch ends the run, because completions are posted in queue order.
            if (((nvm::load_status_dword(e) >> 16) & nvm::STATUS_PHASE) != phase)
                break;
            ++n;
            // At the end of the queue the expected phase flips, since the device inverts the bit
            // on every lap. Without this, old entries would look new after a wrap.
            if (++head == cq.entries) {
                head = 0;
                phase ^= 1;
            }
        }
        return n;
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (posted() < kRuns && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    // All ten must be there before the single consume_completions call. If some arrived later,
    // that call would leave them behind and the checks below would depend on timing.
    ASSERT_EQ(posted(), kRuns);
    nvme::consume_completions(pair);
    EXPECT_TRUE(nvme::completed_to(pair, nvme::submitted(pair)));
    // One write for the submissions and one for the ten completions.
    EXPECT_EQ(ssd().doorbell_writes(), rings + 2);
}

TEST_F(NvmeTest, CommandIdsStayUniqueAcrossLaps)
{
    // With 4 entries a lap is short, so nine commands go round the queue more than twice.
    bring_up({{"ssd_max_queue_entries", "4"}});
    nvme::queue_pair& pair = nvme::host_write_queue();
    ASSERT_EQ(pair.sq.entries, 4u);
    dma::allocation buf = dma_alloc->allocate(4096);
    std::vector<std::uint32_t> ids;
    for (int i = 0; i < 9; ++i) {
        ASSERT_EQ(nvme::rw_blocks(pair, buf.bus, i, 1), 1u);
        // The tail already points past the new command, and adding 3 modulo 4 steps back by one:
        // tail 1 gives slot 0, tail 0 gives slot 3.
        std::uint32_t slot = (pair.sq.tail + 3) % 4;
        ids.push_back(entry(pair, slot)[0] >> 16);
        // Waiting after each command keeps the queue from filling up, as only three of its four
        // slots can be in use.
        ASSERT_TRUE(wait_completed(pair, nvme::submitted(pair)));
    }
    // Tail 1, 2, 3, 0 (phase now 0: + 4), 1 + 4 ... : ids run through 0 ... 7.
    EXPECT_EQ(ids, (std::vector<std::uint32_t>{1, 2, 3, 4, 5, 6, 7, 0, 1}));
}

TEST(NvmeCounters, WrapSafe)
{
    EXPECT_EQ(nvme::outstanding_of(5, 3), 2u);
    // The difference is taken modulo 2^32: 1 - 0xFFFFFFFF is 2.
    EXPECT_EQ(nvme::outstanding_of(1, 0xFFFFFFFF), 2u);
    EXPECT_EQ(nvme::outstanding_of(0, 0), 0u);
    EXPECT_TRUE(nvme::completed_up_to(10, 10));
    EXPECT_TRUE(nvme::completed_up_to(11, 10));
    EXPECT_FALSE(nvme::completed_up_to(9, 10));
    EXPECT_TRUE(nvme::completed_up_to(0x00000002, 0xFFFFFFFE));  // completed has wrapped past n
    EXPECT_FALSE(nvme::completed_up_to(0xFFFFFFFE, 0x00000002)); // n has wrapped, completed not yet
    // The edge of the comparison. Being ahead by 0x7FFFFFFF still counts as reached; in the next
    // line the difference is 0x80000001, which counts as behind. The answer therefore holds only
    // while the two values are less than 2^31 apart.
    EXPECT_TRUE(nvme::completed_up_to(0x80000000, 0x00000001));
    EXPECT_FALSE(nvme::completed_up_to(0x00000001, 0x80000000));
}

TEST_F(NvmeTest, CountersWrapInUse)
{
    bring_up();
    nvme::queue_pair& pair = nvme::host_write_queue();
    // Both counters are set to the same value while nothing is in flight, so the pair still has
    // zero commands outstanding. The first 16 of the 20 commands bring the counter to 0 and the
    // last four to 4.
    pair.submitted = 0xFFFFFFF0;
    pair.completed = 0xFFFFFFF0;
    dma::allocation buf = dma_alloc->allocate(4096);
    for (int i = 0; i < 20; ++i)
        ASSERT_EQ(nvme::rw_blocks(pair, buf.bus, 8 * i, 8), 8u);
    EXPECT_EQ(nvme::submitted(pair), 4u);
    // Only consume_completions counts completions, and it has not run yet.
    EXPECT_EQ(nvme::outstanding(pair), 20u);
    EXPECT_FALSE(nvme::completed_to(pair, 4));
    ASSERT_TRUE(wait_completed(pair, 4));
    EXPECT_EQ(nvme::completed(pair), 4u);
    EXPECT_EQ(nvme::outstanding(pair), 0u);
    // 0xFFFFFFF8 was passed before the wrap: 4 lies 12 steps beyond it, although it is the smaller
    // number.
    EXPECT_TRUE(nvme::completed_to(pair, 0xFFFFFFF8));
    EXPECT_FALSE(nvme::completed_to(pair, 5));
}

TEST_F(NvmeTest, ErrorCompletionCountsAndLogsTheKitText)
{
    bring_up();
    nvme::queue_pair& pair = nvme::host_read_queue();
    dma::allocation buf = dma_alloc->allocate(4096);
    testing::internal::CaptureStdout();
    std::uint32_t before = nvme::completed(pair);
    const std::uint32_t submitted_before = nvme::submitted(pair);
    const std::uint64_t failed_before = nvme::failed_commands();
    // The last four of the eight blocks lie beyond the disk. rw_blocks accepts them all the same,
    // so the range is judged by the device and the error arrives as a completion.
    ASSERT_EQ(nvme::rw_blocks(pair, buf.bus, nvme::total_blocks() - 4, 8), 8u);
    bool done = wait_completed(pair, nvme::submitted(pair));
    std::string out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(done);
    EXPECT_EQ(nvme::completed(pair), before + 1);
    // Counted, and found by the range of commands it belongs to.
    EXPECT_EQ(nvme::failed_commands(), failed_before + 1);
    // The two ranges share a border, the counter after the failed command. Only the range that
    // contains the command may report it; the one starting at that border must not.
    EXPECT_TRUE(nvme::failed_within(pair, submitted_before, nvme::submitted(pair)));
    EXPECT_FALSE(nvme::failed_within(pair, nvme::submitted(pair), nvme::submitted(pair) + 10));
    EXPECT_EQ(nvme::outstanding(pair), 0u);
    EXPECT_EQ(out, "LBA out of range\n");
    // The pair carries on.
    ASSERT_TRUE(transfer(pair, buf.bus, 0, 8));
}

TEST_F(NvmeTest, ShutdownFlushesDrainsAndHandshakes)
{
    bring_up();
    dma::allocation buf = dma_alloc->allocate(131072);
    fill(buf.as<unsigned char>(), 131072, 42);
    // A separate copy, because buf no longer exists when the image is compared.
    std::vector<unsigned char> expected(buf.as<unsigned char>(), buf.as<unsigned char>() + 131072);
    // Queued and never waited for: shutdown must let it finish.
    ASSERT_EQ(nvme::rw_blocks(nvme::host_write_queue(), buf.bus, 5000, 256), 256u);
    buf = {};
    // Taken before the shutdown; the instrument keeps running, so the controller registers can be
    // read once the driver is gone.
    emu::Ssd& model = ssd();
    nvme::shutdown();
    up_ = false;
    EXPECT_EQ(dma_alloc, nullptr);
    // The shutdown status must read complete and the enable bit must be clear, so the driver has
    // both waited for the handshake and disabled the controller.
    EXPECT_EQ(model.read(nvm::reg::CSTS) & nvm::reg::CSTS_SHST_MASK, nvm::reg::CSTS_SHST_COMPLETE);
    EXPECT_EQ(model.read(nvm::reg::CC) & nvm::reg::CC_EN, 0u);
    EXPECT_EQ(model.bad_doorbell_writes(), 0u);
    EXPECT_EQ(image(5000 * 512, 131072), expected);
    EXPECT_FALSE(nvme::host_write_queue().usable);
    // And it comes back.
    ASSERT_EQ(nvme::init(), 0);
    up_ = true;
}

// Power-cut fault injection: writes of 8 blocks each to blocks 8i, one
// command per call; the k-th one is the last to reach the image.
struct PowerCut {
    // Counts from 1 and must not exceed the six writes of the test, or the power would never go
    // and the wait for it would run into its deadline.
    std::uint64_t k;
    // When set, only the first 2048 of the k-th write's 4096 bytes reach the image.
    bool torn;
    // Chooses how the fault is armed: by instrument options before the start, or by set_fault once
    // the driver is up.
    bool by_knob;
};

class PowerCutTest : public NvmeTest, public ::testing::WithParamInterface<PowerCut> {};

TEST_P(PowerCutTest, NothingAfterTheKthWriteReachesTheImage)
{
    const PowerCut& c = GetParam();
    Knobs knobs;
    if (c.by_knob)
        knobs = {{"ssd_power_cut_after_writes", std::to_string(c.k)}, {"ssd_torn_write", c.torn ? "yes" : "no"}};
    bring_up(knobs);
    if (!c.by_knob)
        ssd().set_fault({c.k, c.torn});
    nvme::queue_pair& pair = nvme::host_write_queue();
    constexpr int kWrites = 6;
    dma::allocation buf = dma_alloc->allocate(kWrites * 4096);
    for (int i = 0; i < kWrites; ++i)
        fill(buf.as<unsigned char>() + i * 4096, 4096, 1000 + i);
    for (int i = 0; i < kWrites; ++i) {
        // Nothing is consumed in this loop. The 6 writes and 6 flushes fit into the queue's 63
        // usable slots, so queueing succeeds even when the device has already lost power.
        ASSERT_EQ(nvme::rw_blocks(pair, buf.bus + i * 4096, 8 * i, 8), 8u);
        // A flush between writes is not a write: it does not count.
        ASSERT_TRUE(nvme::flush(pair));
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!ssd().power_lost())
        ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    // Give the device every chance to do more than it should.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // One call is enough, since the device has stopped and posts nothing more.
    nvme::consume_completions(pair);
    // Completions: the writes before the k-th and their flushes, nothing after.
    EXPECT_EQ(nvme::completed(pair), 2 * (c.k - 1));
    // The k-th write is counted although it never completes. For k = 3 the host sees 4
    // completions, two writes and two flushes, while the disk has counted 3 writes.
    EXPECT_EQ(ssd().write_commands(), c.k);

    for (int i = 0; i < kWrites; ++i) {
        std::vector<unsigned char> on_disk = image(std::uint64_t(8 * i) * 512, 4096);
        const unsigned char* want = buf.as<unsigned char>() + i * 4096;
        // For k = 3 and a torn write: writes 1 and 2 are stored whole, write 3 keeps 2048 bytes,
        // and writes 4 to 6 store nothing.
        std::size_t stored = i + 1 < int(c.k) ? 4096 : i + 1 == int(c.k) ? (c.torn ? 2048 : 4096) : 0;
        EXPECT_EQ(std::memcmp(on_disk.data(), want, stored), 0) << "write " << i + 1;
        // The blocks were not written before on this fresh disk, so everything beyond the stored
        // part must still read as zero.
        for (std::size_t b = stored; b < 4096; ++b)
            ASSERT_EQ(on_disk[b], 0) << "write " << i + 1 << " byte " << b;
    }

    // Power returns; a new bring-up reads what survived through the driver.
    buf = {};
    ssd().power_cycle();
    // Init runs here without a shutdown before it, as after a real power loss. up_ is still true
    // from bring_up, so TearDown shuts this second bring-up down.
    ASSERT_EQ(nvme::init(), 0);
    dma::allocation in = dma_alloc->allocate(kWrites * 4096);
    ASSERT_TRUE(transfer(nvme::host_read_queue(), in.bus, 0, 8 * kWrites));
    // Compared with the image rather than with the source data, because part of the writes is
    // missing on purpose.
    EXPECT_EQ(std::memcmp(in.virt, image(0, kWrites * 4096).data(), kWrites * 4096), 0);
}

INSTANTIATE_TEST_SUITE_P(Faults, PowerCutTest,
                         ::testing::Values(PowerCut{1, false, false}, PowerCut{3, false, false},
                                           PowerCut{3, true, false}, PowerCut{6, true, false}, PowerCut{2, false, true},
                                           PowerCut{4, true, true}),
                         [](const auto& info) {
                             return "k" + std::to_string(info.param.k) + (info.param.torn ? "_torn" : "_whole") +
                                    (info.param.by_knob ? "_knob" : "_call");
                         });

} // namespace
