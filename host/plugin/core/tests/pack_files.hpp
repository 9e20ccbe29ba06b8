#pragma once
// Writing the files the pack tests read: a library stand-in and a pack laid
// out by hand (independently of the pack builder), with every field settable
// so that broken and hostile packs can be made.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace packtest {

using Bytes = std::vector<std::uint8_t>;

inline void put_u32(Bytes& b, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

struct Entry {
    std::string name; // written as is, truncated to 60 bytes
    Bytes bytes;
    std::int64_t sizeField = -1; // the directory's size; -1: the real size
};

// prefix | data of every entry | directory | count | magic
inline Bytes layout(const Bytes& prefix, const std::vector<Entry>& entries, std::int64_t countField = -1,
                    std::uint32_t magic = 0x5EEDBEE5)
{
    Bytes out = prefix;
    for (const Entry& e : entries) out.insert(out.end(), e.bytes.begin(), e.bytes.end());
    for (const Entry& e : entries) {
        put_u32(out,
                e.sizeField < 0 ? static_cast<std::uint32_t>(e.bytes.size()) : static_cast<std::uint32_t>(e.sizeField));
        std::string name = e.name.substr(0, 60);
        out.insert(out.end(), name.begin(), name.end());
        out.insert(out.end(), 60 - name.size(), 0);
    }
    put_u32(out, countField < 0 ? static_cast<std::uint32_t>(entries.size()) : static_cast<std::uint32_t>(countField));
    put_u32(out, magic);
    return out;
}

inline void write_file(const std::filesystem::path& path, const Bytes& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline Bytes read_file(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

inline Bytes pattern(std::size_t n, std::uint8_t seed)
{
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 7 + (i >> 8));
    return b;
}

} // namespace packtest
