// The device-configuration block and the on-chip XADC sensors behind it.
#include <cmath>
#include <cstdio>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

#include "platform/nodes.hpp"
#include "runtime/app.hpp"
#include "runtime/monitors.hpp"

platform::Registers* DevCfgBase = nullptr;
std::mutex xadc_mutex;

namespace {

constexpr std::uint32_t kReadFifoEmpty = 1u << 8;
constexpr std::uint32_t kCommandFifoFull = 1u << 11;
constexpr int kPolls = 10000;

// XADC register of each record entry: Nom, Min, Max per sensor.
constexpr std::uint8_t kAddresses[21] = {
    0x00, 0x24, 0x20, // Temp
    0x02, 0x26, 0x22, // VccAux
    0x06, 0x27, 0x23, // VccBram
    0x01, 0x25, 0x21, // VccInt
    0x0F, 0x2E, 0x2A, // VccOddr
    0x0E, 0x2D, 0x29, // VccPaux
    0x0D, 0x2C, 0x28, // VccPint
};
constexpr const char* kSensors[7] = {"Temp", "VccAux", "VccBram", "VccInt", "VccOddr", "VccPaux", "VccPint"};
constexpr const char* kStatistics[3] = {"Nom", "Min", "Max"};

void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Polls the status register while `busy` bits are set; false if they stay set.
bool wait_while(std::uint32_t busy)
{
    for (int i = 0; i < kPolls; ++i)
        if (!(DevCfgBase->read(devcfg::XADC_MSTS) & busy))
            return true;
    return false;
}

// One pipelined step: queue `command`, take the word that comes out.
bool exchange(std::uint32_t command, std::uint32_t* word)
{
    if (!wait_while(kCommandFifoFull))
        return false;
    DevCfgBase->write(devcfg::XADC_WR, command);
    if (!wait_while(kReadFifoEmpty))
        return false;
    *word = DevCfgBase->read(devcfg::XADC_RD);
    return true;
}

std::uint16_t sample(std::uint32_t word) { return static_cast<std::uint16_t>((word >> 4) & 0xFFF); }

} // namespace

int xADC_temperature(unsigned raw) { return static_cast<int>(std::floor(raw * 503.975 / 4096 - 273.15)); }

int xADC_supply(unsigned raw) { return static_cast<int>(std::trunc(raw * 3000.0 / 4096)); }

int xADC_die_temperature(const xadc_record& record) { return static_cast<std::int16_t>(record.value[0]); }

void DevCfgMap()
{
    int fd = platform::open_node("/dev/mem", O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        qerror("DevCfgMap : Unable to open /dev/mem");
        TidyUp();
    }
    platform::Registers* window =
        platform::map_registers(fd, devcfg::phys_addr, static_cast<std::size_t>(sysconf(_SC_PAGESIZE)));
    if (!window) {
        qerror("DevCfgMap : Unable to map DevCfg registers");
        platform::close_node(fd);
        TidyUp();
    }
    platform::close_node(fd);
    DevCfgBase = window;
    DevCfgBase->write(devcfg::XADC_MASK, 0xFFFFFFFF);
    DevCfgBase->write(devcfg::XADC_CFG, 0x80013114);
}

int CheckFPGA()
{
    int running = (DevCfgBase->read(devcfg::MCTRL) >> 8) & 1;
    std::puts(running ? "FPGA is running\r" : "FPGA is not running\r");
    return running;
}

void xADC_reset_comms()
{
    std::uint32_t mctl = DevCfgBase->read(devcfg::XADC_MCTL);
    DevCfgBase->write(devcfg::XADC_MCTL, mctl | 0x10);
    sleep_ms(10);
    DevCfgBase->write(devcfg::XADC_MCTL, DevCfgBase->read(devcfg::XADC_MCTL) & ~0x11u);
    sleep_ms(10);
    while (wait_while(kReadFifoEmpty))
        (void)DevCfgBase->read(devcfg::XADC_RD);
}

int xADC_stats(xadc_record* record, int print)
{
    std::unique_lock lock(xadc_mutex, std::defer_lock);
    try {
        lock.lock();
    } catch (const std::system_error&) {
        qerror("xADC_stats : unable to lock xadc_mutex");
        InternalError(100, 0);
        return 0;
    }
    auto unlock = [&](int location) {
        try {
            lock.unlock();
        } catch (const std::system_error&) {
            qerror("xADC_stats : unable to unlock xadc_mutex");
            InternalError(100, location);
        }
    };

    // Each command's result comes out with the next command; a final no-op
    // flushes the last one.
    for (int i = 0; i <= 21; ++i) {
        std::uint32_t command = i < 21 ? (std::uint32_t(kAddresses[i]) << 16) | 0x04000000 : 0;
        std::uint32_t word = 0;
        if (!exchange(command, &word)) {
            std::puts("xADC : comms broken\r");
            xADC_reset_comms();
            unlock(2);
            return 0;
        }
        if (i > 0)
            record->value[i - 1] = sample(word);
    }
    unlock(1);

    for (int i = 0; i < 21; ++i) {
        bool temperature = i < 3;
        int value = temperature ? xADC_temperature(record->value[i]) : xADC_supply(record->value[i]);
        record->value[i] = static_cast<std::uint16_t>(value);
        if (print)
            std::printf("%s : %s : %d\r\n", kSensors[i / 3], kStatistics[i % 3],
                        temperature ? int(static_cast<std::int16_t>(record->value[i])) : value);
    }
    return 1;
}
