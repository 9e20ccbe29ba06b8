#pragma once
// The state directory of one emulated instrument (its "root"): everything that
// survives an instrument restart. Instrument paths ("/dev/mtd1",
// "/sys/class/gpio/export", ...) are files under the root.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "emulator/factory_calibration.hpp"

namespace emu {

class Config;

class StateDir {
public:
    // `root` need not exist yet; it is made absolute (not resolved).
    explicit StateDir(std::filesystem::path root);

    const std::filesystem::path& root() const { return root_; }

    // The file behind an instrument path. The instrument path is absolute
    // ("/dev/mtd1"); ".." components cannot climb out of the root.
    std::filesystem::path path(std::string_view instrument_path) const;

    std::filesystem::path conf_file() const { return root_ / "emulator.conf"; }

    // Whether the instrument has been powered off through the FPGA (CONTROL
    // bit 31). The launcher keeps it off until started again and then
    // clears the mark.
    std::filesystem::path powered_off_file() const { return root_ / "powered_off"; }

private:
    std::filesystem::path root_;
};

// Values the factory defaults depend on.
struct StateDefaults {
    std::uint32_t serial = 1;                                // 24-bit serial number
    std::uint32_t address = 0x7F000001;                      // IPv4 address, host order, for boot block 3
    CalibrationKind calibration = CalibrationKind::Valid;    // record written to mtd3
    double adc_full_scale_dbm = front_end::kAdcFullScaleDbm; // what that record is calibrated for
};

// Creates whatever is missing of the factory state (device placeholders,
// flash partitions, sysfs files, home directories, the default bitstream).
// Never overwrites anything that exists. Throws std::filesystem::filesystem_error
// on I/O failure.
void create_state_defaults(const StateDir& state, const StateDefaults& defaults);

// Hardware state that a real instrument loses at power-up (the FPGA is not
// configured, so prog_done reads "0"). Called at every instrument start.
void reset_volatile_state(const StateDir& state);

// The USB device controller's state as the device program reads it
// ("configured", "not attached", ...). Throws std::filesystem::filesystem_error.
void write_usb_state(const StateDir& state, std::string_view text);

// Writes a whole file (creating directories), or nothing if it exists.
// Returns true when written.
bool write_file_if_missing(const std::filesystem::path& file, std::string_view contents);

// Reads a whole file; empty when missing or unreadable.
std::string read_file(const std::filesystem::path& file);

// Factory sizes and layout of the flash partitions.
namespace flash {
inline constexpr std::size_t boot_size = 65536; // mtd1: 256 blocks of 256 bytes
inline constexpr std::size_t boot_block_size = 256;
inline constexpr std::size_t calibration_size = 216320; // mtd3
inline constexpr std::size_t name_size = 256;           // mtd5, mtd6
inline constexpr std::size_t other_size = 65536;        // mtd0, 2, 4, 7, 8, 9
inline constexpr std::uint32_t erase_size = 65536;
} // namespace flash

// The error queue of the instrument in `root`: "/Errors." and a 48-bit FNV-1a
// hash of the directory's real path. Each emulated instrument has its own
// queue; it lives in kernel memory, so it goes when the instrument restarts
// or is switched off (whoever plays those parts unlinks it).
std::string error_queue_name(const std::filesystem::path& root);

} // namespace emu
