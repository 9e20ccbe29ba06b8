#pragma once
// The commands the launcher answers while no application runs. Pure request
// in, reply out (plus what the launcher must do next); sockets and processes
// live in launcher.cpp.
//
// Transfers: 0x60 (u32 size, u32 CRC-32) starts one, 0x61 adds chunks of at
// most 2048 bytes, then either 0x63 ends an application upload (the archive
// is checked and kept for 0x66) or 0x64 target / 0x65 target program an
// image (target 0 instrument firmware, 1 boot application; stored in the
// state directory). A chunk past the declared size, a wrong CRC or a wrong
// size at the end refuses the command and drops the transfer. The features
// text names the images the instrument booted with (size and CRC-32), so a
// host sees an update take effect after the restart that 0xFD asks for.
//
// Settings: 0x64 with selector 5 allows one 0x67 (friendly name); selector 2
// allows one 0x7A (host name) or 0x7C (network settings).
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "records.hpp"

namespace dockard {

struct Identity {
    std::uint32_t serial = 1;
    std::string model = "Tessiv30";
    std::uint32_t address = 0x7F000001; // host order
};

enum class Action {
    none,
    run_application, // 0x66 accepted: unpack and start the archive
    restart,         // reply, then behave as a rebooting instrument
};

struct Reply {
    bool accepted = false; // answered with the request's code, else 0x7F
    std::vector<std::uint8_t> payload;
    Action action = Action::none;
};

// What one host connection has under way with the launcher: an image
// transfer (0x60 / 0x61) and a selector (0x64). Each connection has its own,
// so that two PC programs uploading at once never mix their chunks: each
// upload is checked on its own. The archive an upload ends with (0x63) is
// the instrument's, for whichever connection runs it.
struct HostSession {
    bool transferring = false;
    std::uint32_t declared_size = 0;
    std::uint32_t declared_crc = 0;
    std::vector<std::uint8_t> received;
    std::optional<std::uint8_t> image_target; // after 0x64 0/1
    std::optional<std::uint8_t> selector;     // after 0x64 2/5

    void drop_transfer();
    // Forgets transfer and selector.
    void reset();
};

class LauncherCommands {
public:
    LauncherCommands(std::filesystem::path root, Identity identity);

    // A command of the host whose state `session` is; without one, of a
    // session of the launcher's own (a single host).
    Reply handle(std::uint8_t code, std::span<const std::uint8_t> payload, HostSession& session);
    Reply handle(std::uint8_t code, std::span<const std::uint8_t> payload) { return handle(code, payload, own_); }

    // The archive accepted by 0x63, if any.
    const std::vector<std::uint8_t>* application() const { return have_application_ ? &application_ : nullptr; }

    // Forgets the own session's transfers and selectors, and unless kept the
    // uploaded archive (a restart forgets it, and rereads the installed
    // images; a program that ended without one can run again).
    void reset(bool keep_application = false);

    // What identity queries and discovery report.
    std::string friendly_name() const;
    std::vector<std::uint8_t> features() const;
    std::vector<std::uint8_t> network_record() const;
    std::string mac_address() const;
    std::string host_name() const;

    // Where programmed images are kept.
    std::filesystem::path image_file(std::uint8_t target) const;

    // The stored images as the features text reports them: empty when none,
    // else " (firmware <size> bytes, CRC <crc>)" and the same for the boot
    // application. Read at construction and at every restart (reset()).
    const std::string& installed_images() const { return installed_; }

    // The clock the host set with 0x0F, as an offset from this PC's clock.
    std::optional<std::int64_t> clock_offset() const { return clock_offset_; }

    static constexpr std::uint32_t kMaxTransfer = 256u << 20;

private:
    // The command table (commands.cpp) and its handlers, one per code.
    using Handler = Reply (LauncherCommands::*)(std::span<const std::uint8_t>);
    struct Command {
        std::uint8_t code;
        Handler handler;
    };
    static const Command kCommands[];

    Reply set_clock(std::span<const std::uint8_t> payload);           // 0x0F
    Reply start_transfer(std::span<const std::uint8_t> payload);      // 0x60
    Reply add_chunk(std::span<const std::uint8_t> payload);           // 0x61
    Reply end_upload(std::span<const std::uint8_t> payload);          // 0x63
    Reply select(std::span<const std::uint8_t> payload);              // 0x64
    Reply program_image(std::span<const std::uint8_t> payload);       // 0x65
    Reply run_application(std::span<const std::uint8_t> payload);     // 0x66
    Reply set_friendly_name(std::span<const std::uint8_t> payload);   // 0x67
    Reply set_host_name(std::span<const std::uint8_t> payload);       // 0x7A
    Reply set_network(std::span<const std::uint8_t> payload);         // 0x7C
    Reply features_query(std::span<const std::uint8_t> payload);      // 0xC0
    Reply friendly_name_query(std::span<const std::uint8_t> payload); // 0xE7
    Reply serial_query(std::span<const std::uint8_t> payload);        // 0xE8
    Reply manufacturing_query(std::span<const std::uint8_t> payload); // 0xEE
    Reply host_name_query(std::span<const std::uint8_t> payload);     // 0xFA
    Reply mac_address_query(std::span<const std::uint8_t> payload);   // 0xFB
    Reply network_query(std::span<const std::uint8_t> payload);       // 0xFC
    Reply finish_update(std::span<const std::uint8_t> payload);       // 0xFD
    Reply restart(std::span<const std::uint8_t> payload);             // 0xFF

    Reply ok(std::vector<std::uint8_t> payload = {}, Action action = Action::none) const;
    bool transfer_complete() const;
    void drop_transfer() { s_->drop_transfer(); }

    std::filesystem::path root_;
    Identity identity_;
    Records records_;

    HostSession own_;
    HostSession* s_ = &own_; // the session of the command being handled

    std::vector<std::uint8_t> application_;
    bool have_application_ = false;

    std::optional<std::int64_t> clock_offset_;

    std::string installed_;
    void read_installed_images();
};

// FPGA version word the launcher reports for a model when no design is
// loaded: byte 0 names the model ('a' Tessiv20, 'b' Tessiv30, 'c' Tessiv30WB).
std::uint8_t model_letter(const std::string& model);

} // namespace dockard
