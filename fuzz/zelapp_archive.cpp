// Fuzz target: checking and unpacking a device program archive, as the
// launcher does after an upload (zelapp::check) and before it runs the
// program (zelapp::extract).
//
// Input: one mode byte, then the bytes. With bit 0 of the mode set the bytes
// are the whole archive; otherwise they are the payload, wrapped in a
// header whose size and CRC match, so that mutations reach the gzip stream
// and the tar inside. An archive that passes the check is unpacked into an
// empty directory; nothing may appear beside that directory, and every
// member must be a plain file or directory inside it. A broken rule aborts.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "fuzz_support.hpp"
#include "launcher/zelapp.hpp"

namespace {

namespace fs = std::filesystem;

[[noreturn]] void broken(const std::string& what)
{
    std::fprintf(stderr, "zelapp fuzz: %s\n", what.c_str());
    std::abort();
}

fuzz::ScratchDir& scratch()
{
    static fuzz::ScratchDir dir("tessiv-fuzz-zelapp");
    return dir;
}

std::vector<std::uint8_t> wrapped(std::span<const std::uint8_t> payload)
{
    std::vector<std::uint8_t> out = zelapp::build("Tessiv30", 22, {});
    out.resize(sizeof(zelapp::Header));
    const std::uint64_t size = payload.size();
    for (int i = 0; i < 8; ++i)
        out[32 + i] = static_cast<std::uint8_t>(size >> (8 * i));
    const std::uint32_t crc = fuzz::crc32_of(payload);
    for (int i = 0; i < 4; ++i)
        out[40 + i] = static_cast<std::uint8_t>(crc >> (8 * i));
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0 || size > (4u << 20))
        return -1;
    const std::span<const std::uint8_t> rest(data + 1, size - 1);
    const std::vector<std::uint8_t> archive =
        data[0] & 1 ? std::vector<std::uint8_t>(rest.begin(), rest.end()) : wrapped(rest);
    if (zelapp::check(archive, "Tessiv30"))
        return 0;
    const fs::path app = scratch().path() / "home" / "app";
    std::error_code ec;
    fs::remove_all(scratch().path() / "home", ec);
    fs::create_directories(app);
    zelapp::extract(archive, app);
    for (const auto& e : fs::directory_iterator(scratch().path()))
        if (e.path().filename() != "home")
            broken("a member landed beside home: " + e.path().string());
    for (const auto& e : fs::directory_iterator(scratch().path() / "home"))
        if (e.path().filename() != "app")
            broken("a member landed beside home/app: " + e.path().string());
    for (const auto& e : fs::recursive_directory_iterator(app)) {
        const auto st = e.symlink_status();
        if (!fs::is_regular_file(st) && !fs::is_directory(st))
            broken("a member is neither a file nor a directory: " + e.path().string());
    }
    return 0;
}
