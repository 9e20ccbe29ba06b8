/*
 * Answers the launcher's commands for an emulated instrument whose files lie under one root
 * folder. handle() takes a command code and payload and returns a Reply; a restart or the start of
 * an application is only requested, through the Reply's Action. Uploads share one transfer state:
 * 0x60 opens it, 0x61 fills it, and then either 0x63 makes it the held application or 0x64 and
 * 0x65 write it out as an image. The commands that change a name or the network need a selector
 * from 0x64 first, and use it up.
 */
#include "commands.hpp"

#include <ctime>
#include <fstream>

#include <fmt/format.h>
#include <zlib.h>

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

std::uint32_t crc_of(const std::vector<std::uint8_t>& bytes)
{
    uLong crc = crc32(0L, Z_NULL, 0);
    if (!bytes.empty()) crc = crc32(crc, bytes.data(), static_cast<uInt>(bytes.size()));
    return static_cast<std::uint32_t>(crc);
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
    // The only NUL must be the last byte. With a limit of 64 the payload may have 65 bytes, and a
    // lone NUL gives an empty name.
    if (payload.empty() || payload.size() > limit + 1 || payload.back() != 0) return std::nullopt;
    std::string name(payload.begin(), payload.end() - 1);
    if (name.find('\0') != std::string::npos) return std::nullopt;
    return name;
}

void log(const std::string& text) { std::fprintf(stderr, "tessiv-emulator: %s\n", text.c_str()); }

} // namespace

// A model without a letter, such as "TessivLP", gives 0, which features() then stores in the
// version bytes.
std::uint8_t model_letter(const std::string& model)
{
    if (model == "Tessiv20") return 'a';
    if (model == "Tessiv30") return 'b';
    if (model == "Tessiv30WB") return 'c';
    return 0;
}

// records_ is built from the member root_, as the parameter has been moved from by then; root_
// must therefore be declared before records_.
LauncherCommands::LauncherCommands(fs::path root, Identity identity)
    : root_(std::move(root)), identity_(std::move(identity)), records_(root_)
{
    read_installed_images();
}

// The transfer and the selector are lost in both cases. With keep_application the uploaded
// application and the text about installed images stay as they were.
void LauncherCommands::reset(bool keep_application)
{
    drop_transfer();
    selector_.reset();
    if (keep_application) return;
    application_.clear();
    have_application_ = false;
    read_installed_images(); // a restart boots what was programmed
}

// Rebuilds the text about programmed images that features() appends. A file that is missing, too
// large or changes length during the read is left out. Programming an image does not refresh the
// text; that waits for reset(false).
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
        uLong crc = crc32(0L, Z_NULL, 0);
        std::uintmax_t total = 0;
        while (in && total < size) {
            in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
            // The last read usually comes up short and sets the stream's fail bit, so the byte
            // count decides, not the stream state.
            const auto n = in.gcount();
            if (n <= 0) break;
            crc = crc32(crc, reinterpret_cast<const Bytef*>(buf.data()), static_cast<uInt>(n));
            total += static_cast<std::uintmax_t>(n);
        }
        if (total != size) continue;
        installed_ += fmt::format(" ({} {} bytes, CRC {:08x})", target == 0 ? "firmware" : "boot application", size,
                                  static_cast<std::uint32_t>(crc));
    }
}

Reply LauncherCommands::ok(std::vector<std::uint8_t> payload, Action action) const
{
    return Reply{true, std::move(payload), action};
}

// Compares sizes first, so the CRC is worked out only over a full transfer. An empty transfer with
// a declared CRC of 0 counts as complete.
bool LauncherCommands::transfer_complete() const
{
    return transferring_ && received_.size() == declared_size_ && crc_of(received_) == declared_crc_;
}

// clear() alone would keep the memory of a large upload, hence shrink_to_fit().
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
    // A missing and an empty stored name are treated alike: serial 0x2A then gives
    // "tessiv-00002a".
    auto name = records_.host_name().value_or("");
    return name.empty() ? fmt::format("tessiv-{:06x}", identity_.serial) : name;
}

std::string LauncherCommands::mac_address() const
{
    // A locally administered address made from the serial number.
    const std::uint32_t s = identity_.serial;
    // Only the low 24 bits of the serial number are used: 0x123456 gives 02:54:56:12:34:56.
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
    // The record has 28 bytes: the 16 stored ones, or zeros if none are stored, then address, mask
    // and broadcast address. Address 0x7F000005 goes out as 05 00 00 7F, with 0x7FFFFFFF as its
    // broadcast address.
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

Reply LauncherCommands::handle(std::uint8_t code, std::span<const std::uint8_t> payload)
{
    const Reply refused{};
    const bool empty = payload.empty();
    switch (code) {
    case 0xC0: // features
        if (!empty) return refused;
        return ok(features());

    case 0x0F: { // set clock
        if (payload.size() != 4) return refused;
        // Kept as a difference from the host's clock, which is left alone. It is signed, as the
        // time set may lie in the past: 1000 sent at 1600 gives -600.
        clock_offset_ = static_cast<std::int64_t>(get_u32(payload.data())) - static_cast<std::int64_t>(std::time(nullptr));
        return ok();
    }

    case 0x60: { // start a transfer
        if (payload.size() != 8) return refused;
        // Comes before the size test, so a refused start also ends the transfer before it.
        drop_transfer();
        const std::uint32_t size = get_u32(payload.data());
        if (size > kMaxTransfer) {
            log(fmt::format("refused a transfer of {} bytes (at most {})", size, kMaxTransfer));
            return refused;
        }
        transferring_ = true;
        declared_size_ = size;
        declared_crc_ = get_u32(payload.data() + 4);
        received_.reserve(size);
        return ok();
    }

    // Chunks hold 1 to 2048 bytes; 5000 declared bytes can come as 2048, 2048 and 904. One refused
    // chunk drops the whole transfer, and the sender has to begin again at 0x60. Once 0x64 has
    // named an image target, no more data is taken.
    case 0x61: // next chunk
        if (!transferring_ || empty || payload.size() > 2048 || image_target_ ||
            received_.size() + payload.size() > declared_size_) {
            if (transferring_) log("refused a chunk past the declared size; transfer dropped");
            drop_transfer();
            return refused;
        }
        received_.insert(received_.end(), payload.begin(), payload.end());
        return ok();

    case 0x63: { // end of an application upload
        if (!empty || !transferring_ || image_target_) return refused;
        if (received_.size() != declared_size_ || crc_of(received_) != declared_crc_) {
            log(fmt::format("refused an application upload: {} of {} bytes, CRC {}", received_.size(), declared_size_,
                            crc_of(received_) == declared_crc_ ? "good" : "wrong"));
            drop_transfer();
            return refused;
        }
        if (auto bad = zelapp::check(received_, identity_.model)) {
            log("refused an application archive: " + *bad);
            drop_transfer();
            return refused;
        }
        // Reached only after the archive has passed, so a failed upload leaves the earlier
        // application in place.
        application_ = std::move(received_);
        have_application_ = true;
        drop_transfer();
        return ok();
    }

    case 0x64: { // image target or settings selector
        if (payload.size() != 1) return refused;
        const std::uint8_t b = payload[0];
        // Targets 0 and 1 need a complete transfer; 2 and 5 only arm a setting and leave a
        // transfer alone.
        if (b == 0 || b == 1) {
            if (!transfer_complete()) {
                log("refused to program an incomplete or damaged image");
                drop_transfer();
                return refused;
            }
            image_target_ = b;
            return ok();
        }
        if (b == 2 || b == 5) {
            selector_ = b;
            return ok();
        }
        return refused;
    }

    case 0x65: { // program the image
        // The target must repeat the one given to 0x64; a mismatch is refused but keeps the
        // transfer, so the right target can still follow.
        if (payload.size() != 1 || !image_target_ || *image_target_ != payload[0] || !transfer_complete())
            return refused;
        const fs::path file = image_file(payload[0]);
        std::error_code ec;
        fs::create_directories(file.parent_path(), ec);
        // Written beside the old image and renamed over it, so a failed write leaves the old image
        // as it was. A folder that could not be made shows up as a failed write.
        const fs::path tmp = file.string() + ".new";
        {
            std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
            out.write(reinterpret_cast<const char*>(received_.data()), static_cast<std::streamsize>(received_.size()));
            out.close();
            if (!out) {
                drop_transfer();
                return refused;
            }
        }
        fs::rename(tmp, file, ec);
        if (!ec)
            log(fmt::format("programmed the {}: {} bytes, CRC {:08x}, in {}",
                            payload[0] == 0 ? "instrument firmware" : "boot application", received_.size(),
                            declared_crc_, file.string()));
        drop_transfer();
        if (ec) return refused;
        return ok();
    }

    case 0xFD: // firmware update finished: restart into it
        if (!empty) return refused;
        return ok({}, Action::restart);

    case 0x66: // run the uploaded application
        if (!empty || !have_application_) return refused;
        return ok({}, Action::run_application);

    case 0x67: { // friendly name
        if (selector_ != 5) return refused;
        // Used up before the payload is looked at, so the sender needs a new 0x64 even after a
        // refused name. The two commands below do the same.
        selector_.reset();
        auto name = name_payload(payload, 255);
        if (!name || !records_.set_friendly_name(*name)) return refused;
        return ok();
    }

    case 0x7A: { // host name
        if (selector_ != 2) return refused;
        selector_.reset();
        auto name = name_payload(payload, 64);
        if (!name || !records_.set_host_name(*name)) return refused;
        // Answers with the name now in effect, which host_name() makes from the serial number if
        // the stored one is empty.
        std::string now = host_name();
        std::vector<std::uint8_t> out(now.begin(), now.end());
        out.push_back(0);
        return ok(std::move(out));
    }

    case 0x7C: { // network settings
        if (selector_ != 2) return refused;
        selector_.reset();
        if (payload.size() != 16) return refused;
        std::array<std::uint8_t, 16> record{};
        std::copy(payload.begin(), payload.end(), record.begin());
        if (!records_.set_network(record)) return refused;
        return ok(network_record());
    }

    case 0xFA: { // host name query
        if (!empty) return refused;
        std::string name = host_name();
        std::vector<std::uint8_t> out(name.begin(), name.end());
        out.push_back(0);
        return ok(std::move(out));
    }

    case 0xFB: { // MAC address, as text
        if (!empty) return refused;
        std::string mac = mac_address();
        // Sent without a closing NUL, unlike the names.
        return ok(std::vector<std::uint8_t>(mac.begin(), mac.end()));
    }

    case 0xE7:
    case 0xEE: {
        if (!empty) return refused;
        // Asks the records directly, as friendly_name() would turn a missing name into an empty
        // text; here a missing one is refused.
        auto text = code == 0xE7 ? records_.friendly_name() : records_.manufacturing_string();
        if (!text) return refused;
        std::vector<std::uint8_t> out(text->begin(), text->end());
        out.push_back(0);
        return ok(std::move(out));
    }

    case 0xE8: {
        if (!empty) return refused;
        std::vector<std::uint8_t> out;
        put_u32(out, identity_.serial);
        return ok(std::move(out));
    }

    case 0xFC:
        if (!empty) return refused;
        return ok(network_record());

    case 0xFF: // restart
        if (!empty) return refused;
        return ok({}, Action::restart);

    case 0xFE: // no application to end: refused
    default:
        return refused;
    }
}

} // namespace dockard
