// The instrument backend runs only on the instrument, but its node and
// mapping calls are plain POSIX: exercised here on ordinary files.
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <mtd/mtd-user.h>
#include <string>
#include <sys/ioctl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/barrier.hpp"
#include "platform/nodes.hpp"
#include "platform/system.hpp"
#include "testkit/temp_dir.hpp"

using tessiv::testkit::TempDir;
using tessiv::testkit::write_text;

// SetUp gives each test its own zero-filled, three-page file, so a nonzero value found there was
// put there by that test.
class ZynqBackend : public testing::Test {
protected:
    void SetUp() override
    {
        // The file is opened through the backend, so open_node is exercised by each test. The
        // ASSERT is fatal: if opening fails, the test body is skipped and no test has to check fd
        // again.
        file = (dir / "/page").string();
        write_text(file, std::string(3 * page, '\0'));
        fd = platform::open_node(file.c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(fd, 0) << strerror(errno);
    }
    void TearDown() override { platform::close_node(fd); }

    // Reads through the descriptor instead of the mapping, so it shows what really reached the
    // file. pread takes its own offset and leaves the file position alone.
    std::uint32_t word_in_file(off_t at)
    {
        std::uint32_t v = 0;
        EXPECT_EQ(::pread(fd, &v, 4, at), 4);
        return v;
    }

    const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    TempDir dir;
    std::string file;
    int fd = -1;
};

TEST_F(ZynqBackend, PathsAreTheInstrumentsOwn)
{
    EXPECT_EQ(platform::path("/sys/class/gpio/export"), "/sys/class/gpio/export");
    EXPECT_STREQ(platform::error_queue_name(), "/Errors");
    EXPECT_TRUE(platform::realtime_required());
    EXPECT_EQ(platform::data_listen_address(), 0u);
}

TEST_F(ZynqBackend, RegistersAreLoadsAndStoresOnTheSharedMapping)
{
    // The second page is mapped, not the first, so a backend that ignored the offset would fail
    // the file check below.
    platform::Registers* regs = platform::map_registers(fd, page, page);
    ASSERT_NE(regs, nullptr) << strerror(errno);
    regs->write(0x10, 0xA1B2C3D4);
    regs->write64(0x20, 0x1122334455667788ull);
    platform::store_barrier();
    EXPECT_EQ(word_in_file(static_cast<off_t>(page) + 0x10), 0xA1B2C3D4u);
    EXPECT_EQ(regs->read(0x10), 0xA1B2C3D4u);
    EXPECT_EQ(regs->read64(0x20), 0x1122334455667788ull);
    std::uint32_t v = 0x55AA55AA;
    ASSERT_EQ(::pwrite(fd, &v, 4, static_cast<off_t>(page) + 0x40), 4);
    EXPECT_EQ(regs->read(0x40), 0x55AA55AAu) << "MAP_SHARED: the device's writes are seen";
    platform::unmap_registers(regs, page);
}

TEST_F(ZynqBackend, WindowInsideAPage)
{
    // The offset is not page-aligned: map_registers maps 0x200 bytes from the page start and puts
    // register 0 at 0x100 inside them. Unmapping must pass the same 0x100, from which the backend
    // works out the 0x200 again.
    platform::Registers* regs = platform::map_registers(fd, page + 0x100, 0x100);
    ASSERT_NE(regs, nullptr) << strerror(errno);
    regs->write(0, 0xFEEDBEEF);
    EXPECT_EQ(word_in_file(static_cast<off_t>(page) + 0x100), 0xFEEDBEEFu);
    platform::unmap_registers(regs, 0x100);
}

TEST_F(ZynqBackend, MemoryAndIoctl)
{
    auto* p = static_cast<unsigned char*>(platform::map_memory(fd, 2 * page, page));
    ASSERT_NE(p, nullptr);
    p[5] = 0x42;
    EXPECT_EQ(platform::unmap_memory(p, page), 0);
    unsigned char c = 0;
    ASSERT_EQ(::pread(fd, &c, 1, static_cast<off_t>(2 * page) + 5), 1);
    EXPECT_EQ(c, 0x42);

    mtd_info_user info{};
    errno = 0;
    EXPECT_EQ(platform::ioctl_node(fd, MEMGETINFO, &info), -1) << "a plain file is no flash";
    EXPECT_EQ(errno, ENOTTY);

    // A zero length makes mmap fail, which map_memory turns into nullptr. The ENOENT below comes
    // from open_node, which runs last and overwrites errno.
    errno = 0;
    EXPECT_EQ(platform::map_memory(fd, 0, 0), nullptr);
    EXPECT_EQ(platform::open_node((dir / "/missing").c_str(), O_RDONLY), -1);
    EXPECT_EQ(errno, ENOENT);
}
