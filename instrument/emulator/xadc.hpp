#pragma once
// The processor's on-chip sensor interface (XADC) behind the DevCfg page: a
// command FIFO and a read FIFO, pipelined so that each command word written
// pushes into the read FIFO the result of the command before it.
//
// Sensors: die temperature (registers 0x00 current, 0x24 min, 0x20 max) from
// the live die_temperature knob, re-read at most every 100 ms; supplies at
// fixed voltages (VccInt 0x01, VccAux 0x02, VccBram 0x06, VccPint 0x0D,
// VccPaux 0x0E, VccOddr 0x0F, and their min/max registers). Results carry the
// 12-bit value in bits 4-15. xadc=dead: commands pile up in the command FIFO
// and the read FIFO never fills.
#include <cstdint>
#include <deque>
#include <mutex>

#include "common/hw/devcfg.hpp"

namespace emu {

class Instrument;

namespace xadc {
using namespace ::xadc; // the interface as hw/devcfg.hpp defines it

// Raw 16-bit register values (value in bits 4-15), rounded up so that the
// program's floor/trunc conversion gives back the whole degrees or mV.
std::uint16_t raw_temperature(double celsius);
std::uint16_t raw_supply(double millivolts);
} // namespace xadc

class Xadc {
public:
    explicit Xadc(Instrument& instrument);

    void write_command(std::uint32_t word);  // XADC_WR
    std::uint32_t read_result();             // XADC_RD; 0 when empty
    std::uint32_t status() const;            // XADC_MSTS
    void write_control(std::uint32_t value); // XADC_MCTL
    std::uint32_t control() const;

    // The sensor register `reg` as the XADC reports it now.
    std::uint16_t sensor(std::uint32_t reg);

private:
    std::uint16_t sensor_locked(std::uint32_t reg); // holds mutex_
    std::uint32_t execute(std::uint32_t word);      // holds mutex_

    Instrument& instrument_;
    mutable std::mutex mutex_;
    std::deque<std::uint32_t> commands_; // only a dead interface leaves words here
    std::deque<std::uint32_t> results_;
    std::uint32_t previous_result_ = 0;
    std::uint32_t mctl_ = 0;
    double min_temp_ = 0, max_temp_ = 0;
    std::uint16_t registers_[128] = {}; // written configuration registers
};

} // namespace emu
