// Fuzz target: the launcher's commands, as a host's byte stream.
//
// The input is cut into request frames by the launcher's own parser and each
// frame goes to LauncherCommands::handle on one emulated instrument's state
// directory, as tessiv-emulator's frame loop does. An accepted run request
// unpacks the uploaded archive (zelapp::extract, what the launcher does
// before it starts the program) into the instrument's home/app; a restart
// resets the commands as a reboot does. Nothing a request does may throw:
// an exception is a finding (the launcher would refuse that request, but it
// is still a fault).
//
// The custom mutator re-seals uploads: after libFuzzer's mutation the size
// and CRC of each transfer start (0x60) are set to what its chunks (0x61)
// carry, and an archive header at the start of those chunks gets its
// payload size and CRC, so that mutations reach the archive checks and the
// unpacking.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <vector>

#include "emulator/state.hpp"
#include "fuzz_support.hpp"
#include "launcher/commands.hpp"
#include "launcher/zelapp.hpp"
#include "linklib/wire.hpp"

namespace {

namespace fs = std::filesystem;

struct Instrument {
    fuzz::ScratchDir dir{"tessiv-fuzz-launcher"};
    emu::StateDir state{dir.path()};
    Instrument() { emu::create_state_defaults(state, emu::StateDefaults{0x1A2B, 0x7F000001}); }
};

Instrument& instrument()
{
    static Instrument i;
    return i;
}

struct FrameAt {
    std::size_t offset; // of the frame in the input
    wire::Frame frame;
};

// Where the frames of a byte stream are, by the rules of wire::FrameParser
// (which keeps no offsets): a frame that cannot be valid costs one byte.
std::vector<FrameAt> frames(const std::uint8_t* b, std::size_t n)
{
    std::vector<FrameAt> out;
    std::size_t i = 0;
    while (i + 5 <= n) {
        wire::Frame f;
        f.code = b[i];
        f.tag = b[i + 1];
        const std::uint16_t len16 = wire::get_u16(b + i + 2);
        f.payload_offset = 4;
        f.payload_length = len16;
        if (len16 == wire::kExtended) {
            if (i + 9 > n)
                break;
            const std::uint64_t len = wire::get_u32(b + i + 4);
            if (len + 9 > wire::kMaxFrame) {
                ++i;
                continue;
            }
            f.payload_offset = 8;
            f.payload_length = static_cast<std::size_t>(len);
        }
        f.size = f.payload_offset + f.payload_length + 1;
        if (i + f.size > n)
            break;
        if (b[i + f.size - 1] != wire::kTrailer) {
            ++i;
            continue;
        }
        out.push_back({i, f});
        i += f.size;
    }
    return out;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    instrument();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size > (8u << 20))
        return -1;
    Instrument& in = instrument();
    dockard::LauncherCommands commands(in.state.root(), dockard::Identity{0x1A2B, "Tessiv30", 0x7F000001});
    wire::FrameParser parser(true);
    parser.append(data, size);
    try {
        while (auto f = parser.next()) {
            const std::uint8_t* b = parser.frame_bytes();
            dockard::Reply r = commands.handle(f->code, std::span(b + f->payload_offset, f->payload_length));
            if (!r.accepted)
                continue;
            if (r.action == dockard::Action::restart) {
                commands.reset();
            } else if (r.action == dockard::Action::run_application && commands.application()) {
                const fs::path app = in.state.path("/home/app");
                std::error_code ec;
                fs::remove_all(app, ec);
                fs::create_directories(app);
                zelapp::extract(*commands.application(), app);
            }
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "launcher fuzz: a command threw: %s\n", e.what());
        std::abort();
    }
    return 0;
}

extern "C" std::size_t LLVMFuzzerMutate(std::uint8_t* data, std::size_t size, std::size_t max_size);

extern "C" std::size_t LLVMFuzzerCustomMutator(std::uint8_t* data, std::size_t size, std::size_t max_size,
                                               unsigned int seed)
{
    size = LLVMFuzzerMutate(data, size, max_size);
    if (seed % 8 == 0)
        return size;
    // Frames of each upload: the 0x60 and the 0x61 chunks after it.
    std::vector<FrameAt> all = frames(data, size);
    for (std::size_t i = 0; i < all.size(); ++i) {
        if (all[i].frame.code != 0x60 || all[i].frame.payload_length != 8)
            continue;
        std::vector<std::uint8_t> upload;
        std::vector<std::size_t> chunks;
        for (std::size_t j = i + 1; j < all.size() && all[j].frame.code == 0x61; ++j) {
            const std::uint8_t* p = data + all[j].offset + all[j].frame.payload_offset;
            upload.insert(upload.end(), p, p + all[j].frame.payload_length);
            chunks.push_back(j);
        }
        // An archive header at the start of the upload, when the first chunk
        // holds it whole: its payload size and CRC.
        if (!chunks.empty() && upload.size() >= sizeof(zelapp::Header) &&
            all[chunks[0]].frame.payload_length >= sizeof(zelapp::Header) &&
            std::memcmp(upload.data(), zelapp::kMagic, 6) == 0) {
            std::uint8_t* h = data + all[chunks[0]].offset + all[chunks[0]].frame.payload_offset;
            const std::span<const std::uint8_t> payload(upload.data() + sizeof(zelapp::Header),
                                                        upload.size() - sizeof(zelapp::Header));
            const std::uint64_t n = payload.size();
            const std::uint32_t crc = fuzz::crc32_of(payload);
            for (int k = 0; k < 8; ++k)
                h[32 + k] = upload[32 + k] = static_cast<std::uint8_t>(n >> (8 * k));
            for (int k = 0; k < 4; ++k)
                h[40 + k] = upload[40 + k] = static_cast<std::uint8_t>(crc >> (8 * k));
        }
        std::uint8_t* start = data + all[i].offset + all[i].frame.payload_offset;
        const std::uint32_t n = static_cast<std::uint32_t>(upload.size());
        const std::uint32_t crc = fuzz::crc32_of(upload);
        for (int k = 0; k < 4; ++k)
            start[k] = static_cast<std::uint8_t>(n >> (8 * k));
        for (int k = 0; k < 4; ++k)
            start[4 + k] = static_cast<std::uint8_t>(crc >> (8 * k));
    }
    return size;
}
