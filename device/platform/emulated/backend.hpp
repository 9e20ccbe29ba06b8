#pragma once
// The emulated backend's own controls, for the launcher and tests. The device
// program itself only calls the platform interface (platform::init reads
// $TESSIV_ROOT and $TESSIV_ADDRESS and calls start).
#include <cstdint>
#include <string>

#include "emulator/instrument.hpp"

namespace platform::emulated {

// Starts the backend on the instrument whose state lives in `root`, with the
// dotted IPv4 `address`. Throws std::runtime_error (emu::ConfigError for a bad
// emulator.conf) with a message fit for stderr. Replaces an earlier
// instrument: windows and descriptors of the earlier one must no longer be used.
void start(const std::string& root, const std::string& address = "127.0.0.1", emu::InstrumentOptions options = {});

// Stops the backend and releases its instrument and every register window
// mapped from it (same caveat as start).
void stop();

// The running instrument, or nullptr before start.
emu::Instrument* instrument();

// Parses a dotted IPv4 address into host order. False when it is not one.
bool parse_ipv4(const std::string& text, std::uint32_t* address);

// The instrument path a descriptor from open_node was opened on, or "" for an
// unknown descriptor.
std::string node_of(int fd);

} // namespace platform::emulated
