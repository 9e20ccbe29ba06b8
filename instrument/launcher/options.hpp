#pragma once
// The launcher's command line:
//   tessiv-emulator [--state DIR] [--address ADDR] [--serial HEX]
//                   [--model NAME] [--boot-delay-ms N] [--usb] [--lab-network]
//                   [key=value ...]
// --usb is the knob usb=plugged.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace dockard {

class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct Options {
    std::filesystem::path state;
    std::uint32_t address = 0x7F000001; // host order
    std::optional<std::uint32_t> serial;
    std::string model = "Tessiv30";
    int boot_delay_ms = 1000;
    std::vector<std::pair<std::string, std::string>> knobs; // in command-line order
    bool help = false;
    // --lab-network: ADDR may be any address of this host's (a test's network
    // namespace, say); peers are then answered from ADDR's /24 only.
    bool lab_network = false;
};

// Whether the launcher answers `peer` (host order): a loopback peer always;
// on a lab network a peer on the launcher's own /24 too.
inline bool accepts_peer(const Options& o, std::uint32_t peer)
{
    if ((peer >> 24) == 127)
        return true;
    return o.lab_network && (peer >> 8) == (o.address >> 8);
}

// Throws UsageError naming what is wrong. `environment` supplies
// XDG_STATE_HOME and HOME for the default state directory.
Options parse_options(int argc, const char* const* argv, const std::function<const char*(const char*)>& environment);

std::string usage();

// The default state directory: $XDG_STATE_HOME/tessiv/emulator or
// ~/.local/state/tessiv/emulator.
std::filesystem::path default_state_dir(const std::function<const char*(const char*)>& environment);

// Rewrites `file` (key = value lines) with the knobs set: a line that sets
// one of the keys is replaced, the others are appended; comments and other
// lines stay. Throws std::runtime_error on I/O failure.
void write_knobs(const std::filesystem::path& file, const std::vector<std::pair<std::string, std::string>>& knobs);

} // namespace dockard
