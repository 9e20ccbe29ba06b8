#pragma once
// The processor's device-configuration page at physical 0xF8007000: MCTRL
// (bit 8 = the FPGA is configured) and the XADC interface registers.
#include <cstdint>
#include <mutex>

#include "emulator/register_model.hpp"
#include "emulator/xadc.hpp"

namespace emu {

namespace devcfg {
enum : std::uint32_t {
    MCTRL = 0x080,
    XADC_CFG = 0x100,
    XADC_INT_STS = 0x104,
    XADC_MASK = 0x108,
    XADC_MSTS = 0x10C,
    XADC_WR = 0x110,
    XADC_RD = 0x114,
    XADC_MCTL = 0x118,
};
inline constexpr std::uint32_t kMctrlConfigured = 1u << 8;
} // namespace devcfg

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
