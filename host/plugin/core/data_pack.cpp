#include "data_pack.hpp"

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "zellib/exception_format.hpp"

namespace StreamCask::pack {

namespace {

void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

} // namespace

std::vector<std::uint8_t> build(const std::vector<StoredFile>& files, std::uint64_t existing)
{
    std::uint64_t data = 0;
    for (const StoredFile& f : files) {
        if (f.name.size() > kNameSize) throw ExceptionFormat("Pack file name too long: {}", f.name);
        if (f.name.find('\0') != std::string::npos) throw ExceptionFormat("Pack file name with a NUL byte");
        data += f.bytes.size();
    }
    const std::uint64_t packSize = data + kEntrySize * files.size() + kTrailerSize;
    if (existing + packSize > 0xFFFFFFFFull)
        throw ExceptionFormat("Data pack too large: {} bytes", existing + packSize);

    std::vector<std::uint8_t> out;
    out.reserve(packSize);
    for (const StoredFile& f : files) out.insert(out.end(), f.bytes.begin(), f.bytes.end());
    for (const StoredFile& f : files) {
        put_u32(out, static_cast<std::uint32_t>(f.bytes.size()));
        out.insert(out.end(), f.name.begin(), f.name.end());
        out.insert(out.end(), kNameSize - f.name.size(), 0);
    }
    put_u32(out, static_cast<std::uint32_t>(files.size()));
    put_u32(out, kMagic);
    return out;
}

void appendToCopy(const std::string& library, const std::string& output, const std::vector<StoredFile>& files)
{
    namespace fs = std::filesystem;
    const fs::path in = fs::u8path(library);
    const fs::path out = fs::u8path(output);
    const fs::path partial = fs::u8path(output + ".partial");
    std::error_code ec;
    const std::uint64_t size = fs::file_size(in, ec);
    if (ec) throw ExceptionFormat("Cannot read {}: {}", library, ec.message());
    const std::vector<std::uint8_t> pack = build(files, size);

    fs::remove(partial, ec);
    if (!fs::copy_file(in, partial, fs::copy_options::overwrite_existing, ec))
        throw ExceptionFormat("Cannot copy {} to {}: {}", library, partial.string(), ec.message());
    {
        std::ofstream f(partial, std::ios::binary | std::ios::app);
        f.write(reinterpret_cast<const char*>(pack.data()), static_cast<std::streamsize>(pack.size()));
        f.close();
        if (!f) {
            fs::remove(partial, ec);
            throw ExceptionFormat("Cannot write {}", partial.string());
        }
    }
    fs::permissions(partial, fs::status(in).permissions(), ec);
    fs::rename(partial, out, ec);
    if (ec) {
        std::error_code ignored;
        fs::remove(partial, ignored);
        throw ExceptionFormat("Cannot create {}: {}", output, ec.message());
    }
}

} // namespace StreamCask::pack
