#pragma once
// The command codes of the control channel: the device program's (the
// StreamCask application) and the launcher's, one enumeration, with the
// reply codes that are not an echo of the request's.
#include <cstdint>
#include <string_view>

namespace protocol {

enum class command : std::uint8_t {
    // Radio front end and streaming (device program).
    rx_setup = 0x01,
    tx_setup = 0x02,
    rx_start = 0x03,
    tx_start = 0x04,
    rx_cancel = 0x05,
    tx_cancel = 0x06,
    agc = 0x07,
    set_clock = 0x0F, // launcher
    dio_volts = 0x11,
    env_message_period = 0x21,
    sample_message_period = 0x22,
    // Storage (device program).
    file_list = 0x28,
    file_create = 0x29,
    file_delete = 0x2A,
    file_rename = 0x2B,
    file_set_metadata = 0x2C,
    file_truncate = 0x2D,
    disk_info = 0x32,
    file_info = 0x33,
    file_read = 0x34,
    file_write = 0x35,
    file_fir = 0x36,
    file_read_async = 0x37,
    file_read_async_cancel = 0x38,
    host_happiness = 0x39,
    disk_errors = 0x3A,
    get_fir = 0x3C,
    file_gaps = 0x3D, // this device program only: a recording's gap list
    // Uploads, names and settings (launcher).
    start_transfer = 0x60,
    add_chunk = 0x61,
    end_upload = 0x63,
    select_target = 0x64,
    program_image = 0x65,
    run_application = 0x66,
    set_friendly_name = 0x67,
    clear_errors = 0x74,
    set_host_name = 0x7A,
    set_network = 0x7C,
    power_down = 0x7D,
    time = 0x8F,
    dio_volts_query = 0x91,
    env_message_period_query = 0xA1,
    // Identity (both).
    features = 0xC0,
    friendly_name = 0xE7,
    serial_number = 0xE8,
    manufacturing_string = 0xEE,
    read_errors = 0xF3,
    host_name = 0xFA,
    mac_address = 0xFB,
    network = 0xFC,
    finish_update = 0xFD,
    exit_application = 0xFE,
    reset = 0xFF,
};

inline constexpr std::uint8_t code(command c) { return static_cast<std::uint8_t>(c); }

// Reply codes that differ from the request's: the command failed (its error
// is queued), the program is in its error state, the launcher started the
// application.
inline constexpr std::uint8_t kCommandFailed = 0x7F;
inline constexpr std::uint8_t kErrorState = 0x7E;
inline constexpr std::uint8_t kLaunchAck = 0x66;
// Sent alone, after any whole frames, by a launcher that turns a host away
// because another program holds the instrument (its device program serves
// one host), just before it closes the connection. A stream that ends with
// this one byte past its last frame is that answer: a frame is at least five
// bytes. (An emulated USB port answers an open with the same byte.)
inline constexpr std::uint8_t kInUse = 0x42;

// The select_target values: what a following program_image writes, or what
// a following name or network setting changes.
inline constexpr std::uint8_t kTargetNetwork = 2;
inline constexpr std::uint8_t kTargetFriendlyName = 5;

} // namespace protocol
