/*
 * Exercises the platform interface against the emulated instrument: path resolution, register
 * windows, memory maps, ioctl answers, USB endpoints, FPGA loading, and process start and restart.
 * Most tests use a fixture that starts an instrument in a temporary directory and stops it
 * afterwards; tests that need other settings stop it, change files in that directory and start it
 * again. Since the backend's state belongs to the whole process, one instrument runs at a time,
 * and tests outside the fixture start and stop their own. Cases that end the process run in a
 * child, where the exit status and stderr are checked.
 */
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <mqueue.h>
#include <mtd/mtd-user.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "emulator/bitstream.hpp"
#include "emulator/physmem.hpp"
#include "emulator/state.hpp"
#include "platform/emulated/backend.hpp"
#include "platform/nodes.hpp"
#include "platform/system.hpp"
#include "testkit/temp_dir.hpp"

using tessiv::testkit::TempDir;
using tessiv::testkit::write_text;

namespace fs = std::filesystem;
using platform::close_node;
using platform::open_node;

class Backend : public testing::Test {
protected:
    void SetUp() override { start(); }
    void TearDown() override { platform::emulated::stop(); }

    // Writes the configuration before starting, because it takes effect at the start. An empty
    // conf writes nothing, so a restart without one keeps whatever emulator.conf the directory
    // already has.
    void start(std::string_view conf = {}, const std::string& address = "127.0.0.1")
    {
        if (!conf.empty())
            write_text(dir / "emulator.conf", conf);
        platform::emulated::start(dir.path().string(), address);
    }

    // A descriptor that is closed at the end of the test.
    int open(const char* node, int flags = O_RDWR | O_CLOEXEC)
    {
        int fd = open_node(node, flags);
        if (fd >= 0)
            fds.push_back(fd);
        return fd;
    }
    // Runs after TearDown, when the instrument is gone, so it closes with plain ::close. The
    // directory is a member and is destroyed after this body, once the descriptors are closed.
    ~Backend() override
    {
        for (int fd : fds)
            ::close(fd);
    }

    TempDir dir;
    std::vector<int> fds;
};

TEST_F(Backend, PathsAreRootedAtTheStateDirectory)
{
    EXPECT_EQ(platform::path("/sys/class/gpio/export"), (dir / "/sys/class/gpio/export").string());
    EXPECT_EQ(platform::path("/home/root/native_socket"), (dir / "/home/root/native_socket").string());
    // The .. cannot climb above the instrument's root, so the result stays inside the state
    // directory.
    EXPECT_EQ(platform::path("/../etc/passwd"), (dir / "/etc/passwd").string());
}

TEST_F(Backend, NothingResolvesBeforeStart)
{
    // Stopping leaves no instrument, the same state as before the first start. The fixture's
    // TearDown then stops a second time.
    platform::emulated::stop();
    EXPECT_EQ(platform::path("/dev/mem"), "");
    errno = 0;
    EXPECT_EQ(open_node("/dev/mem", O_RDWR), -1);
    EXPECT_EQ(errno, ENODEV);
}

// One row: map `length` bytes at `address`, read the register at `offset`, and compare the bits
// chosen by `mask` with `expect`.
struct Window {
    std::uint64_t address;
    std::size_t length;
    std::uint32_t offset;
    std::uint32_t expect;
    // Leaves out bits the row makes no claim about. 0xFFFFFF00 ignores the low byte, while ~0u
    // compares the whole word.
    std::uint32_t mask;
};

class RegisterWindows : public Backend, public testing::WithParamInterface<Window> {};

TEST_P(RegisterWindows, MapThroughDevMem)
{
    int fd = open("/dev/mem");
    ASSERT_GE(fd, 0) << strerror(errno);
    auto w = GetParam();
    platform::Registers* regs = platform::map_registers(fd, w.address, w.length);
    ASSERT_NE(regs, nullptr) << strerror(errno);
    EXPECT_EQ(regs->read(w.offset) & w.mask, w.expect);
    platform::unmap_registers(regs, w.length);
}

INSTANTIATE_TEST_SUITE_P(Table, RegisterWindows,
                         testing::Values(Window{0x40000000, 4096, 0x030, 0x000001u << 8, 0xFFFFFF00u}, // SERIAL
                                         Window{0xF8007000, 4096, 0x10C, 1u << 8, 1u << 8}, // XADC read FIFO empty
                                         Window{0xE0002000, 16 * 4096, 0x000, 0xE441FA05u, ~0u})); // USB ID

TEST_F(Backend, RegistersWriteThroughToTheModelAndSurviveClose)
{
    // Opened without the fixture's helper because the test closes this descriptor itself; the
    // helper would close the number a second time at the end.
    int fd = open_node("/dev/mem", O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    platform::Registers* regs = platform::map_registers(fd, 0x40000000, 4096);
    ASSERT_NE(regs, nullptr);
    EXPECT_EQ(close_node(fd), 0) << "the window outlives the descriptor";
    // The write to one register shows up in another on the very next read, so a model reacts
    // behind the window and it is not plain storage.
    regs->write(0x000, 0x1A);
    EXPECT_EQ(regs->read(0x02C) & 0x3F0000, 0x3F0000u) << "power good";
    // Goes out as two 32-bit writes, 0x23456789 to 0x20C and then 0x1 to 0x210, and is put
    // together again in the same order.
    regs->write64(0x20C, 0x123456789ull);
    EXPECT_EQ(regs->read64(0x20C), 0x123456789ull);

    // A second mapping reaches the same hardware.
    int again = open("/dev/mem");
    platform::Registers* other = platform::map_registers(again, 0x40000000, 4096);
    ASSERT_NE(other, nullptr);
    // The value was written through the first window, so it is kept in the model and not in the
    // window object.
    EXPECT_EQ(other->read(0x000), 0x1Au);
    platform::unmap_registers(other, 4096);
    platform::unmap_registers(regs, 4096);
}

TEST_F(Backend, UnknownAddressesAndBadDescriptors)
{
    int fd = open("/dev/mem");
    // Cleared before each call whose error is checked, so that a value left by an earlier failure
    // cannot pass the test.
    errno = 0;
    EXPECT_EQ(platform::map_registers(fd, 0x50000000, 4096), nullptr);
    EXPECT_EQ(errno, ENXIO);
    errno = 0;
    EXPECT_EQ(platform::map_registers(fd, 0x40000000, 0x20000), nullptr) << "longer than the block";
    EXPECT_EQ(errno, ENXIO);
    errno = 0;
    // The block exists, but the offset is 4 bytes into a page. Alignment is checked before the
    // address, hence EINVAL and not ENXIO.
    EXPECT_EQ(platform::map_registers(fd, 0x40000004, 4), nullptr) << "not page aligned";
    EXPECT_EQ(errno, EINVAL);
    errno = 0;
    // No open_node call returned this number, so the backend has no node for it.
    EXPECT_EQ(platform::map_registers(12345, 0x40000000, 4096), nullptr);
    EXPECT_EQ(errno, EBADF);
    int uio = open("/dev/uio0");
    EXPECT_EQ(platform::map_registers(uio, 0x40000000, 4096), nullptr) << "registers live behind /dev/mem";
}

TEST_F(Backend, OutOfWindowRegisterAccessFaults)
{
    // This style runs the test binary again for the child instead of only forking, which would
    // carry over locks held by threads that do not exist in the child.
    GTEST_FLAG_SET(death_test_style, "threadsafe"); // model threads may exist
    int fd = open("/dev/mem");
    platform::Registers* regs = platform::map_registers(fd, 0x40000000, 4096);
    ASSERT_NE(regs, nullptr);
    // The first offset after the window. The write below is inside the length but not on a
    // multiple of 4.
    EXPECT_DEATH(regs->read(4096), "outside a window");
    EXPECT_DEATH(regs->write(2, 0), "outside a window");
    // The accesses died in child processes, so the window here is still intact.
    platform::unmap_registers(regs, 4096);
}

// One row: a mapping request and the bus address where it must land. For /dev/mem the offset
// equals that address; for the other nodes it counts from the start of their region.
struct Memory {
    const char* node;
    std::uint64_t offset;
    std::size_t length;
    std::uint64_t bus;
};

class MemoryMaps : public Backend, public testing::WithParamInterface<Memory> {};

TEST_P(MemoryMaps, LandInTheOnePhysicalMemory)
{
    auto m = GetParam();
    int fd = open(m.node);
    ASSERT_GE(fd, 0);
    void* p = platform::map_memory(fd, m.offset, m.length);
    ASSERT_NE(p, nullptr) << strerror(errno);
    // Equal pointers, not just equal contents: the map must be the memory that bus masters use and
    // not a copy of it.
    EXPECT_EQ(p, emu::bus_to_virt(m.bus, m.length));
    // What the program writes there, a bus master reads at the bus address.
    static_cast<unsigned char*>(p)[m.length - 1] = 0x77;
    // The last byte is used because it shows that the mapping is backed over its full length.
    EXPECT_EQ(static_cast<unsigned char*>(emu::bus_to_virt(m.bus + m.length - 1, 1))[0], 0x77);
    EXPECT_EQ(platform::unmap_memory(p, m.length), 0);
}

// The first two rows adjoin: 0x38000000 + 0x4000000 = 0x3C000000. The /dev/uio0 row is 0x8000000
// bytes long and ends where the first row begins. The last row maps just a part of the DMA region.
INSTANTIATE_TEST_SUITE_P(Table, MemoryMaps,
                         testing::Values(Memory{"/dev/mem", 0x38000000, 0x4000000, 0x38000000},
                                         Memory{"/dev/mem", 0x3C000000, 0x4000000, 0x3C000000},
                                         Memory{"/dev/uio0", 0, 128u << 20, 0x30000000},
                                         Memory{"/dev/dma", 0, 0x8000000, 0x20000000},
                                         Memory{"/dev/dma", 0, 1u << 20, 0x20000000}));

TEST_F(Backend, MemoryOutsideTheRegionsIsRefused)
{
    int mem = open("/dev/mem"), dma = open("/dev/dma"), uio = open("/dev/uio0");
    errno = 0;
    EXPECT_EQ(platform::map_memory(mem, 0x50000000, 4096), nullptr);
    EXPECT_EQ(errno, ENXIO);
    // One byte more than the region's 0x8000000. The next line does the same for /dev/uio0.
    EXPECT_EQ(platform::map_memory(dma, 0, 0x8000001), nullptr);
    EXPECT_EQ(platform::map_memory(uio, 0, (128u << 20) + 1), nullptr);
    // This range lies inside the region, but /dev/uio0 can be mapped from its start only.
    EXPECT_EQ(platform::map_memory(uio, 4096, 4096), nullptr);
    // A length of 0 is refused even at a valid address.
    EXPECT_EQ(platform::map_memory(mem, 0x38000000, 0), nullptr);
}

// A node the backend has no special case for goes to the real mmap, and its address to the real
// munmap, since it is not in emulated memory.
TEST_F(Backend, PlainFilesMapAsFiles)
{
    write_text(dir / "/tmp/blob", std::string(8192, 'x'));
    int fd = open("/tmp/blob");
    ASSERT_GE(fd, 0);
    // Maps the second page of the file, so the offset has to reach mmap.
    auto* p = static_cast<char*>(platform::map_memory(fd, 4096, 4096));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p[0], 'x');
    EXPECT_EQ(platform::unmap_memory(p, 4096), 0);
}

// A flash partition and the size in bytes that MEMGETINFO must report for its file.
struct Partition {
    const char* node;
    std::uint32_t size;
};

class FlashInfo : public Backend, public testing::WithParamInterface<Partition> {};

TEST_P(FlashInfo, MemGetInfoFromTheFileSize)
{
    int fd = open(GetParam().node, O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    mtd_info_user info{};
    ASSERT_EQ(platform::ioctl_node(fd, MEMGETINFO, &info), 0) << strerror(errno);
    // The exact file length, not rounded to erase blocks: 216320 is no multiple of 65536, and the
    // 256-byte partitions are smaller than one block.
    EXPECT_EQ(info.size, GetParam().size);
    EXPECT_EQ(info.erasesize, 65536u);
}

INSTANTIATE_TEST_SUITE_P(Table, FlashInfo,
                         testing::Values(Partition{"/dev/mtd1", 65536}, Partition{"/dev/mtd3", 216320},
                                         Partition{"/dev/mtd5", 256}, Partition{"/dev/mtd6", 256},
                                         Partition{"/dev/mtd0", 65536}));

TEST_F(Backend, MemGetInfoFollowsAResizedPartition)
{
    platform::emulated::stop();
    // The file is replaced while no instrument runs. The start that follows must keep it, as only
    // missing state is created.
    write_text(dir / "/dev/mtd1", std::string(128, '\0'));
    start();
    int fd = open("/dev/mtd1", O_RDONLY);
    mtd_info_user info{};
    ASSERT_EQ(platform::ioctl_node(fd, MEMGETINFO, &info), 0);
    EXPECT_EQ(info.size, 128u);
}

TEST_F(Backend, DmaBusAddressAndOtherRequests)
{
    int dma = open("/dev/dma");
    std::uint32_t bus = 0;
    // The request number is written out because the backend's constant for it is private to its
    // source file. The answer fills exactly 32 bits.
    ASSERT_EQ(platform::ioctl_node(dma, 0x8004F000, &bus), 0);
    EXPECT_EQ(bus, 0x20000000u);

    mtd_info_user info{};
    errno = 0;
    // Nodes answer their own requests and no others. A flash request on the DMA node, the DMA
    // request on a partition and a flash request on a plain file all end in ENOTTY.
    EXPECT_EQ(platform::ioctl_node(dma, MEMGETINFO, &info), -1);
    EXPECT_EQ(errno, ENOTTY);
    int mtd = open("/dev/mtd1", O_RDONLY);
    errno = 0;
    EXPECT_EQ(platform::ioctl_node(mtd, 0x8004F000, &bus), -1);
    EXPECT_EQ(errno, ENOTTY);
    int gpio = open("/sys/class/gpio/export", O_WRONLY);
    EXPECT_EQ(platform::ioctl_node(gpio, MEMGETINFO, &info), -1);
    EXPECT_EQ(errno, ENOTTY);
    errno = 0;
    // An unknown descriptor is noticed before the request is considered, so the error is EBADF and
    // not ENOTTY.
    EXPECT_EQ(platform::ioctl_node(9999, MEMGETINFO, &info), -1);
    EXPECT_EQ(errno, EBADF);
}

// Plays the USB host: listens on an endpoint's socket in the state directory.
class UsbHost {
public:
    // Binds and listens at once. A constructor cannot use ASSERT, so the outcome is kept for the
    // test to check through ok().
    explicit UsbHost(const fs::path& socket_path)
    {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        fs::create_directories(socket_path.parent_path());
        std::string p = socket_path.string();
        // Long roots: bind through the directory like the backend connects.
        int dir = -1;
        if (p.size() >= sizeof a.sun_path) {
            dir = ::open(socket_path.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
            // A name such as /proc/self/fd/5/fennick_usb_ctrl fits into sun_path for a root of any
            // length. The directory descriptor is needed until bind has run.
            p = "/proc/self/fd/" + std::to_string(dir) + "/" + socket_path.filename().string();
        }
        std::memcpy(a.sun_path, p.c_str(), p.size() + 1);
        // With a backlog a client's connect succeeds before accept is called, which lets one
        // thread play both sides in turn.
        ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 4) == 0;
        if (dir >= 0)
            ::close(dir);
    }
    ~UsbHost()
    {
        if (peer_ >= 0)
            ::close(peer_);
        ::close(fd_);
    }
    bool ok() const { return ok_; }
    // Waits for a client if none has connected. The host keeps one peer and closes it in its
    // destructor, so the caller must not close it.
    int accept()
    {
        peer_ = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        return peer_;
    }

private:
    int fd_ = -1, peer_ = -1;
    bool ok_ = false;
};

class UsbEndpoints : public Backend, public testing::WithParamInterface<const char*> {};

TEST_P(UsbEndpoints, FailWithoutAHostAndCarryBytesWithOne)
{
    std::string node = std::string("/dev/") + GetParam();
    errno = 0;
    // Nobody listens yet. A missing socket file gives ENOENT, and a file without a listener gives
    // ECONNREFUSED; either is accepted.
    EXPECT_EQ(open_node(node.c_str(), O_RDWR | O_CLOEXEC), -1);
    EXPECT_TRUE(errno == ENOENT || errno == ECONNREFUSED) << strerror(errno);

    // The host appears while the instrument is running, and the next open finds it without a
    // restart.
    UsbHost host(dir / node);
    ASSERT_TRUE(host.ok()) << strerror(errno);
    int fd = open(node.c_str());
    ASSERT_GE(fd, 0) << strerror(errno);
    int peer = host.accept();
    ASSERT_GE(peer, 0);
    ASSERT_EQ(::write(fd, "ping", 4), 4);
    // Zeroed, so that the four bytes read next form a terminated string.
    char buffer[8] = {};
    ASSERT_EQ(::read(peer, buffer, sizeof buffer), 4);
    EXPECT_STREQ(buffer, "ping");
    ASSERT_EQ(::write(peer, "pong!", 5), 5);
    ASSERT_EQ(::read(fd, buffer, sizeof buffer), 5);
    // The length is given because the buffer is compared by count here and not up to a terminator.
    EXPECT_EQ(std::string(buffer, 5), "pong!");
    // The flag passed to open_node must end up on the socket, although no open call was made for
    // it.
    EXPECT_EQ(fcntl(fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
}

INSTANTIATE_TEST_SUITE_P(Table, UsbEndpoints, testing::Values("fennick_usb_ctrl", "fennick_usb_data"));

TEST(BackendLongRoot, EndpointSocketBeyondSunPathLength)
{
    TempDir base;
    // A directory name of 120 characters alone exceeds sun_path, so both sides must go through the
    // directory's descriptor.
    fs::path root = base.path() / std::string(120, 'r');
    platform::emulated::start(root.string());
    // No leading slash: joining an absolute path to a filesystem::path would replace the root.
    UsbHost host(root / "dev/fennick_usb_ctrl");
    ASSERT_TRUE(host.ok());
    int fd = open_node("/dev/fennick_usb_ctrl", O_RDWR | O_CLOEXEC | O_NONBLOCK);
    EXPECT_GE(fd, 0) << strerror(errno);
    // The flag is added after connecting, so this shows that it is not lost on the way.
    EXPECT_TRUE(fcntl(fd, F_GETFL) & O_NONBLOCK);
    if (fd >= 0)
        close_node(fd);
    platform::emulated::stop();
}

// Adds what the FPGA tests share: loading the default image through the port, waiting for
// prog_done, and reading single registers from two blocks.
class XdevcfgTest : public Backend {
protected:
    std::string prog_done() { return emu::read_file(dir / "/sys/class/xdevcfg/xdevcfg/device/prog_done"); }

    // What LoadFPGA does: the bitstream file into the port.
    int load_default_bitstream()
    {
        std::string image = emu::read_file(dir / "/home/app/Tessiv30.bit.bin");
        // Bypasses the fixture's helper because the port has to be closed with close_node, which
        // waits for the load; the helper's plain close would not.
        int fd = open_node("/dev/xdevcfg", O_WRONLY | O_CLOEXEC);
        if (fd < 0)
            return -1;
        ssize_t n = ::write(fd, image.data(), image.size());
        close_node(fd);
        // The port has to take the image in a single write; a short write counts as a failure,
        // reported after the port is closed.
        return n == static_cast<ssize_t>(image.size()) ? 0 : -1;
    }

    // Polls prog_done as the program does, with a generous deadline.
    bool wait_done(std::chrono::milliseconds limit)
    {
        int fd = ::open(platform::path("/sys/class/xdevcfg/xdevcfg/device/prog_done").c_str(), O_RDONLY);
        auto deadline = std::chrono::steady_clock::now() + limit;
        bool done = false;
        while (!done && std::chrono::steady_clock::now() < deadline) {
            char c = 0;
            // Reads from position 0 every time, so one descriptor sees each new value. If the open
            // failed, pread fails too and the result is false at the deadline.
            done = ::pread(fd, &c, 1, 0) == 1 && c == '1';
            if (!done)
                std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
        ::close(fd);
        return done;
    }

    // Maps a new window per call, so a caller may stop and start the instrument between two reads
    // without holding a stale window.
    std::uint32_t fpga(std::uint32_t offset)
    {
        int fd = open("/dev/mem");
        platform::Registers* regs = platform::map_registers(fd, 0x40000000, 4096);
        std::uint32_t v = regs->read(offset);
        platform::unmap_registers(regs, 4096);
        return v;
    }
    std::uint32_t mctrl()
    {
        int fd = open("/dev/mem");
        platform::Registers* regs = platform::map_registers(fd, 0xF8007000, 4096);
        std::uint32_t v = regs->read(0x080);
        platform::unmap_registers(regs, 4096);
        return v;
    }
};

TEST_F(XdevcfgTest, LoadSetsProgDoneVersionAndMctrl)
{
    // Version register and status bit are clear before the load, so the values below must come
    // from it.
    EXPECT_EQ(fpga(0x100), 0u);
    EXPECT_EQ(mctrl() & 0x100, 0u);
    ASSERT_EQ(load_default_bitstream(), 0);
    ASSERT_TRUE(wait_done(std::chrono::seconds(10)));
    // The expected words are parsed from the same image that was loaded, so another default image
    // needs no change here.
    emu::BitstreamInfo design = *emu::parse_bitstream(emu::read_file(dir / "/home/app/Tessiv30.bit.bin"));
    EXPECT_EQ(fpga(0x100), design.version_word());
    EXPECT_EQ(fpga(0x108), design.date_word());
    EXPECT_EQ(fpga(0x10C), design.time_word());
    EXPECT_EQ(mctrl() & 0x100, 0x100u);
}

// Closing the port returns once the FPGA has taken the image, so the
// program's 1 s wait for prog_done never depends on when this PC runs the
// model's thread (a loaded two-core machine once took longer than that).
TEST_F(XdevcfgTest, CloseReturnsWithTheImageTaken)
{
    ASSERT_EQ(load_default_bitstream(), 0);
    // Read once with no wait_done in between: a wait would hide a close that returns too early.
    EXPECT_EQ(prog_done(), "1") << "configured by the time close returned";
    EXPECT_EQ(mctrl() & 0x100, 0x100u);
}

TEST_F(XdevcfgTest, ReadOnlyOpenIsRefused)
{
    errno = 0;
    // open_node refuses this access mode itself, before it asks the instrument for the port.
    EXPECT_EQ(open_node("/dev/xdevcfg", O_RDONLY), -1);
    EXPECT_EQ(errno, EINVAL);
}

TEST_F(XdevcfgTest, FailKnob)
{
    platform::emulated::stop();
    // The knob is read at the start, so the running instrument has to be stopped first. With it
    // the open already fails, and no image is sent.
    start("fpga_load = fail\n");
    errno = 0;
    EXPECT_EQ(open_node("/dev/xdevcfg", O_WRONLY), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(prog_done(), "0");
}

TEST_F(XdevcfgTest, TimeoutKnob)
{
    platform::emulated::stop();
    start("fpga_load = timeout\n");
    // Unlike the fail knob, the port takes the whole image without an error; the missing prog_done
    // is the only sign of trouble.
    ASSERT_EQ(load_default_bitstream(), 0);
    // The program gives up after 1 s; give it twice that.
    EXPECT_FALSE(wait_done(std::chrono::seconds(2)));
    EXPECT_EQ(mctrl() & 0x100, 0u);
}

TEST_F(XdevcfgTest, RestartedInstrumentIsUnconfiguredAgain)
{
    ASSERT_EQ(load_default_bitstream(), 0);
    ASSERT_TRUE(wait_done(std::chrono::seconds(10)));
    platform::emulated::stop();
    start();
    // The state directory is the same, yet prog_done is back to 0: a configuration does not last
    // through a restart.
    EXPECT_EQ(prog_done(), "0");
    EXPECT_EQ(fpga(0x100), 0u);
}

TEST(ErrorQueueName, UniquePerRootAndAValidQueueName)
{
    TempDir a, b;
    std::string name_a = emu::error_queue_name(a.path());
    std::string name_b = emu::error_queue_name(b.path());
    // The queue namespace is shared by the whole PC, so two state directories must not get the
    // same name.
    EXPECT_NE(name_a, name_b);
    EXPECT_THAT(name_a, testing::MatchesRegex("/Errors\\.[0-9a-f]+"));
    EXPECT_LE(name_a.size(), 32u) << "short";
    // The same directory by another spelling is the same instrument.
    EXPECT_EQ(emu::error_queue_name(a.path().string() + "/."), name_a);

    platform::emulated::start(a.path().string());
    EXPECT_EQ(platform::error_queue_name(), name_a);
    mq_attr attr{};
    attr.mq_maxmsg = 8;
    attr.mq_msgsize = 64;
    // Creating a queue shows that the system accepts the name. O_EXCL makes the call fail if one
    // already exists.
    mqd_t q = mq_open(platform::error_queue_name(), O_RDWR | O_CREAT | O_EXCL, 0600, &attr);
    ASSERT_NE(q, (mqd_t)-1) << strerror(errno);
    mq_close(q);
    // Closing alone leaves the name in the system after the test has ended.
    mq_unlink(platform::error_queue_name());
    platform::emulated::stop();
}

TEST(BackendSystem, ListenAddressAndRealtime)
{
    TempDir dir;
    platform::emulated::start(dir.path().string(), "127.0.0.2");
    EXPECT_EQ(platform::data_listen_address(), 0x7F000002u);
    EXPECT_FALSE(platform::realtime_required());
    platform::emulated::stop();
    std::uint32_t ip = 0;
    // Three refusals: too few numbers, a host name, and a number above 255.
    EXPECT_FALSE(platform::emulated::parse_ipv4("127.0.0", &ip));
    EXPECT_FALSE(platform::emulated::parse_ipv4("localhost", &ip));
    EXPECT_FALSE(platform::emulated::parse_ipv4("127.0.0.256", &ip));
    // The same parsing error reaches callers of start as an exception.
    EXPECT_THROW(platform::emulated::start(dir.path().string(), "127.0.0.x"), std::runtime_error);
}

TEST(BackendSystemDeathTest, RestartEndsWithTheRestartStatus)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(platform::restart(), testing::ExitedWithCode(platform::kRestartExitStatus), "");
}

// platform::init reads the environment; each case runs in a child process.
struct InitCase {
    // Used as the suffix of the test name, where letters, digits and underscores are allowed.
    const char* name;
    const char* root;    // nullptr: unset; "" : the temp dir
    const char* address; // nullptr: unset
    const char* conf;    // nullptr: none
    // A pattern that must match what the child prints on stderr.
    const char* message;
};

class InitDeathTest : public testing::TestWithParam<InitCase> {};

TEST_P(InitDeathTest, BadEnvironmentEndsWithStatus2)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto c = GetParam();
    TempDir dir;
    if (c.conf)
        write_text(dir / "emulator.conf", c.conf);
    // An empty string stands for the temporary directory and other text for itself. With a null
    // pointer the result is unused, as the child then unsets the variable.
    std::string root = c.root && !*c.root ? dir.path().string() : c.root ? c.root : "";
    // The environment is changed in the child, so cases cannot affect one another. Exit status 0
    // is reached only if init accepts the bad setting, and that fails the test.
    EXPECT_EXIT(
        {
            if (c.root)
                ::setenv("TESSIV_ROOT", root.c_str(), 1);
            else
                ::unsetenv("TESSIV_ROOT");
            if (c.address)
                ::setenv("TESSIV_ADDRESS", c.address, 1);
            else
                ::unsetenv("TESSIV_ADDRESS");
            platform::init();
            std::exit(0);
        },
        testing::ExitedWithCode(2), c.message);
}

INSTANTIATE_TEST_SUITE_P(
    Table, InitDeathTest,
    testing::Values(InitCase{"unset", nullptr, nullptr, nullptr, "TESSIV_ROOT is not set"},
                    InitCase{"unknownKey", "", nullptr, "warp = 9\n", "unknown key \"warp\""},
                    InitCase{"badValue", "", nullptr, "supplies = so-so\n", "bad value \"so-so\" for key \"supplies\""},
                    InitCase{"badAddress", "", "127.0.0.300", nullptr, "TESSIV_ADDRESS \"127.0.0.300\""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(InitTest, GoodEnvironmentStartsTheInstrument)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    TempDir dir;
    // The instrument lives in the child, so the checks must run there too; their result comes back
    // as exit status 0 or 1.
    EXPECT_EXIT(
        {
            ::setenv("TESSIV_ROOT", dir.path().c_str(), 1);
            ::setenv("TESSIV_ADDRESS", "127.0.0.3", 1);
            platform::init();
            bool ok = platform::data_listen_address() == 0x7F000003u && fs::exists(dir / "/dev/mtd1") &&
                      std::string(platform::error_queue_name()).starts_with("/Errors.");
            std::exit(ok ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}
