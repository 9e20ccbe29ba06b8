#pragma once
// The knobs of the emulated instrument's hardware model: one row per key of
// emulator.conf. The rows themselves live in config_table.cpp, the single
// place where a model adds its knobs.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace emu {

enum class ValueKind {
    Text,    // any text, taken as written
    Choice,  // one of `choices`, written "a|b|c"
    Integer, // decimal integer within [min, max]
    Hex,     // hexadecimal integer (no 0x prefix needed) within [min, max]
    Real,    // decimal number within [min, max]
    Boolean, // yes|no|true|false|1|0|on|off
};

struct ConfigKey {
    std::string_view name;
    std::string_view default_value; // must itself be a valid value
    ValueKind kind = ValueKind::Text;
    std::string_view choices = {}; // Choice only
    double min = 0;                // Integer, Hex, Real
    double max = 0;
    bool live = false; // re-read while the instrument runs
    std::string_view description = {};
    bool optional = false; // Real: empty (the default) means "not given"
};

// Every known key, in the order emulator.conf.example lists them. The table
// is static and never changes at run time.
std::span<const ConfigKey> config_keys();

// The row of `name`, or nullptr for an unknown key.
const ConfigKey* find_config_key(std::string_view name);

// Whether `value` is acceptable for `key`.
bool config_value_valid(const ConfigKey& key, std::string_view value);

// What a valid value looks like, for error messages ("ok|fail|timeout",
// "an integer from 0 to 100", ...).
std::string config_expectation(const ConfigKey& key);

} // namespace emu
