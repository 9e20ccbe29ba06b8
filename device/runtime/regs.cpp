// Mapping and identification of the FPGA register block.
#include "runtime/regs.hpp"

#include <cstdio>

#include <fcntl.h>
#include <unistd.h>

#include "platform/nodes.hpp"
#include "runtime/app.hpp"

namespace regs {

platform::Registers* registers = nullptr;
std::mutex regs_mutex;

void map()
{
    int fd = platform::open_node("/dev/mem", O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        qerror("RegMap : Unable to open /dev/mem");
        registers = nullptr;
        TidyUp();
    }
    // The window is one memory page long, starting at fpga_phys_addr.
    platform::Registers* window =
        platform::map_registers(fd, fpga_phys_addr, static_cast<std::size_t>(sysconf(_SC_PAGESIZE)));
    if (!window) {
        qerror("RegMap : Unable to map FPGA registers");
        platform::close_node(fd);
        registers = nullptr;
        TidyUp();
    }
    platform::close_node(fd);
    // The global is set only once the mapping has succeeded; both failure paths leave it null and
    // end in TidyUp.
    registers = window;
}

void version()
{
    std::uint32_t v = read(VERSION);
    // One byte for each field, highest first: 0x01020304 prints 001.002.003.004.
    std::printf("FPGA version      : %03d.%03d.%03d.%03d\r\n", int(v >> 24), int((v >> 16) & 0xFF),
                int((v >> 8) & 0xFF), int(v & 0xFF));
    std::uint32_t d = read(DATE);
    // The year is in the low 16 bits, the month in bits 16 to 23 and the day in the top byte.
    std::printf("FPGA date         : %04d-%02d-%02d\r\n", int(d & 0xFFFF), int((d >> 16) & 0xFF), int(d >> 24));
    std::uint32_t t = read(TIME);
    // For example, 0x000C2238 prints 12:34:56.
    std::printf("FPGA time         : %02d:%02d:%02d\r\n", int(t >> 16), int((t >> 8) & 0xFF), int(t & 0xFF));
}

} // namespace regs

std::uint32_t FPGAgetSerialNumber(int print)
{
    std::uint32_t serial;
    {
        std::lock_guard lock(regs::regs_mutex);
        // The serial number is the upper 24 bits: 0x00C0DE00 gives 0x00C0DE, printed as six
        // digits. The lock is released before printing.
        serial = regs::read(regs::SERIAL) >> 8;
    }
    if (print)
        std::printf("Serial number = %06X\r\n", unsigned(serial));
    return serial;
}
