#pragma once
// The emulated USB link as tests see it: an instrument's port, its
// controller state, pulling the cable and plugging it in. Every test of this
// binary has a run-time directory of its own (runtime_dir.cpp), so the ports
// of instruments that other tests or the user run are never found.
#include <signal.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <regex>
#include <string>

#include "host/testkit/launcher_fixture.hpp"
#include "linklib/usb_port.hpp"

namespace e2e {

inline fs::path usb_port(std::uint32_t serial) { return usbport::ports_root() / usbport::port_name(serial); }

// What a PC program opens: "usb:00001a2b".
inline std::string usb_address(std::uint32_t serial) { return "usb:" + usbport::port_name(serial); }

// Whether the port is on the bus (a live port with its descriptor).
inline bool usb_listed(std::uint32_t serial) { return usbport::read_descriptor(usb_port(serial)).has_value(); }

// The USB device controller's state as the device program reads it.
inline std::string gadget_state(const StateDir& state)
{
    std::ifstream in(state.instrument() / "sys/class/udc/ci_hdrc.0/state");
    std::string line;
    std::getline(in, line);
    return line;
}

// Pulls the cable out (SIGUSR1) or plugs it in (SIGUSR2) and waits until the
// port has gone from the bus or is back on it.
inline bool set_cable(Launcher& launcher, std::uint32_t serial, bool in)
{
    if (::kill(launcher.pid(), in ? SIGUSR2 : SIGUSR1) != 0)
        return false;
    return eventually([&] { return usb_listed(serial) == in; }, 20s);
}

// The pid of the device program the launcher started last, from its log.
inline std::optional<pid_t> device_program_pid(const StateDir& state)
{
    std::ifstream in(state.log());
    std::string line;
    std::optional<pid_t> pid;
    static const std::regex started(R"(started .* \(pid ([0-9]+)\))");
    std::smatch m;
    while (std::getline(in, line))
        if (std::regex_search(line, m, started))
            pid = static_cast<pid_t>(std::stol(m[1]));
    return pid;
}

// How often `text` appears in the launcher's log (the device program's
// console goes there too).
inline std::size_t log_count(const StateDir& state, const std::string& text)
{
    std::ifstream in(state.log());
    const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::size_t n = 0;
    for (auto at = all.find(text); at != std::string::npos; at = all.find(text, at + text.size()))
        ++n;
    return n;
}

// Whether a process is stopped (SIGSTOP has taken effect).
inline bool stopped(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = all.rfind(')');
    return close != std::string::npos && close + 2 < all.size() && (all[close + 2] == 'T' || all[close + 2] == 't');
}

} // namespace e2e
