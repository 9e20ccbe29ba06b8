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

// Gives access to the device-configuration registers and reads the XADC sensors through them.
// DevCfgMap must set DevCfgBase first, since the other register functions use it unchecked.
// xADC_stats sends one command per sensor value through exchange(), collects the raw results under
// xadc_mutex, then converts them in place and optionally prints them. If a poll runs out, it
// resets the interface and returns 0.
platform::Registers* DevCfgBase = nullptr;
// Held for a whole sweep: results arrive one command late, so interleaved callers would receive
// each other's readings. xADC_reset_comms does not lock it, because xADC_stats calls it with the
// mutex already held.
std::mutex xadc_mutex;

namespace {

// A bound on register reads, not on time; there is no sleep between polls.
constexpr int kPolls = 10000;

// The record's sensors in order; each gives Nom, Min, Max.
constexpr xadc::sensor kRecordSensors[7] = {xadc::kTemperature, xadc::kVccAux,  xadc::kVccBram, xadc::kVccInt,
                                            xadc::kVccOddr,     xadc::kVccPaux, xadc::kVccPint};

// XADC register of record entry `i`.
constexpr std::uint32_t record_register(int i)
{
    // Entry 7 is sensor 7 / 3 = 2 (VccBram), statistic 7 % 3 = 1 (its minimum). kSensors and
    // kStatistics are indexed the same way, so their order must match.
    const xadc::sensor& s = kRecordSensors[i / 3];
    return i % 3 == 0 ? s.current : i % 3 == 1 ? s.min : s.max;
}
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
    if (!wait_while(xadc::kMstsCommandFull))
        return false;
    DevCfgBase->write(devcfg::XADC_WR, command);
    if (!wait_while(xadc::kMstsReadEmpty))
        return false;
    *word = DevCfgBase->read(devcfg::XADC_RD);
    return true;
}

} // namespace

int xADC_temperature(unsigned raw)
{
    // floor rounds towards colder: -27.07 becomes -28, where truncation would give -27.
    return static_cast<int>(std::floor(raw * xadc::kTemperatureScale / 4096 - xadc::kTemperatureOffset));
}

int xADC_supply(unsigned raw) { return static_cast<int>(std::trunc(raw * xadc::kSupplyScale / 4096)); }

// Entry 0 holds degrees only after xADC_stats has returned 1; after a failed sweep it may still be
// a raw reading.
int xADC_die_temperature(const xadc_record& record) { return static_cast<std::int16_t>(record.value[0]); }

void DevCfgMap()
{
    int fd = platform::open_node("/dev/mem", O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        qerror("DevCfgMap : Unable to open /dev/mem");
        TidyUp();
    }
    platform::Registers* window =
        platform::map_registers(fd, devcfg::kPhysAddress, static_cast<std::size_t>(sysconf(_SC_PAGESIZE)));
    if (!window) {
        qerror("DevCfgMap : Unable to map DevCfg registers");
        platform::close_node(fd);
        TidyUp();
    }
    // The mapping stays valid after the descriptor is closed.
    platform::close_node(fd);
    DevCfgBase = window;
    DevCfgBase->write(devcfg::XADC_MASK, 0xFFFFFFFF);
    DevCfgBase->write(devcfg::XADC_CFG, 0x80013114);
}

int CheckFPGA()
{
    int running = (DevCfgBase->read(devcfg::MCTRL) & devcfg::kMctrlConfigured) ? 1 : 0;
    std::puts(running ? "FPGA is running\r" : "FPGA is not running\r");
    return running;
}

void xADC_reset_comms()
{
    std::uint32_t mctl = DevCfgBase->read(devcfg::XADC_MCTL);
    DevCfgBase->write(devcfg::XADC_MCTL, mctl | xadc::kMctlReset);
    sleep_ms(10);
    // Read again so that only the reset bits are cleared and the rest of the register is kept.
    DevCfgBase->write(devcfg::XADC_MCTL, DevCfgBase->read(devcfg::XADC_MCTL) & ~xadc::kMctlResetBits);
    sleep_ms(10);
    // wait_while returns true once a word is waiting, so this discards words until the FIFO has
    // stayed empty for a full round of polls.
    while (wait_while(xadc::kMstsReadEmpty))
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
        std::uint32_t command = i < 21 ? xadc::read_command(record_register(i)) : 0;
        std::uint32_t word = 0;
        if (!exchange(command, &word)) {
            std::puts("xADC : comms broken\r");
            xADC_reset_comms();
            unlock(2);
            return 0;
        }
        // The word that comes out with command 0 belongs to no sensor of this sweep and is
        // dropped; command i delivers entry i - 1.
        if (i > 0)
            record->value[i - 1] = xadc::reading(word);
    }
    // The conversion below touches only the caller's record, so the mutex is not needed for it.
    unlock(1);

    for (int i = 0; i < 21; ++i) {
        bool temperature = i < 3;
        int value = temperature ? xADC_temperature(record->value[i]) : xADC_supply(record->value[i]);
        // Overwrites the raw reading. A negative temperature is stored as its 16-bit two's
        // complement, which is why printing casts it back.
        record->value[i] = static_cast<std::uint16_t>(value);
        if (print)
            std::printf("%s : %s : %d\r\n", kSensors[i / 3], kStatistics[i % 3],
                        temperature ? int(static_cast<std::int16_t>(record->value[i])) : value);
    }
    return 1;
}
