// Reserved memory, the status LED and the USB controller's connection state.
#include "runtime/monitors.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

#include "platform/nodes.hpp"
#include "runtime/app.hpp"
#include "runtime/regs.hpp"

std::atomic<bool> usb_is_setup{false};

namespace {
// 128 MiB are mapped, but only the first 512 KiB (524288 bytes) are filled; the fill must never
// exceed the mapping.
constexpr std::size_t kReservedSize = 128u << 20;
constexpr std::size_t kReservedFill = 512u << 10;
} // namespace

void MapResv()
{
    int fd = platform::open_node("/dev/uio0", O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        qerror("MapResv : Unable to open /dev/uio0");
        // TidyUp does not return, so the code below can rely on a valid descriptor, and later on a
        // valid region.
        TidyUp();
    }
    void* region = platform::map_memory(fd, 0, kReservedSize);
    if (!region) {
        qerror("MapResv : Unable to map reserved memory");
        platform::close_node(fd);
        TidyUp();
    }
    // The mapping is used after its descriptor is closed, so a failing close is only reported.
    if (platform::close_node(fd) != 0)
        qerror("MapResv : Error closing file descriptor");
    std::memset(region, 0xFF, kReservedFill);
    std::puts("Reserved memory mapped into user memory\r");
}

void* LEDThread(void*)
{
    int fd = platform::open_node("/sys/class/gpio/gpio916/value", O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        qerror("LEDThread : Failed to open gpio916");
        InternalError(65, 0);
    } else {
        if (write(fd, "1", 1) != 1) {
            qerror("LEDThread : Failed to write to gpio916");
            // InternalError returns, so the CONTROL bit is still cleared after a GPIO failure.
            InternalError(65, 1);
        }
        platform::close_node(fd);
    }
    {
        // Held for the register update alone and released before the endless loop, which would
        // otherwise keep every other user of regs_mutex out.
        std::lock_guard lock(regs::regs_mutex);
        regs::clear_bits(regs::CONTROL, fpga::kControlLed);
    }
    for (;;)
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
}

void* USBconThread(void*)
{
    for (;;) {
        char state[16] = {};
        int fd = platform::open_node("/sys/class/udc/ci_hdrc.0/state", O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            qerror("USBconThread : Failed to open gadget/is_setup");
            InternalError(18, 0);
        } else {
            // At most 15 bytes are read into the zeroed buffer, so the text stays null-terminated.
            ssize_t n = read(fd, state, sizeof state - 1);
            if (n <= 0) {
                qerror("USBconThread : Failed to read from gadget/is_setup");
                InternalError(18, 1);
                state[0] = '\0';
            }
            platform::close_node(fd);
        }
        // Comparing only the prefix ignores a trailing newline. A failed open or read leaves an
        // empty state, which counts as disconnected.
        bool up = std::strncmp(state, "configured", 10) == 0 || std::strncmp(state, "suspended", 9) == 0;
        // exchange returns the previous value, so a message appears only on a change: going from
        // configured to suspended prints nothing.
        if (up && !usb_is_setup.exchange(true))
            std::puts("USB has been connected\r");
        else if (!up && usb_is_setup.exchange(false))
            std::puts("USB has been disconnected\r");
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}
