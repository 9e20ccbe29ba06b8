// Reads of the flash partitions /dev/mtd0 ... /dev/mtd9.
#include "runtime/flash.hpp"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <mtd/mtd-user.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "platform/nodes.hpp"
#include "runtime/app.hpp"

std::mutex flash_mutex;
std::uint8_t boot[65536];

namespace {

constexpr int kBootBlocks = 256;
constexpr std::size_t kBootBlockSize = 256;

// Reads exactly `size` bytes unless the device ends or fails first.
bool read_exact(int fd, void* buffer, std::size_t size)
{
    auto* p = static_cast<char*>(buffer);
    while (size > 0) {
        ssize_t n = read(fd, p, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

int read_open_partition(int fd, void* buffer, std::size_t size, std::uint64_t offset)
{
    std::uint64_t partition_size = 0;
    std::uint32_t erase_size = 0;
    if (!mtd_get_partition_data(fd, &partition_size, &erase_size)) {
        qerror("mtd_read_partition : Failed to get partition info");
        return 2;
    }
    if (size > partition_size || offset > partition_size - size) {
        std::puts("mtd_read_partition : Attempt to read more than partition size\r");
        return 3;
    }
    if (lseek(fd, static_cast<off_t>(offset), SEEK_SET) == static_cast<off_t>(-1)) {
        qerror("mtd_read_partition : Failed to seek");
        return 7;
    }
    if (!read_exact(fd, buffer, size)) {
        qerror("mtd_read_partition : Failed to read");
        return 8;
    }
    return 0;
}

} // namespace

int mtd_get_partition_data(int fd, std::uint64_t* size, std::uint32_t* erase_size)
{
    mtd_info_user info{};
    if (platform::ioctl_node(fd, MEMGETINFO, &info) < 0) {
        qerror("mtd_get_partition_data : Failed to query partition");
        InternalError(4, 0);
        return 0;
    }
    *size = info.size;
    *erase_size = info.erasesize;
    return 1;
}

int mtd_read_partition(int partition, void* buffer, std::size_t size, std::uint64_t offset)
{
    char name[32];
    if (std::snprintf(name, sizeof name, "/dev/mtd%d", partition) != 9) {
        qerror("mtd_read_partition : Error generating device name");
        InternalError(9, 0);
        return 1;
    }
    std::unique_lock lock(flash_mutex, std::defer_lock);
    try {
        // DoReset and DoPwrDn take the lock for good once the program is
        // ending (AppExit). A read that finds it so gives up: had the main
        // thread waited for ever at its start-up read of the temperature
        // limit (a reset that comes right after the announcement), the
        // program would never shut down and restart the instrument.
        while (!lock.try_lock()) {
            if (AppExit)
                return 1;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    } catch (const std::system_error&) {
        qerror("mtd_read_partition : unable to lock flash_mutex");
        InternalError(9, 1);
        return 1;
    }
    int code;
    int fd = platform::open_node(name, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        qerror("mtd_read_partition : Failed to open partition");
        code = 1;
    } else {
        code = read_open_partition(fd, buffer, size, offset);
        platform::close_node(fd);
    }
    try {
        lock.unlock();
    } catch (const std::system_error&) {
        qerror("mtd_read_partition : unable to unlock flash_mutex");
        InternalError(9, 2);
    }
    return code;
}

int mtd_read_boot_block(int partition, void* destination, std::size_t length, int block)
{
    // A negative number is as non-existent as one past the end.
    if (block < 0 || block >= kBootBlocks) {
        std::printf("mtd_read_boot_block : non-existent boot block : %d\r\n", block);
        InternalError(10, 0);
        return 3;
    }
    if (length > kBootBlockSize) {
        std::printf("mtd_read_boot_block : length greater than boot block size : %d\r\n", int(length));
        InternalError(10, 1);
        return 3;
    }
    int code = mtd_read_partition(partition, boot, sizeof boot, 0);
    if (code == 0)
        std::memcpy(destination, boot + kBootBlockSize * std::size_t(block), length);
    return code;
}
