#pragma once
// One emulated Tessiv30 instrument: its state directory, knobs, physical
// memory, FPGA configuration port and the models behind its register windows.
//
// The device program's emulated backend makes one in platform::init and
// activates it; unit tests construct as many as they like on temporary
// directories (no globals needed, nothing shared but the window registry).
//
// Contract: construction creates the missing factory state and reads
// emulator.conf; it throws ConfigError for a bad file or override and
// std::filesystem::filesystem_error / std::system_error for I/O failures.
// Destruction stops every model thread, then releases models, memory and
// state in that order. All member functions are thread-safe.
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/hw/devcfg.hpp"
#include "common/hw/fpga.hpp"
#include "common/hw/usb.hpp"
#include "emulator/bitstream.hpp"
#include "emulator/config.hpp"
#include "emulator/physmem.hpp"
#include "emulator/register_model.hpp"
#include "emulator/state.hpp"

namespace emu {

class FpgaConfigPort;

// Well-known windows.
inline constexpr std::string_view kMemNode = "/dev/mem";
inline constexpr std::uint64_t kFpgaBlockAddress = fpga::kPhysAddress;
inline constexpr std::uint64_t kFpgaBlockLength = fpga::kWindowLength;
inline constexpr std::uint64_t kDevCfgAddress = devcfg::kPhysAddress;
inline constexpr std::uint64_t kDevCfgLength = devcfg::kWindowLength;
inline constexpr std::uint64_t kUsbAddress = usbc::kPhysAddress;
inline constexpr std::uint64_t kUsbLength = usbc::kWindowLength;

struct InstrumentOptions {
    // The instrument's IPv4 address (host order), used for factory defaults.
    std::uint32_t address = 0x7F000001;
    // Knobs that take precedence over emulator.conf (the launcher's command
    // line), applied in order.
    std::vector<std::pair<std::string, std::string>> overrides;
};

class Instrument {
public:
    explicit Instrument(std::filesystem::path root, InstrumentOptions options = {});
    ~Instrument();
    Instrument(const Instrument&) = delete;
    Instrument& operator=(const Instrument&) = delete;

    const StateDir& state() const { return state_; }
    Config& config() { return config_; }
    PhysicalMemory& memory() { return memory_; }
    const InstrumentOptions& options() const { return options_; }

    // The design the FPGA runs, or nothing while it is not configured.
    std::optional<BitstreamInfo> design() const;
    // Called by the configuration port: a load has started (the FPGA is
    // unconfigured) or finished with `design` running.
    void set_design(std::optional<BitstreamInfo> design);

    // The write end of the FPGA configuration port (/dev/xdevcfg), or -1 with
    // errno set (EIO when the fpga_load knob says the load fails).
    int open_config_port(int flags);
    // Loads through the port that have been decided (configured or not).
    unsigned fpga_loads_finished() const;
    std::size_t fpga_load_threads() const;

    // The model behind [offset, offset + length) of node `node_path`,
    // creating it on first use. Returns nullptr with errno ENXIO when no
    // window contains the range. *window_offset receives the offset of the
    // range inside the model's window.
    RegisterModel* map_window(std::string_view node_path, std::uint64_t offset, std::uint64_t length,
                              std::uint32_t* window_offset);

    // The model whose window starts at `offset` of `node_path`, as type T
    // (nullptr if none or another type). For models that cooperate (the sample
    // source moving the FPGA block's RX_ADDR, ...).
    template <typename T> T* model(std::string_view node_path, std::uint64_t offset)
    {
        std::uint32_t unused = 0;
        return dynamic_cast<T*>(map_window(node_path, offset, 4, &unused));
    }

    // Unexpected register accesses of all its models so far
    // (RegisterModel::unexpected_accesses), and forgetting them.
    std::uint64_t unexpected_register_accesses();
    void clear_unexpected_register_accesses();

    // The process's active instrument: the one the emulated backend runs on,
    // which emu::bus_to_virt uses. activate() replaces any earlier one; the
    // destructor deactivates itself.
    void activate();
    static Instrument* active();

private:
    StateDir state_;
    InstrumentOptions options_;
    Config config_;
    PhysicalMemory memory_;

    mutable std::mutex design_mutex_;
    std::optional<BitstreamInfo> design_;

    std::recursive_mutex models_mutex_; // a factory may look up other models
    struct Key {
        std::string node;
        std::uint64_t offset;
        auto operator<=>(const Key&) const = default;
    };
    struct Window {
        std::uint64_t length;
        std::unique_ptr<RegisterModel> model;
    };
    std::map<Key, Window> models_;

    std::unique_ptr<FpgaConfigPort> config_port_;
};

} // namespace emu
