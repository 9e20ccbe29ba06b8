/*
 * Holds the table of emulator.conf keys and the rules that decide whether a text is an acceptable
 * value for one of them. A caller finds a row by name, passes it with the candidate text to the
 * validity check and, on a refusal, can ask the same row for a phrase saying what would have been
 * accepted. The check switches on the row's kind and hands numbers to two strict parsers, which
 * refuse a number followed by anything else. Values are judged here, not stored or handed back
 * converted. The table is constant, so there is no lock to take and no order of calls to keep.
 */
#include "emulator/config_table.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>

#include <fmt/format.h>

namespace emu {
namespace {

// Every knob of the hardware model. Add a model's knobs here, grouped by model.
constexpr ConfigKey kKeys[] = {
    // Identity.
    {.name = "serial",
     .default_value = "000001",
     .kind = ValueKind::Hex,
     .min = 0,
     .max = 0xFFFFFF,
     .description = "24-bit serial number (hex) in the FPGA SERIAL register and the factory flash records"},

    // The USB link to this PC (tessiv-emulator's usb port; the launcher plays the gadget).
    {.name = "usb",
     .default_value = "off",
     .kind = ValueKind::Choice,
     .choices = "off|plugged|unplugged",
     .description = "USB cable to this PC: off = none; plugged = the instrument's USB port appears under "
                    "$XDG_RUNTIME_DIR/tessiv/usb/<serial>/ (SIGUSR1 to the launcher pulls the cable out, "
                    "SIGUSR2 plugs it in); unplugged = the same, with the cable out at start"},

    // FPGA configuration and analogue board.
    {.name = "fpga_load",
     .default_value = "ok",
     .kind = ValueKind::Choice,
     .choices = "ok|fail|timeout",
     .description = "FPGA configuration: ok; fail = /dev/xdevcfg cannot be opened (EIO); "
                    "timeout = prog_done never becomes 1"},
    {.name = "supplies",
     .default_value = "good",
     .kind = ValueKind::Choice,
     .choices = "good|bad",
     .description = "analogue board supplies: bad = POWER_GOOD never reports them good"},
    {.name = "sample_pll",
     .default_value = "lock",
     .kind = ValueKind::Choice,
     .choices = "lock|never",
     .description = "sample-clock PLL: never = STATUS never shows it locked"},

    // Converters, clock generator and synthesiser behind the SPI masters (spi_chips.hpp).
    {.name = "ext_ref",
     .default_value = "no",
     .kind = ValueKind::Boolean,
     .description = "a 10 MHz reference is connected to the external clock input (no = STATUS bit 5 "
                    "reports its loss and the clock generator only locks on the internal oscillator)"},
    {.name = "clkgen_lock",
     .default_value = "lock",
     .kind = ValueKind::Choice,
     .choices = "lock|never",
     .description = "clock generator PLLs: never = STATUS bit 4 never shows them locked"},
    {.name = "synth_lock",
     .default_value = "lock",
     .kind = ValueKind::Choice,
     .choices = "lock|never",
     .description = "synthesiser: never = STATUS bit 8 never shows it locked"},
    {.name = "dac_handshake",
     .default_value = "ok",
     .kind = ValueKind::Choice,
     .choices = "ok|fail",
     .description = "DAC reset handshake: fail = register 0x25 never reads back the reset flag"},
    {.name = "dac_fifo_level",
     .default_value = "32",
     .kind = ValueKind::Integer,
     .min = 0,
     .max = 63,
     .description = "DAC FIFO level read from register 0x24 (the program accepts 24 to 40)"},
    {.name = "spi_stuck",
     .default_value = "none",
     .kind = ValueKind::Choice,
     .choices = "none|adc|dac|clkgen|synth",
     .description = "fault: this chip's SPI master stays busy from its first word on (its chip gets nothing)"},
    {.name = "calibration",
     .default_value = "valid",
     .kind = ValueKind::Choice,
     .choices = "valid|foreign_serial|unknown_version|blank",
     .description = "calibration record written to a new instrument's flash (dev/mtd3): valid = V3.10 for "
                    "this serial; foreign_serial = another unit's; unknown_version = version V9.99; "
                    "blank = all zeros (no record)"},

    // On-chip sensors.
    {.name = "xadc",
     .default_value = "ok",
     .kind = ValueKind::Choice,
     .choices = "ok|dead",
     .description = "on-chip sensor interface: dead = its read FIFO never fills"},
    {.name = "die_temperature",
     .default_value = "45",
     .kind = ValueKind::Real,
     .min = -40,
     .max = 125,
     .live = true,
     .description = "FPGA die temperature in degrees C; re-read while the instrument runs"},

    // Sample rings (rx_source.hpp, tx_path.hpp, rx_source_rings.hpp).
    {.name = "rx_source",
     .default_value = "tone",
     .kind = ValueKind::Choice,
     .choices = "tone|counter|loopback|file",
     .description = "receive ring source: tone (with noise), counter (sample k = k mod 4096, for gap checks), "
                    "loopback (what the transmit path plays), file (rx_file, repeated)"},
    {.name = "rx_file",
     .default_value = "",
     .kind = ValueKind::Text,
     .description = "for rx_source = file: a file in the state directory of packed 12-bit samples "
                    "(two in three bytes, as recorded)"},
    {.name = "sample_rate",
     .default_value = "200e6",
     .kind = ValueKind::Real,
     .min = 1000,
     .max = 4e9,
     .description = "samples per second written to the receive ring and played from the transmit ring"},
    // The receive front end (front_end.hpp) and the signal at its connectors
    // (rx_source.hpp).
    {.name = "adc_full_scale_dbm",
     .default_value = "4",
     .kind = ValueKind::Real,
     .min = -40,
     .max = 40,
     .description = "power in dBm of a sine at the ADC input that peaks at its full scale (2048 counts); the "
                    "factory calibration written to a new instrument's flash is made for it"},
    {.name = "tone_dbm",
     .default_value = "10",
     .kind = ValueKind::Real,
     .min = -200,
     .max = 50,
     .description = "rx_source = tone: power of the tone at the receive connectors (both ports), dBm"},
    {.name = "tone_rf_frequency",
     .default_value = "2420e6",
     .kind = ValueKind::Real,
     .min = 0,
     .max = 10e9,
     .description = "the tone's frequency at the connectors in Hz; the receiver samples 2390-2490 MHz (baseband 0 "
                    "Hz = 2390 MHz, rising with RF) and is made for 2400-2480 MHz; rounded to 200 MHz / 131072 "
                    "(about 1.5 kHz)"},
    {.name = "tone2_dbm",
     .default_value = "",
     .kind = ValueKind::Real,
     .min = -200,
     .max = 40,
     .description = "a second tone at the connectors, dBm (empty = none)",
     .optional = true},
    {.name = "tone2_rf_frequency",
     .default_value = "2460e6",
     .kind = ValueKind::Real,
     .min = 0,
     .max = 10e9,
     .description = "the second tone's frequency at the connectors in Hz"},
    {.name = "noise_dbm_per_hz",
     .default_value = "-130",
     .kind = ValueKind::Real,
     .min = -250,
     .max = -30,
     .description = "noise floor at the connectors in dBm/Hz (white; the front end shapes it as the tone)"},
    {.name = "tone_frequency",
     .default_value = "",
     .kind = ValueKind::Real,
     .min = 0,
     .max = 1e9,
     .description = "older form of tone_rf_frequency, which it overrides: the tone's baseband frequency in Hz "
                    "(RF = 2390 MHz + 200 MHz x tone_frequency / sample_rate); empty = not used",
     .optional = true},
    {.name = "tone_level_dbfs",
     .default_value = "",
     .kind = ValueKind::Real,
     .min = -200,
     .max = 0,
     .description = "older form of tone_dbm, which it overrides: the tone's peak at the ADC in dB relative to 2047 "
                    "counts before the receive attenuator, whatever the port and frequency; empty = not used",
     .optional = true},
    {.name = "noise_dbfs",
     .default_value = "",
     .kind = ValueKind::Real,
     .min = -200,
     .max = 0,
     .description = "converter noise added at the ADC (not attenuated): standard deviation in dB relative to full "
                    "scale (2047); empty = none beyond the rounding to whole counts",
     .optional = true},
    {.name = "tx_capture",
     .default_value = "",
     .kind = ValueKind::Text,
     .description = "file in the state directory receiving every played sample as int16 (empty = off)"},
    {.name = "tx_underrun",
     .default_value = "play",
     .kind = ValueKind::Choice,
     .choices = "play|wait",
     .description = "transmit ring data the SSD has not filled since it was last played: play (what is "
                    "there, counted as an underrun, as the hardware does) or wait (the transmit clock pauses "
                    "until it is filled; for tests that check content whatever the machine's speed)"},

    // NVMe SSD (ssd.hpp).
    {.name = "ssd_block_size",
     .default_value = "512",
     .kind = ValueKind::Choice,
     .choices = "512|4096",
     .description = "logical block size of the SSD's namespace in bytes"},
    {.name = "ssd_capacity",
     .default_value = "68719476736",
     .kind = ValueKind::Integer,
     .min = 4096,
     .max = 17592186044416.0,
     .description = "SSD capacity in bytes (a whole number of blocks); the disk image nvme.img is sparse"},
    {.name = "ssd_mdts",
     .default_value = "131072",
     .kind = ValueKind::Integer,
     .min = 8192,
     .max = 16777216,
     .description = "largest transfer of one SSD command in bytes: 8192 times a power of two"},
    {.name = "ssd_max_queue_entries",
     .default_value = "1024",
     .kind = ValueKind::Integer,
     .min = 2,
     .max = 65536,
     .description = "largest I/O queue the SSD accepts (CAP.MQES + 1)"},
    {.name = "ssd_timeout",
     .default_value = "4",
     .kind = ValueKind::Integer,
     .min = 1,
     .max = 255,
     .description = "worst-case time the SSD takes to become ready or to answer an admin command, in "
                    "500 ms units (CAP.TO); drivers wait that long for a controller that has lost power"},
    {.name = "ssd_power_cut_after_writes",
     .default_value = "0",
     .kind = ValueKind::Integer,
     .min = 0,
     .max = 1e15,
     .description = "fault: power is lost right after the k-th write command (it is stored, no completion, "
                    "nothing later happens); 0 = off"},
    {.name = "ssd_torn_write",
     .default_value = "no",
     .kind = ValueKind::Boolean,
     .description = "fault: the write that loses power stores only the first half of its blocks"},
    {.name = "ssd_write_delay_us",
     .default_value = "0",
     .kind = ValueKind::Integer,
     .min = 0,
     .max = 1000000,
     .description = "a slow disk: every write command takes at least this many microseconds, one at a time "
                    "(reads run at full speed); 0 = full speed"},
};

// Accepts the text only if strtod uses it up to its last character and the result is finite. *out
// is written on success only. Exponents are fine, so "200e6" gives 200000000.
bool parse_double(std::string_view text, double* out)
{
    // Without this test an empty text would pass as 0: strtod converts nothing and leaves end at
    // the start, which for an empty copy is also its end.
    if (text.empty())
        return false;
    // strtod needs a terminating NUL, which a string_view does not promise; the copy supplies it.
    std::string copy(text);
    char* end = nullptr;
    double value = std::strtod(copy.c_str(), &end);
    // "45C" stops at the C and is refused. The finite test turns away "inf" and "nan", which
    // strtod reads as numbers, and "1e999", which overflows to infinity.
    if (end != copy.c_str() + copy.size() || !std::isfinite(value))
        return false;
    *out = value;
    return true;
}

// T decides how a minus sign is treated: from_chars takes it for a signed type and refuses it for
// an unsigned one. Leading blanks and a plus sign are refused for both. *out may already hold the
// leading digits when the result is false ("12x" leaves 12), so use it only after true.
template <typename T> bool parse_whole(std::string_view text, int base, T* out)
{
    if (text.empty())
        return false;
    const char* first = text.data();
    const char* last = text.data() + text.size();
    // from_chars does not know the 0x prefix in base 16, so it is skipped by hand: "0x1F" is
    // parsed as "1F" and gives 31. The size test leaves a bare "0x" unskipped; parsing then stops
    // at the x and the text is refused.
    if (base == 16 && text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X'))
        first += 2;
    auto [ptr, ec] = std::from_chars(first, last, *out, base);
    // A number too large for T sets ec, and trailing characters leave ptr short of last; either
    // one refuses the text.
    return ec == std::errc() && ptr == last;
}

} // namespace

// The span takes its length from the array, so a new row needs no count to be updated. It points
// at static storage and stays valid for the whole run.
std::span<const ConfigKey> config_keys() { return kKeys; }

// A linear search with an exact, case-sensitive comparison. Names must be unique in the table: of
// two rows with the same name only the first would ever be found. The returned pointer refers to
// the static row and may be kept.
const ConfigKey* find_config_key(std::string_view name)
{
    // The reference matters: with a copy as loop variable, the address returned would be that of a
    // local that is gone after the return.
    for (const auto& key : kKeys)
        if (key.name == name)
            return &key;
    return nullptr;
}

// Has to stay in step with config_expectation(), which words the same rules for messages. Both
// limits are inclusive. They are stored as double, so whole numbers compare exactly only up to
// 2^53; the largest limit in the table, 17592186044416, is 2^44 and well within that.
bool config_value_valid(const ConfigKey& key, std::string_view value)
{
    switch (key.kind) {
    case ValueKind::Text: return true;
    case ValueKind::Choice: {
        // Walks the alternatives from left to right and compares each one whole. For
        // "ok|fail|timeout" and the value "fail", the first bar is at 2 and "ok" differs; dropping
        // 3 characters leaves "fail|timeout", whose first part matches. A mere part such as "fa",
        // or another case such as "OK", is refused.
        std::string_view rest = key.choices;
        while (!rest.empty()) {
            auto bar = rest.find('|');
            if (rest.substr(0, bar) == value)
                return true;
            // The last alternative has no bar after it, and substr has already compared all that
            // was left. Going on would loop forever: npos + 1 wraps to 0, so remove_prefix would
            // drop nothing.
            if (bar == std::string_view::npos)
                break;
            rest.remove_prefix(bar + 1);
        }
        return false;
    }
    // Decimal digits only: "2e3" is refused because parsing stops at the e, although a Real key
    // takes it. A negative text does parse, so "-1" for dac_fifo_level is turned away by its
    // minimum of 0, not by the parser.
    case ValueKind::Integer: {
        std::int64_t v = 0;
        return parse_whole(value, 10, &v) && v >= key.min && v <= key.max;
    }
    // Parsed as unsigned, so a minus sign is refused before the range is looked at. For serial,
    // "FFFFFF" (16777215) is the last value to pass and "1000000" (16777216) fails.
    case ValueKind::Hex: {
        std::uint64_t v = 0;
        return parse_whole(value, 16, &v) && static_cast<double>(v) >= key.min && static_cast<double>(v) <= key.max;
    }
    case ValueKind::Real: {
        double v = 0;
        // Must come before parse_double, which refuses an empty text. The optional rows have an
        // empty default, and without this line that default would not be valid for its own key.
        if (key.optional && value.empty())
            return true;
        return parse_double(value, &v) && v >= key.min && v <= key.max;
    }
    // The eight spellings are compared exactly, so "Yes" is refused. Code that turns the text into
    // a bool has to know the same set.
    case ValueKind::Boolean:
        return value == "yes" || value == "no" || value == "true" || value == "false" || value == "1" || value == "0" ||
               value == "on" || value == "off";
    }
    // Each enumerator returns inside the switch, so only a kind outside the enumeration gets here,
    // and it accepts nothing. A new ValueKind needs a case both here and in config_expectation().
    return false;
}

// Builds the phrase from the row itself, so a changed limit or choice shows up in messages without
// further edits: dac_fifo_level gives "an integer from 0 to 63".
std::string config_expectation(const ConfigKey& key)
{
    switch (key.kind) {
    case ValueKind::Text: return "any text";
    // The list is already written the way a message shows it, bars included.
    case ValueKind::Choice: return std::string(key.choices);
    case ValueKind::Integer:
        // The limits are doubles; the casts print them as plain whole numbers.
        return fmt::format("an integer from {} to {}", static_cast<std::int64_t>(key.min),
                           static_cast<std::int64_t>(key.max));
    case ValueKind::Hex:
        // The X format takes integers only, hence the casts; serial reads "from 0 to FFFFFF".
        return fmt::format("a hexadecimal number from {:X} to {:X}", static_cast<std::uint64_t>(key.min),
                           static_cast<std::uint64_t>(key.max));
    case ValueKind::Real:
        // The suffix mirrors the empty-text exception that config_value_valid() makes for optional
        // rows.
        return fmt::format("a number from {} to {}{}", key.min, key.max, key.optional ? ", or nothing" : "");
    // Names just one pair, though the check takes the other spellings too.
    case ValueKind::Boolean: return "yes|no";
    }
    return {};
}

} // namespace emu
