#include "commands.hpp"

#include <ctime>
#include <fstream>

#include <fmt/format.h>

#include "common/checksum/crc32.hpp"
#include "emulator/bitstream.hpp"
#include "emulator/state.hpp"
#include "zelapp.hpp"

namespace dockard {

namespace fs = std::filesystem;

namespace {

void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

std::uint32_t get_u32(const std::uint8_t* p)
{
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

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
    if (payload.empty() || payload.size() > limit + 1 || payload.back() != 0) return std::nullopt;
    std::string name(payload.begin(), payload.end() - 1);
    if (name.find('\0') != std::string::npos) return std::nullopt;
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
    if (model == "Tessiv20") return 'a';
    if (model == "Tessiv30") return 'b';
    if (model == "Tessiv30WB") return 'c';
    return 0;
}

LauncherCommands::LauncherCommands(fs::path root, Identity identity)
    : root_(std::move(root)), identity_(std::move(identity)), records_(root_)
{
    read_installed_images();
}

void LauncherCommands::reset(bool keep_application)
{
    drop_transfer();
    selector_.reset();
    if (keep_application) return;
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
        if (ec || size > kMaxTransfer) continue; // only what a transfer can have stored
        std::ifstream in(file, std::ios::binary);
        std::vector<char> buf(1 << 16);
        std::uint32_t crc = 0;
        std::uintmax_t total = 0;
        while (in && total < size) {
            in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
            const auto n = in.gcount();
            if (n <= 0) break;
            crc = checksum::crc32(buf.data(), static_cast<std::size_t>(n), crc);
            total += static_cast<std::uintmax_t>(n);
        }
        if (total != size) continue;
        installed_ += fmt::format(" ({} {} bytes, CRC {:08x})", target == 0 ? "firmware" : "boot application",
                                  size, crc);
    }
}

Reply LauncherCommands::ok(std::vector<std::uint8_t> payload, Action action) const
{
    return Reply{true, std::move(payload), action};
}

bool LauncherCommands::transfer_complete() const
{
    return transferring_ && received_.size() == declared_size_ && checksum::crc32(received_) == declared_crc_;
}

void LauncherCommands::drop_transfer()
{
    transferring_ = false;
    declared_size_ = declared_crc_ = 0;
    received_.clear();
    received_.shrink_to_fit();
    image_target_.reset();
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
    if (auto loaded = emu::parse_bitstream(emu::read_file(root_ / "home/app/Tessiv30.bit.bin"))) design = *loaded;
    design.version[3] = model_letter(identity_.model);
    std::vector<std::uint8_t> out;
    put_u32(out, 0); // no application runs
    put_u32(out, design.version_word());
    put_u32(out, design.date_word());
    put_u32(out, design.time_word());
    put_u32(out, 0);
    const std::string model_text = identity_.model == "TessivLP" ? "Tessiv LP" : identity_.model;
    const std::string text = kernel_line() + " : " + model_text + " Launcher V1.0" + installed_;
    out.insert(out.end(), text.begin(), text.end());
    out.push_back(0);
    return out;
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
    put_u32(out, identity_.address);
    put_u32(out, mask);
    put_u32(out, identity_.address | ~mask);
    return out;
}

// One handler per code, as the device program's dispatch table has it. A
// code not listed (0xFE: no application to end) is refused.
const LauncherCommands::Command LauncherCommands::kCommands[] = {
    {0x0F, &LauncherCommands::set_clock},
    {0x60, &LauncherCommands::start_transfer},
    {0x61, &LauncherCommands::add_chunk},
    {0x63, &LauncherCommands::end_upload},
    {0x64, &LauncherCommands::select},
    {0x65, &LauncherCommands::program_image},
    {0x66, &LauncherCommands::run_application},
    {0x67, &LauncherCommands::set_friendly_name},
    {0x7A, &LauncherCommands::set_host_name},
    {0x7C, &LauncherCommands::set_network},
    {0xC0, &LauncherCommands::features_query},
    {0xE7, &LauncherCommands::friendly_name_query},
    {0xE8, &LauncherCommands::serial_query},
    {0xEE, &LauncherCommands::manufacturing_query},
    {0xFA, &LauncherCommands::host_name_query},
    {0xFB, &LauncherCommands::mac_address_query},
    {0xFC, &LauncherCommands::network_query},
    {0xFD, &LauncherCommands::finish_update},
    {0xFF, &LauncherCommands::restart},
};

Reply LauncherCommands::handle(std::uint8_t code, std::span<const std::uint8_t> payload)
{
    for (const Command& c : kCommands)
        if (c.code == code) return (this->*c.handler)(payload);
    return {};
}

Reply LauncherCommands::features_query(std::span<const std::uint8_t> payload)
{
    if (!payload.empty()) return {};
    return ok(features());
}

Reply LauncherCommands::set_clock(std::span<const std::uint8_t> payload)
{
    if (payload.size() != 4) return {};
    clock_offset_ = static_cast<std::int64_t>(get_u32(payload.data())) - static_cast<std::int64_t>(std::time(nullptr));
    return ok();
}

Reply LauncherCommands::start_transfer(std::span<const std::uint8_t> payload)
{
    if (payload.size() != 8) return {};
    drop_transfer();
    const std::uint32_t size = get_u32(payload.data());
    if (size > kMaxTransfer) {
        log(fmt::format("refused a transfer of {} bytes (at most {})", size, kMaxTransfer));
        return {};
    }
    transferring_ = true;
    declared_size_ = size;
    declared_crc_ = get_u32(payload.data() + 4);
    received_.reserve(size);
    return ok();
}

Reply LauncherCommands::add_chunk(std::span<const std::uint8_t> payload)
{
    if (!transferring_ || payload.empty() || payload.size() > 2048 || image_target_ ||
        received_.size() + payload.size() > declared_size_) {
        if (transferring_) log("refused a chunk past the declared size; transfer dropped");
        drop_transfer();
        return {};
    }
    received_.insert(received_.end(), payload.begin(), payload.end());
    return ok();
}

Reply LauncherCommands::end_upload(std::span<const std::uint8_t> payload)
{
    if (!payload.empty() || !transferring_ || image_target_) return {};
    if (received_.size() != declared_size_ || checksum::crc32(received_) != declared_crc_) {
        log(fmt::format("refused an application upload: {} of {} bytes, CRC {}", received_.size(), declared_size_,
                        checksum::crc32(received_) == declared_crc_ ? "good" : "wrong"));
        drop_transfer();
        return {};
    }
    if (auto bad = zelapp::check(received_, identity_.model)) {
        log("refused an application archive: " + *bad);
        drop_transfer();
        return {};
    }
    application_ = std::move(received_);
    have_application_ = true;
    drop_transfer();
    return ok();
}

Reply LauncherCommands::select(std::span<const std::uint8_t> payload)
{
    if (payload.size() != 1) return {};
    const std::uint8_t b = payload[0];
    if (b == 0 || b == 1) { // image target
        if (!transfer_complete()) {
            log("refused to program an incomplete or damaged image");
            drop_transfer();
            return {};
        }
        image_target_ = b;
        return ok();
    }
    if (b == 2 || b == 5) { // settings selector
        selector_ = b;
        return ok();
    }
    return {};
}

Reply LauncherCommands::program_image(std::span<const std::uint8_t> payload)
{
    if (payload.size() != 1 || !image_target_ || *image_target_ != payload[0] || !transfer_complete()) return {};
    const fs::path file = image_file(payload[0]);
    std::error_code ec;
    fs::create_directories(file.parent_path(), ec);
    const fs::path tmp = file.string() + ".new";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(received_.data()), static_cast<std::streamsize>(received_.size()));
        out.close();
        if (!out) {
            drop_transfer();
            return {};
        }
    }
    fs::rename(tmp, file, ec);
    if (!ec)
        log(fmt::format("programmed the {}: {} bytes, CRC {:08x}, in {}",
                        payload[0] == 0 ? "instrument firmware" : "boot application", received_.size(), declared_crc_,
                        file.string()));
    drop_transfer();
    if (ec) return {};
    return ok();
}

Reply LauncherCommands::finish_update(std::span<const std::uint8_t> payload)
{
    if (!payload.empty()) return {};
    return ok({}, Action::restart);
}

Reply LauncherCommands::run_application(std::span<const std::uint8_t> payload)
{
    if (!payload.empty() || !have_application_) return {};
    return ok({}, Action::run_application);
}

Reply LauncherCommands::set_friendly_name(std::span<const std::uint8_t> payload)
{
    if (selector_ != 5) return {};
    selector_.reset();
    auto name = name_payload(payload, 255);
    if (!name || !records_.set_friendly_name(*name)) return {};
    return ok();
}

Reply LauncherCommands::set_host_name(std::span<const std::uint8_t> payload)
{
    if (selector_ != 2) return {};
    selector_.reset();
    auto name = name_payload(payload, 64);
    if (!name || !records_.set_host_name(*name)) return {};
    return ok(text_reply(host_name()));
}

Reply LauncherCommands::set_network(std::span<const std::uint8_t> payload)
{
    if (selector_ != 2) return {};
    selector_.reset();
    if (payload.size() != 16) return {};
    std::array<std::uint8_t, 16> record{};
    std::copy(payload.begin(), payload.end(), record.begin());
    if (!records_.set_network(record)) return {};
    return ok(network_record());
}

Reply LauncherCommands::host_name_query(std::span<const std::uint8_t> payload)
{
    if (!payload.empty()) return {};
    return ok(text_reply(host_name()));
}

Reply LauncherCommands::mac_address_query(std::span<const std::uint8_t> payload)
{
    if (!payload.empty()) return {};
    std::string mac = mac_address();
    return ok(std::vector<std::uint8_t>(mac.begin(), mac.end()));
}

Reply LauncherCommands::friendly_name_query(std::span<const std::uint8_t> payload)
{
    if (!payload.empty()) return {};
    auto text = records_.friendly_name();
    if (!text) return {};
    return ok(text_reply(*text));
}

Reply LauncherCommands::manufacturing_query(std::span<const std::uint8_t> payload)
{
    if (!payload.empty()) return {};
    auto text = records_.manufacturing_string();
    if (!text) return {};
    return ok(text_reply(*text));
}

Reply LauncherCommands::serial_query(std::span<const std::uint8_t> payload)
{
    if (!payload.empty()) return {};
    std::vector<std::uint8_t> out;
    put_u32(out, identity_.serial);
    return ok(std::move(out));
}

Reply LauncherCommands::network_query(std::span<const std::uint8_t> payload)
{
    if (!payload.empty()) return {};
    return ok(network_record());
}

Reply LauncherCommands::restart(std::span<const std::uint8_t> payload)
{
    if (!payload.empty()) return {};
    return ok({}, Action::restart);
}

} // namespace dockard
