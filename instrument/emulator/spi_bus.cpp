/*
 * Routes register accesses by offset to four SPI masters, each owning its chip, and gathers their
 * state for STATUS. A write finds its master, which passes the word on or drops it; later reads
 * show what master and chip hold. One mutex guards them all: the register and query calls take it,
 * and the private lookups expect it to be held. No timer runs here, since busy and lock states
 * follow from the clock value passed with a call.
 */
#include "emulator/spi_bus.hpp"

#include "emulator/fpga_block.hpp"
#include "emulator/instrument.hpp"

namespace emu {
namespace {

// 32 bits at 20 MHz, rounded up.
constexpr std::chrono::nanoseconds kTransferTime{2000};

std::filesystem::path log_of(Instrument& instrument, const char* name)
{
    return SpiBus::log_dir(instrument.state().root()) / (std::string(name) + ".log");
}

bool stuck(Instrument& instrument, const char* name) { return instrument.config().is("spi_stuck", name); }

} // namespace

SpiBus::SpiBus(Instrument& instrument)
    : adc_(std::make_unique<AdcChip>(log_of(instrument, "adc")), fpga::kStatusAdcBusy, stuck(instrument, "adc"),
           kTransferTime),
      dac_(std::make_unique<DacChip>(log_of(instrument, "dac"), instrument.config().is("dac_handshake", "ok"),
                                     static_cast<unsigned>(instrument.config().integer("dac_fifo_level"))),
           fpga::kStatusDacBusy, stuck(instrument, "dac"), kTransferTime),
      clkgen_(std::make_unique<ClkGenChip>(log_of(instrument, "clkgen"), instrument.config().boolean("ext_ref"),
                                           instrument.config().is("clkgen_lock", "lock")),
              fpga::kStatusClkGenBusy, stuck(instrument, "clkgen"), kTransferTime),
      synth_(std::make_unique<SynthChip>(log_of(instrument, "synth"), instrument.config().is("synth_lock", "lock")),
             fpga::kStatusSynthBusy, stuck(instrument, "synth"), kTransferTime)
{}

SpiMaster* SpiBus::master_at(std::uint32_t offset)
{
    switch (offset) {
    case fpga::ADC_SPI: return &adc_;
    case fpga::DAC_SPI: return &dac_;
    case fpga::CLKGEN_SPI: return &clkgen_;
    case fpga::SYNTH_SPI: return &synth_;
    default: return nullptr;
    }
}

const SpiMaster& SpiBus::master(SpiChipId chip) const
{
    switch (chip) {
    case SpiChipId::Adc: return adc_;
    case SpiChipId::Dac: return dac_;
    case SpiChipId::ClkGen: return clkgen_;
    case SpiChipId::Synth: break;
    }
    return synth_;
}

std::optional<std::uint32_t> SpiBus::read(std::uint32_t offset) const
{
    std::lock_guard lock(mutex_);
    // The cast lets a const read share the lookup with write; only the const read_register is
    // called on the result, so nothing changes.
    auto* m = const_cast<SpiBus*>(this)->master_at(offset);
    if (!m)
        return std::nullopt;
    return m->read_register();
}

bool SpiBus::write(std::uint32_t offset, std::uint32_t value, std::uint32_t control)
{
    std::lock_guard lock(mutex_);
    auto* m = master_at(offset);
    if (!m)
        return false;
    // The time is taken under the lock, so the times a master sees never run backwards between
    // threads. A dropped word still makes this call return true.
    m->write(value, control, std::chrono::steady_clock::now());
    return true;
}

std::uint32_t SpiBus::status(std::uint32_t control) const
{
    std::lock_guard lock(mutex_);
    // One time for all four masters, so that the combined bits describe a single instant.
    auto now = std::chrono::steady_clock::now();
    return adc_.status(control, now) | dac_.status(control, now) | clkgen_.status(control, now) |
           synth_.status(control, now);
}

void SpiBus::control_changed(std::uint32_t before, std::uint32_t after)
{
    std::lock_guard lock(mutex_);
    // Goes to the chips directly, so a busy or stuck master does not hold the change back.
    for (SpiMaster* m : {&adc_, &dac_, &clkgen_, &synth_})
        m->chip().control_changed(before, after);
}

std::vector<SpiWord> SpiBus::words(SpiChipId chip) const
{
    std::lock_guard lock(mutex_);
    // The copy is made under the lock, so words arriving later do not disturb the caller's list.
    return master(chip).chip().words();
}

std::uint64_t SpiBus::lost_words(SpiChipId chip) const
{
    std::lock_guard lock(mutex_);
    return master(chip).lost_words();
}

int SpiBus::synth_variant() const
{
    std::lock_guard lock(mutex_);
    // The cast holds because the constructor puts a SynthChip behind this master.
    return static_cast<const SynthChip&>(synth_.chip()).variant();
}

bool SpiBus::clkgen_on_external() const
{
    std::lock_guard lock(mutex_);
    return static_cast<const ClkGenChip&>(clkgen_.chip()).on_external();
}

} // namespace emu
