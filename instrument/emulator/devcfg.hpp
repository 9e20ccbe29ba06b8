#pragma once
// The processor's device-configuration page at physical 0xF8007000
// (hw/devcfg.hpp): MCTRL (bit 8 = the FPGA is configured) and the XADC
// interface registers.
#include <cstdint>
#include <mutex>

#include "common/hw/devcfg.hpp"
#include "emulator/register_model.hpp"
#include "emulator/xadc.hpp"

namespace emu {

class DevCfg : public RegisterModel {
public:
    explicit DevCfg(Instrument& instrument);

    std::uint32_t read(std::uint32_t offset) override;
    void write(std::uint32_t offset, std::uint32_t value) override;

    Xadc& xadc() { return xadc_; }

private:
    Instrument& instrument_;
    Xadc xadc_;
    std::mutex mutex_;
    std::uint32_t mctrl_ = 0; // writable bits; bit 8 comes from the instrument
    std::uint32_t xadc_cfg_ = 0;
    std::uint32_t xadc_mask_ = 0;
};

} // namespace emu
