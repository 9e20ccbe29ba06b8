// Every register model of the emulated instrument, registered in one place.
// A static library drops unreferenced objects, so a model's registration must
// be called from here rather than from a static object in its own file.
#include <mutex>

#include "emulator/devcfg.hpp"
#include "emulator/fpga_block.hpp"
#include "emulator/instrument.hpp"
#include "emulator/ssd.hpp"
#include "emulator/usb_controller.hpp"

namespace emu {

void register_standard_models()
{
    static std::once_flag once;
    std::call_once(once, [] {
        register_window(std::string(kMemNode), kFpgaBlockAddress, kFpgaBlockLength,
                        [](Instrument& i) { return std::make_unique<FpgaBlock>(i); });
        register_window(std::string(kMemNode), kDevCfgAddress, kDevCfgLength,
                        [](Instrument& i) { return std::make_unique<DevCfg>(i); });
        register_window(std::string(kMemNode), kUsbAddress, kUsbLength,
                        [](Instrument&) { return std::make_unique<UsbController>(); });
        register_ssd_model();
        // Models in other files add their register_window calls here.
    });
}

} // namespace emu
