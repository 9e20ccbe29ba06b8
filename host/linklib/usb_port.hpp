#pragma once
// The emulated USB link between this PC and an emulated instrument, as both
// ends of the cable see it: the launcher (the instrument's side) and the
// transport library (the PC's). Each instrument's port is a directory of its
// own, private to the user:
//
//   ${XDG_RUNTIME_DIR:-/tmp/tessiv-$UID}/tessiv/usb/<serial>/   (each level 0700)
//     lock    locked (flock, exclusive) by the launcher for its whole life
//     device  the port's descriptor while the cable is in and the instrument
//             is up: a discovery answer (wire.hpp) of 288 bytes
//     ctrl    stream socket: connecting opens the instrument's USB device
//     data    stream socket: the data endpoint, for the program holding ctrl
//
// <serial> is the instrument's serial number as 8 lower-case hex digits.
//
// Opening: connect to ctrl; the launcher answers one byte, kOpened (the port
// is held by this connection: the control stream follows, frames as on the
// network) or kInUse (another connection holds it; the launcher closes this
// one). The holder then connects to data the same way; only the holding
// process (SO_PEERCRED) gets kOpened there, and the stream carries whole
// data messages only. Closing ctrl releases the port. Pulling the cable
// closes both streams and removes descriptor and sockets; plugging it in
// puts them back.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "linklib/wire.hpp"

namespace usbport {

inline constexpr std::uint8_t kOpened = 0x4F; // 'O'
inline constexpr std::uint8_t kInUse = 0x42;  // 'B'

inline constexpr const char* kLockFile = "lock";
inline constexpr const char* kDescriptorFile = "device";
inline constexpr const char* kCtrlSocket = "ctrl";
inline constexpr const char* kDataSocket = "data";

// The directory the ports appear in: $XDG_RUNTIME_DIR/tessiv/usb when
// XDG_RUNTIME_DIR is an absolute path, else /tmp/tessiv-<uid>/tessiv/usb.
std::filesystem::path ports_root();

// "00001a2b", and back (nothing for any other name).
std::string port_name(std::uint32_t serial);
std::optional<std::uint32_t> parse_port_name(std::string_view name);

// Creates `dir` and every missing level from the base of ports_root() down,
// each 0700 and owned by this user. A level that is a link, or belongs to
// someone else, is refused (std::runtime_error naming it): whoever owns it
// could stand in for the instrument.
void make_private_dirs(const std::filesystem::path& dir);

// Whether every level from the base of ports_root() down to `dir` is a real
// directory of this user that no one else may write. Readers check this
// before they trust a port.
bool private_dirs(const std::filesystem::path& dir);

// Whether a launcher holds the port's lock: a port without one is left over
// from an instrument that is no longer running.
bool port_alive(const std::filesystem::path& dir);

// The descriptor of a live port, or nothing.
std::optional<wire::DiscoveryAnswer> read_descriptor(const std::filesystem::path& dir);

// Unix-domain stream sockets at paths of any length (longer ones than
// sun_path holds are reached through their directory). Both return a
// descriptor (close-on-exec; listen: non-blocking) or -1 with errno set.
int connect_socket(const std::filesystem::path& path);
int listen_socket(const std::filesystem::path& path, int backlog);

} // namespace usbport
