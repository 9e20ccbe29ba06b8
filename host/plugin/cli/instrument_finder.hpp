#pragma once
// Finding instruments as the loader does: the search of the transport
// library at the addresses of TESSIV_SEARCH (default 127.0.0.1), or at the
// one address the user names with --instrument.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "linklib/linklib.hpp"

namespace StreamCask::cli {

using FoundInstrument = linklib::FoundInstrument;

// What --instrument names: a dotted IPv4 address or a serial number in hex
// (as `search` prints it, leading zeros optional). Empty: any one instrument.
struct InstrumentChoice {
    std::optional<std::string> address;
    std::optional<std::uint32_t> serial;
    static InstrumentChoice parse(const std::string& text); // throws ExceptionFormat
    bool any() const { return !address && !serial; }
};

// Every instrument that answers within `time`, ordered by address.
std::vector<FoundInstrument> searchInstruments(std::chrono::milliseconds time);

// The instrument `choice` names, or the only one that answers. Fails with
// a message that says what was searched and what answered.
FoundInstrument findInstrument(const InstrumentChoice& choice);

std::string serialText(std::uint32_t serial); // six hex digits, "001A2B"

} // namespace StreamCask::cli
