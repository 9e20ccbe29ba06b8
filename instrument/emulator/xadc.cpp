/*
 * Models a converter reached through command and result queues. A command reads or writes a
 * register, and its result is held back until the following command pushes it into the result
 * queue, where read_result() takes it. Temperatures come from the configuration and supplies from
 * a fixed table, while other registers are plain storage. One mutex guards the queues, control
 * word, registers and temperature extremes.
 */
#include "emulator/xadc.hpp"

#include <algorithm>
#include <cmath>

#include "emulator/instrument.hpp"

namespace emu {
namespace xadc {

namespace {
// Rounds up so that a truncating decoder gets the whole unit back: on a 3000 mV scale, 1000 mV is
// code 1365.33, stored as 1366, where 1365 would read as 999. The 1e-9 stops floating-point noise
// just above an exact code from adding one. The clamp keeps the shifted code within 16 bits.
std::uint16_t raw12(double code)
{
    double v = std::ceil(code - 1e-9);
    v = std::clamp(v, 0.0, 4095.0);
    return static_cast<std::uint16_t>(static_cast<unsigned>(v) << 4);
}
} // namespace

std::uint16_t raw_temperature(double celsius)
{
    return raw12((celsius + kTemperatureOffset) * 4096.0 / kTemperatureScale);
}
std::uint16_t raw_supply(double millivolts) { return raw12(millivolts * 4096.0 / kSupplyScale); }

} // namespace xadc

namespace {

struct Supply {
    xadc::sensor reg;
    double millivolts;
};

// Fixed supply voltages of the processor system and fabric.
constexpr Supply kSupplies[] = {
    {xadc::kVccInt, 1000},  {xadc::kVccAux, 1800},  {xadc::kVccBram, 1000},
    {xadc::kVccPint, 1000}, {xadc::kVccPaux, 1800}, {xadc::kVccOddr, 1350},
};
constexpr double kSupplyRipple = 6; // mV below and above nominal seen since power-up

} // namespace

// Both extremes start from the configured temperature, so a first read cannot report a bound that
// never occurred.
Xadc::Xadc(Instrument& instrument) : instrument_(instrument)
{
    double t = instrument_.config().real("die_temperature");
    min_temp_ = max_temp_ = t;
}

std::uint16_t Xadc::sensor(std::uint32_t reg)
{
    std::lock_guard lock(mutex_);
    return sensor_locked(reg);
}

// The caller must hold mutex_, which is not recursive; execute() arrives here with it already
// locked.
std::uint16_t Xadc::sensor_locked(std::uint32_t reg)
{
    const xadc::sensor& temperature = xadc::kTemperature;
    if (reg == temperature.current || reg == temperature.min || reg == temperature.max) {
        Config& config = instrument_.config();
        config.refresh_live(std::chrono::milliseconds(100));
        double t = config.real("die_temperature");
        // After construction the extremes move only when one of these three registers is read, so
        // a change between reads goes unrecorded.
        min_temp_ = std::min(min_temp_, t);
        max_temp_ = std::max(max_temp_, t);
        return xadc::raw_temperature(reg == temperature.current ? t : reg == temperature.min ? min_temp_ : max_temp_);
    }
    for (const auto& s : kSupplies) {
        if (reg == s.reg.current)
            return xadc::raw_supply(s.millivolts);
        if (reg == s.reg.min)
            return xadc::raw_supply(s.millivolts - kSupplyRipple);
        if (reg == s.reg.max)
            return xadc::raw_supply(s.millivolts + kSupplyRipple);
    }
    return reg < std::size(registers_) ? registers_[reg] : 0;
}

std::uint32_t Xadc::execute(std::uint32_t word)
{
    std::uint32_t command = word & xadc::kCommandMask;
    std::uint32_t reg = xadc::command_register(word);
    if (command == xadc::kCommandRead)
        return sensor_locked(reg);
    if (command == xadc::kCommandWrite) {
        // Only the configuration registers (0x40 and up) are writable.
        if (reg >= xadc::kFirstConfigRegister && reg < std::size(registers_))
            registers_[reg] = static_cast<std::uint16_t>(word);
        // The low half comes back as the result even when the register was not writable.
        return word & 0xFFFF;
    }
    return 0; // no-operation
}

void Xadc::write_command(std::uint32_t word)
{
    std::lock_guard lock(mutex_);
    if (mctl_ & xadc::kMctlReset)
        return; // held in reset
    // Commands pile up unexecuted and add nothing to results_, so a caller waiting for an answer
    // times out.
    if (instrument_.config().is("xadc", "dead")) {
        if (commands_.size() < xadc::kFifoDepth)
            commands_.push_back(word);
        return;
    }
    // Pipelined: this command's word pushes out the previous command's result.
    if (results_.size() < xadc::kFifoDepth)
        results_.push_back(previous_result_);
    // Runs after the push, which needs the old held result. With a full queue that result is lost,
    // but this command still takes effect.
    previous_result_ = execute(word);
}

std::uint32_t Xadc::read_result()
{
    std::lock_guard lock(mutex_);
    if (results_.empty())
        return 0;
    std::uint32_t value = results_.front();
    results_.pop_front();
    return value;
}

std::uint32_t Xadc::status() const
{
    std::lock_guard lock(mutex_);
    std::uint32_t status = 0;
    if (results_.empty())
        status |= xadc::kMstsReadEmpty;
    if (results_.size() >= xadc::kFifoDepth)
        status |= xadc::kMstsReadFull;
    if (commands_.empty())
        status |= xadc::kMstsCommandEmpty;
    if (commands_.size() >= xadc::kFifoDepth)
        status |= xadc::kMstsCommandFull;
    // Each count has a four-bit field, so it is capped at 15 to stay out of its neighbour.
    status |= static_cast<std::uint32_t>(std::min<std::size_t>(results_.size(), 15)) << 12;
    status |= static_cast<std::uint32_t>(std::min<std::size_t>(commands_.size(), 15)) << 16;
    return status;
}

void Xadc::write_control(std::uint32_t value)
{
    std::lock_guard lock(mutex_);
    mctl_ = value;
    // Until a later write clears the bit, write_command() drops its words.
    if (value & xadc::kMctlReset) {
        commands_.clear();
        results_.clear();
        previous_result_ = 0;
    }
}

std::uint32_t Xadc::control() const
{
    std::lock_guard lock(mutex_);
    return mctl_;
}

} // namespace emu
