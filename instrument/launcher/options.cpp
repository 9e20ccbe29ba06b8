/*
 * Turns argv into an Options value and merges knobs into a file of key = value lines.
 * parse_options() takes the arguments from left to right and throws UsageError at the first it
 * cannot accept. The address is checked against the loopback rule only after the loop, so
 * --lab-network may stand before or after --address. Options that are also knobs join the
 * key=value arguments in one list, whose order matters: write_knobs() lets the last value of a key
 * win.
 */
#include "options.hpp"

#include <fstream>
#include <functional>
#include <map>
#include <sstream>

#include <fmt/format.h>

#include "emulator/config_table.hpp"
#include "linklib/wire.hpp"

namespace dockard {

namespace fs = std::filesystem;

std::string usage()
{
    return "usage: tessiv-emulator [--state DIR] [--address ADDR] [--serial HEX] [--model NAME]\n"
           "                       [--boot-delay-ms N] [--usb] [--lab-network] [key=value ...]\n"
           "Runs one emulated Tessiv30 instrument: discovery on UDP ADDR:59360, control on\n"
           "TCP ADDR:59361. ADDR must be a loopback address (default 127.0.0.1); with\n"
           "--lab-network any address of this host (a test's network namespace), answering\n"
           "peers on its /24 only. key=value\n"
           "knobs of the hardware model are written to DIR/emulator.conf.\n"
           "--usb (the knob usb=plugged) also attaches it to this PC by an emulated USB cable:\n"
           "its port appears under ${XDG_RUNTIME_DIR:-/tmp/tessiv-$UID}/tessiv/usb/<serial>/.\n"
           "SIGUSR1 pulls the cable out, SIGUSR2 plugs it in again.\n";
}

fs::path default_state_dir(const std::function<const char*(const char*)>& environment)
{
    // A variable that is set but empty counts as unset, here and for HOME; otherwise the state
    // would land in a path relative to the current directory or at the root.
    const char* xdg = environment("XDG_STATE_HOME");
    if (xdg && *xdg)
        return fs::path(xdg) / "tessiv" / "emulator";
    const char* home = environment("HOME");
    if (!home || !*home)
        throw UsageError("neither XDG_STATE_HOME nor HOME is set; give --state DIR");
    return fs::path(home) / ".local" / "state" / "tessiv" / "emulator";
}

Options parse_options(int argc, const char* const* argv, const std::function<const char*(const char*)>& environment)
{
    Options o;
    bool have_state = false;
    // Takes i by reference: stepping it here makes the loop skip the argument used up as a value.
    auto value = [&](int& i, std::string_view name) -> std::string {
        if (i + 1 >= argc)
            throw UsageError(fmt::format("{} needs a value", name));
        return argv[++i];
    };
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        // --name=value is the same as --name value.
        std::string inline_value;
        bool has_inline = false;
        // Only arguments starting with "--" are split at the first '='. "--serial=1A" becomes
        // "--serial" with the inline value "1A", while a knob such as "usb=plugged" stays whole
        // for its own branch below.
        if (arg.rfind("--", 0) == 0) {
            if (auto eq = arg.find('='); eq != std::string::npos) {
                inline_value = arg.substr(eq + 1);
                arg = arg.substr(0, eq);
                has_inline = true;
            }
        }
        // An inline value is used even when empty, so "--state=" doesn't swallow the following
        // argument but fails the check for an empty directory.
        auto next = [&](std::string_view name) { return has_inline ? inline_value : value(i, name); };
        if (arg == "--help" || arg == "-h") {
            // Parsing goes on after this, so a bad argument later in the line still throws instead
            // of showing the help.
            o.help = true;
        } else if (arg == "--state") {
            o.state = next(arg);
            if (o.state.empty())
                throw UsageError("--state needs a directory");
            have_state = true;
        } else if (arg == "--address") {
            std::string text = next(arg);
            auto a = wire::parse_ipv4(text);
            if (!a)
                throw UsageError(fmt::format("--address {}: not an IPv4 address", text));
            o.address = *a;
        } else if (arg == "--serial") {
            std::string text = next(arg);
            if (text.rfind("0x", 0) == 0 || text.rfind("0X", 0) == 0)
                text = text.substr(2);
            std::size_t used = 0;
            unsigned long v = 0;
            try {
                v = std::stoul(text, &used, 16);
            } catch (...) {
                used = 0;
            }
            // stoul stops quietly at the first character that isn't a hex digit, so the count it
            // used is compared with the length: "12G" uses 2 of 3 and is refused. A failed
            // conversion leaves used at 0 and is refused here too.
            if (text.empty() || used != text.size() || v > 0xFFFFFF)
                throw UsageError(fmt::format("--serial {}: not a hexadecimal number from 0 to FFFFFF", text));
            o.serial = static_cast<std::uint32_t>(v);
        } else if (arg == "--model") {
            o.model = next(arg);
            if (o.model.empty() || o.model.size() > 15)
                throw UsageError("--model needs a name of 1 to 15 characters");
        } else if (arg == "--lab-network") {
            if (has_inline)
                throw UsageError("--lab-network takes no value");
            o.lab_network = true;
        } else if (arg == "--usb") {
            if (has_inline)
                throw UsageError("--usb takes no value (use the knob usb=... for one)");
            // Takes its place in command-line order, so a later usb=... overrides it and an
            // earlier one is overridden.
            o.knobs.emplace_back("usb", "plugged");
        } else if (arg == "--boot-delay-ms") {
            std::string text = next(arg);
            try {
                std::size_t used = 0;
                o.boot_delay_ms = std::stoi(text, &used);
                // The throw lands in the catch below, so trailing characters and values outside 0
                // to 600000 give the same message as text that is no number.
                if (used != text.size() || o.boot_delay_ms < 0 || o.boot_delay_ms > 600000)
                    throw 0;
            } catch (...) {
                throw UsageError(fmt::format("--boot-delay-ms {}: not a number of milliseconds", text));
            }
        } else if (arg.rfind("--", 0) == 0 || arg.rfind('-', 0) == 0) {
            throw UsageError(fmt::format("unknown option {}", arg));
        } else if (auto eq = arg.find('='); eq != std::string::npos) {
            std::string key = arg.substr(0, eq), v = arg.substr(eq + 1);
            auto trim = [](std::string s) {
                while (!s.empty() && s.back() == ' ')
                    s.pop_back();
                while (!s.empty() && s.front() == ' ')
                    s.erase(s.begin());
                return s;
            };
            key = trim(key);
            v = trim(v);
            // Key and value are looked up and checked after trimming, so a quoted "usb = plugged"
            // is accepted and stored without its spaces.
            const emu::ConfigKey* k = emu::find_config_key(key);
            if (!k)
                throw UsageError(fmt::format("unknown knob \"{}\"", key));
            if (!emu::config_value_valid(*k, v))
                throw UsageError(fmt::format("knob {} = {}: expected {}", key, v, emu::config_expectation(*k)));
            o.knobs.emplace_back(key, v);
        } else {
            throw UsageError(fmt::format("unexpected argument \"{}\"", arg));
        }
    }
    // The emulated instrument lives on this PC only, or on a lab network a
    // test made for it.
    if (!wire::is_loopback(o.address) && !o.lab_network)
        throw UsageError(
            fmt::format("--address {}: not a loopback address (127.0.0.0/8)", wire::format_ipv4(o.address)));
    // Appended after all the other knobs, so --serial wins over a serial=... argument wherever
    // that stood. The value is padded to six digits: 1A becomes "00001A".
    if (o.serial)
        o.knobs.emplace_back("serial", fmt::format("{:06X}", *o.serial));
    // Skipped for help, which therefore works even when neither environment variable is set.
    if (!have_state && !o.help)
        o.state = default_state_dir(environment);
    return o;
}

void write_knobs(const fs::path& file, const std::vector<std::pair<std::string, std::string>>& knobs)
{
    // With nothing to set, the file is neither rewritten nor created.
    if (knobs.empty())
        return;
    std::map<std::string, std::string> wanted;
    for (const auto& [k, v] : knobs)
        wanted[k] = v; // the last one given wins
    std::vector<std::string> lines;
    {
        std::ifstream in(file);
        std::string line;
        while (std::getline(in, line))
            lines.push_back(line);
    }
    std::map<std::string, bool> done;
    for (auto& line : lines) {
        // Only the text before '#' is searched for a key, so a setting that is commented out is
        // never taken for a live one.
        std::string body = line.substr(0, line.find('#'));
        auto eq = body.find('=');
        if (eq == std::string::npos)
            continue;
        std::string key = body.substr(0, eq);
        key.erase(0, key.find_first_not_of(" \t"));
        key.erase(key.find_last_not_of(" \t") + 1);
        auto it = wanted.find(key);
        if (it == wanted.end())
            continue;
        // The first line with a wanted key gets the new value and later ones are commented out,
        // leaving one live setting. With usb=plugged wanted, the lines "usb = a" and "usb = b"
        // become "usb = plugged" and "# usb = b".
        line = done[key] ? std::string("# ") + line : key + " = " + it->second;
        done[key] = true;
    }
    // Walks the argument list rather than the sorted map, so new keys are appended in the order
    // they were first given, each once and with its last value.
    for (const auto& [k, v] : knobs) {
        if (done[k])
            continue;
        lines.push_back(k + " = " + wanted[k]);
        done[k] = true;
    }
    fs::create_directories(file.parent_path());
    // Written beside the target so that the rename stays within one file system and replaces the
    // old file in a single step; a failed write leaves the old file as it was.
    const fs::path tmp = file.string() + ".new";
    {
        std::ofstream out(tmp, std::ios::trunc);
        for (const auto& l : lines)
            out << l << '\n';
        // Closing flushes what is still buffered, so a write error shows in the stream state
        // before the rename.
        out.close();
        if (!out)
            throw std::runtime_error(fmt::format("cannot write {}", tmp.string()));
    }
    fs::rename(tmp, file);
}

} // namespace dockard
