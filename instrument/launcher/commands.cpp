#include "commands.hpp"

#include <ctime>
#include <fstream>

#include <fmt/format.h>

#include "common/checksum/crc32.hpp"
#include "common/protocol/commands.hpp"
#include "common/protocol/layouts.hpp"
#include "emulator/bitstream.hpp"
#include "emulator/state.hpp"
#include "zelapp.hpp"

namespace dockard {

namespace fs = std::filesystem;

namespace {

using protocol::code;
using protocol::command;

std::string kernel_line()
{
    std::ifstream in("/proc/version");
    std::string line;
    std::getline(in, line);
    return line;
}

// A NUL-terminated text payload of at most `limit` bytes before the NUL.
std::optional<std::string> name_payload(std::span<const std::uint8_t> payload, std::size_t limit)
{
    if (payload.empty() || payload.size() > limit + 1 || payload.back() != 0)
        return std::nullopt;
    std::string name(payload.begin(), payload.end() - 1);
    if (name.find('\0') != std::string::npos)
        return std::nullopt;
    return name;
}

void log(const std::string& text) { std::fprintf(stderr, "tessiv-emulator: %s\n", text.c_str()); }

// A text reply: the text and its NUL.
std::vector<std::uint8_t> text_reply(const std::string& text)
{
    std::vector<std::uint8_t> out(text.begin(), text.end());
    out.push_back(0);
    return out;
}

} // namespace

std::uint8_t model_letter(const std::string& model)
{
    if (model == "Tessiv20")
        return 'a';
    if (model == "Tessiv30")
        return 'b';
    if (model == "Tessiv30WB")
        return 'c';
    return 0;
}

LauncherCommands::LauncherCommands(fs::path root, Identity identity)
    : root_(std::move(root)), identity_(std::move(identity)), records_(root_)
{
    read_installed_images();
}

void HostSession::drop_transfer()
{
    transferring = false;
    declared_size = declared_crc = 0;
    received.clear();
    received.shrink_to_fit();
    image_target.reset();
}

void HostSession::reset()
{
    drop_transfer();
    selector.reset();
}

void LauncherCommands::reset(bool keep_application)
{
    own_.reset();
    if (keep_application)
        return;
    application_.clear();
    have_application_ = false;
    read_installed_images(); // a restart boots what was programmed
}

void LauncherCommands::read_installed_images()
{
    installed_.clear();
    for (std::uint8_t target : {std::uint8_t{0}, std::uint8_t{1}}) {
        std::error_code ec;
        const fs::path file = image_file(target);
        const auto size = fs::file_size(file, ec);
        if (ec || size > kMaxTransfer)
            continue; // only what a transfer can have stored
        std::ifstream in(file, std::ios::binary);
        std::vector<char> buf(1 << 16);
        std::uint32_t crc = 0;
        std::uintmax_t total = 0;
        while (in && total < size) {
            in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
            const auto n = in.gcount();
            if (n <= 0)
                break;
            crc = checksum::crc32(buf.data(), static_cast<std::size_t>(n), crc);
            total += static_cast<std::uintmax_t>(n);
        }
        if (total != size)
            continue;
        installed_ +=
            fmt::format(" ({} {} bytes, CRC {:08x})", target == 0 ? "firmware" : "boot application", size, crc);
    }
}

Reply LauncherCommands::ok(std::vector<std::uint8_t> payload, Action action) const
{
    return Reply{true, std::move(payload), action};
}

bool LauncherCommands::transfer_complete() const
{
    return s_->transferring && s_->received.size() == s_->declared_size &&
           checksum::crc32(s_->received) == s_->declared_crc;
}

fs::path LauncherCommands::image_file(std::uint8_t target) const
{
    return root_ / "firmware" / (target == 0 ? "instrument-firmware.zelfw" : "boot-application.zelapp");
}

std::string LauncherCommands::friendly_name() const { return records_.friendly_name().value_or(""); }

std::string LauncherCommands::host_name() const
{
    auto name = records_.host_name().value_or("");
    return name.empty() ? fmt::format("tessiv-{:06x}", identity_.serial) : name;
}

std::string LauncherCommands::mac_address() const
{
    // A locally administered address made from the serial number.
    const std::uint32_t s = identity_.serial;
    return fmt::format("02:54:56:{:02x}:{:02x}:{:02x}", (s >> 16) & 0xFF, (s >> 8) & 0xFF, s & 0xFF);
}

std::vector<std::uint8_t> LauncherCommands::features() const
{
    // The design in home/app (else the factory design); byte 0 of the
    // version word names the model, which the launcher knows itself.
    emu::BitstreamInfo design;
    if (auto loaded = emu::parse_bitstream(emu::read_file(root_ / "home/app/Tessiv30.bit.bin")))
        design = *loaded;
    design.version[3] = model_letter(identity_.model);
    const std::string model_text = identity_.model == "TessivLP" ? "Tessiv LP" : identity_.model;
    const std::string text = kernel_line() + " : " + model_text + " Launcher V1.0" + installed_;
    protocol::features_reply reply; // no application runs
    reply.fpga_version = design.version_word();
    reply.fpga_date = design.date_word();
    reply.fpga_time = design.time_word();
    reply.text = text;
    protocol::byte_writer out(protocol::features_reply::kSize + text.size() + 1);
    reply.encode(out);
    return out.take();
}

std::vector<std::uint8_t> LauncherCommands::network_record() const
{
    std::vector<std::uint8_t> out;
    auto stored = records_.network();
    if (stored)
        out.assign(stored->begin(), stored->end());
    else
        out.assign(16, 0);
    // In use: the emulated instrument's loopback address on 127.0.0.0/8.
    const std::uint32_t mask = 0xFF000000;
    protocol::byte_writer in_use(12);
    in_use.u32(identity_.address).u32(mask).u32(identity_.address | ~mask);
    const auto bytes = in_use.take();
    out.insert(out.end(), bytes.begin(), bytes.end());
    return out;
}

// One handler per code, as the device program's dispatch table has it. A
// code not listed (0xFE: no application to end) is refused.
const LauncherCommands::Command LauncherCommands::kCommands[] = {
    {code(command::set_clock), &LauncherCommands::set_clock},
    {code(command::start_transfer), &LauncherCommands::start_transfer},
    {code(command::add_chunk), &LauncherCommands::add_chunk},
    {code(command::end_upload), &LauncherCommands::end_upload},
    {code(command::select_target), &LauncherCommands::select},
    {code(command::program_image), &LauncherCommands::program_image},
    {code(command::run_application), &LauncherCommands::run_application},
    {code(command::set_friendly_name), &LauncherCommands::set_friendly_name},
    {code(command::set_host_name), &LauncherCommands::set_host_name},
    {code(command::set_network), &LauncherCommands::set_network},
    {code(command::features), &LauncherCommands::features_query},
    {code(command::friendly_name), &LauncherCommands::friendly_name_query},
    {code(command::serial_number), &LauncherCommands::serial_query},
    {code(command::manufacturing_string), &LauncherCommands::manufacturing_query},
    {code(command::host_name), &LauncherCommands::host_name_query},
    {code(command::mac_address), &LauncherCommands::mac_address_query},
    {code(command::network), &LauncherCommands::network_query},
    {code(command::finish_update), &LauncherCommands::finish_update},
    {code(command::reset), &LauncherCommands::restart},
};

Reply LauncherCommands::handle(std::uint8_t code, std::span<const std::uint8_t> payload, HostSession& session)
{
    struct Use {
        HostSession*& s;
        HostSession& own;
        ~Use() { s = &own; }
    } use{s_, own_};
    s_ = &session;
    for (const Command& c : kCommands)
        if (c.code == code)
            return (this->*c.handler)(payload);
    return {};
}

Reply LauncherCommands::features_query(std::span<const std::uint8_t> payload)
{
    if (!payload.empty())
        return {};
    return ok(features());
}

Reply LauncherCommands::set_clock(std::span<const std::uint8_t> payload)
{
    if (payload.size() != protocol::word_payload::kSize)
        return {};
    protocol::byte_reader in(payload);
    clock_offset_ = static_cast<std::int64_t>(protocol::word_payload::decode(in).value) -
                    static_cast<std::int64_t>(std::time(nullptr));
    return ok();
}

Reply LauncherCommands::start_transfer(std::span<const std::uint8_t> payload)
{
    if (payload.size() != protocol::transfer_request::kSize)
        return {};
    drop_transfer();
    protocol::byte_reader in(payload);
    const auto request = protocol::transfer_request::decode(in);
    const std::uint32_t size = request.size;
    if (size > kMaxTransfer) {
        log(fmt::format("refused a transfer of {} bytes (at most {})", size, kMaxTransfer));
        return {};
    }
    s_->transferring = true;
    s_->declared_size = size;
    s_->declared_crc = request.crc;
    s_->received.reserve(size);
    return ok();
}

Reply LauncherCommands::add_chunk(std::span<const std::uint8_t> payload)
{
    if (!s_->transferring || payload.empty() || payload.size() > protocol::transfer_request::kMaxChunk ||
        s_->image_target || s_->received.size() + payload.size() > s_->declared_size) {
        if (s_->transferring)
            log("refused a chunk past the declared size; transfer dropped");
        drop_transfer();
        return {};
    }
    s_->received.insert(s_->received.end(), payload.begin(), payload.end());
    return ok();
}

Reply LauncherCommands::end_upload(std::span<const std::uint8_t> payload)
{
    if (!payload.empty() || !s_->transferring || s_->image_target)
        return {};
    if (s_->received.size() != s_->declared_size || checksum::crc32(s_->received) != s_->declared_crc) {
        log(fmt::format("refused an application upload: {} of {} bytes, CRC {}", s_->received.size(), s_->declared_size,
                        checksum::crc32(s_->received) == s_->declared_crc ? "good" : "wrong"));
        drop_transfer();
        return {};
    }
    if (auto bad = zelapp::check(s_->received, identity_.model)) {
        log("refused an application archive: " + *bad);
        drop_transfer();
        return {};
    }
    application_ = std::move(s_->received);
    have_application_ = true;
    drop_transfer();
    return ok();
}

Reply LauncherCommands::select(std::span<const std::uint8_t> payload)
{
    if (payload.size() != 1)
        return {};
    const std::uint8_t b = payload[0];
    if (b == 0 || b == 1) { // image target
        if (!transfer_complete()) {
            log("refused to program an incomplete or damaged image");
            drop_transfer();
            return {};
        }
        s_->image_target = b;
        return ok();
    }
    if (b == protocol::kTargetNetwork || b == protocol::kTargetFriendlyName) { // settings selector
        s_->selector = b;
        return ok();
    }
    return {};
}

Reply LauncherCommands::program_image(std::span<const std::uint8_t> payload)
{
    if (payload.size() != 1 || !s_->image_target || *s_->image_target != payload[0] || !transfer_complete())
        return {};
    const fs::path file = image_file(payload[0]);
    std::error_code ec;
    fs::create_directories(file.parent_path(), ec);
    const fs::path tmp = file.string() + ".new";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(s_->received.data()),
                  static_cast<std::streamsize>(s_->received.size()));
        out.close();
        if (!out) {
            drop_transfer();
            return {};
        }
    }
    fs::rename(tmp, file, ec);
    if (!ec)
        log(fmt::format("programmed the {}: {} bytes, CRC {:08x}, in {}",
                        payload[0] == 0 ? "instrument firmware" : "boot application", s_->received.size(),
                        s_->declared_crc, file.string()));
    drop_transfer();
    if (ec)
        return {};
    return ok();
}

Reply LauncherCommands::finish_update(std::span<const std::uint8_t> payload)
{
    if (!payload.empty())
        return {};
    return ok({}, Action::restart);
}

Reply LauncherCommands::run_application(std::span<const std::uint8_t> payload)
{
    if (!payload.empty() || !have_application_)
        return {};
    return ok({}, Action::run_application);
}

Reply LauncherCommands::set_friendly_name(std::span<const std::uint8_t> payload)
{
    if (s_->selector != protocol::kTargetFriendlyName)
        return {};
    s_->selector.reset();
    auto name = name_payload(payload, protocol::kFriendlyNameLimit);
    if (!name || !records_.set_friendly_name(*name))
        return {};
    return ok();
}

Reply LauncherCommands::set_host_name(std::span<const std::uint8_t> payload)
{
    if (s_->selector != protocol::kTargetNetwork)
        return {};
    s_->selector.reset();
    auto name = name_payload(payload, protocol::kHostNameLimit);
    if (!name || !records_.set_host_name(*name))
        return {};
    return ok(text_reply(host_name()));
}

Reply LauncherCommands::set_network(std::span<const std::uint8_t> payload)
{
    if (s_->selector != protocol::kTargetNetwork)
        return {};
    s_->selector.reset();
    if (payload.size() != protocol::network_setting::kSize)
        return {};
    std::array<std::uint8_t, 16> record{};
    std::copy(payload.begin(), payload.end(), record.begin());
    if (!records_.set_network(record))
        return {};
    return ok(network_record());
}

Reply LauncherCommands::host_name_query(std::span<const std::uint8_t> payload)
{
    if (!payload.empty())
        return {};
    return ok(text_reply(host_name()));
}

Reply LauncherCommands::mac_address_query(std::span<const std::uint8_t> payload)
{
    if (!payload.empty())
        return {};
    std::string mac = mac_address();
    return ok(std::vector<std::uint8_t>(mac.begin(), mac.end()));
}

Reply LauncherCommands::friendly_name_query(std::span<const std::uint8_t> payload)
{
    if (!payload.empty())
        return {};
    auto text = records_.friendly_name();
    if (!text)
        return {};
    return ok(text_reply(*text));
}

Reply LauncherCommands::manufacturing_query(std::span<const std::uint8_t> payload)
{
    if (!payload.empty())
        return {};
    auto text = records_.manufacturing_string();
    if (!text)
        return {};
    return ok(text_reply(*text));
}

Reply LauncherCommands::serial_query(std::span<const std::uint8_t> payload)
{
    if (!payload.empty())
        return {};
    protocol::byte_writer out(protocol::word_payload::kSize);
    protocol::word_payload{identity_.serial}.encode(out);
    return ok(out.take());
}

Reply LauncherCommands::network_query(std::span<const std::uint8_t> payload)
{
    if (!payload.empty())
        return {};
    return ok(network_record());
}

Reply LauncherCommands::restart(std::span<const std::uint8_t> payload)
{
    if (!payload.empty())
        return {};
    return ok({}, Action::restart);
}

} // namespace dockard
