/*
 * Turns what the user types for a file into one entry on the instrument, and checks and escapes
 * file names. Each lookup asks the Client for the current list of ids; nothing is cached between
 * calls. Names reach messages and labels through printableName, which shares its control character
 * test with checkName, so a control character that one refuses the other escapes. The last part
 * works out how many disk blocks are left for a new file's data once its record is counted.
 */
#include "files.hpp"

#include <algorithm>
#include <cctype>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "invocation.hpp"
#include "zellib/exception_format.hpp"

namespace StreamCask::cli {

std::vector<FileEntry> listAll(Client& client)
{
    std::vector<FileEntry> out;
    for (auto& [id, record] : client.fileInfos(client.listFiles())) out.push_back(FileEntry{id, std::move(record)});
    return out;
}

namespace {

// At most 19 digits, because even 9999999999999999999 fits in 64 bits: std::stoull in findFile
// cannot overflow on text that passes here.
bool allDigits(std::string_view s)
{
    return !s.empty() && s.size() <= 19 &&
           std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c); });
}

// The length of the UTF-8 sequence at s[i], 0 when none starts there.
std::size_t utf8Length(const std::string& s, std::size_t i)
{
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = b(i);
    // The top bits of the lead byte give the length: 0xC3 >> 5 is 6, so two bytes. A continuation
    // byte on its own, such as 0x80, fits no pattern and gives 0.
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    // Tested before the continuation bytes are read, so a sequence cut off by the end of the
    // string gives 0 instead of a read past it.
    if (n == 0 || i + n > s.size()) return 0;
    for (std::size_t k = 1; k < n; ++k)
        if ((b(i + k) & 0xC0) != 0x80) return 0;
    if (n == 2 && c < 0xC2) return 0; // overlong
    return n;
}

// A control character at s[i] (C0, DEL, or C1 as UTF-8), with its length.
std::size_t controlAt(const std::string& s, std::size_t i)
{
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7F) return 1;
    // C1 is U+0080 to U+009F, the bytes C2 80 to C2 9F. These are well-formed UTF-8, so utf8Length
    // alone would let them through.
    if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(s[i + 1]) <= 0x9F)
        return 2;
    return 0;
}

} // namespace

// Throws UsageError, which main turns into exit status 2. The refused name is quoted in escaped
// form, so its control characters do not reach the terminal.
void checkName(const std::string& what, const std::string& name)
{
    if (name.empty()) throw UsageError(fmt::format("{}: the name is empty", what));
    if (name.find('/') != std::string::npos)
        throw UsageError(fmt::format("{}: a name cannot hold \"/\": \"{}\"", what, printableName(name)));
    for (std::size_t i = 0; i < name.size(); ++i)
        if (controlAt(name, i) != 0)
            throw UsageError(fmt::format("{}: a name cannot hold line breaks or other control characters: \"{}\"", what,
                                         printableName(name)));
}

std::string printableName(const std::string& name)
{
    std::string out;
    out.reserve(name.size());
    for (std::size_t i = 0; i < name.size();) {
        const auto c = static_cast<unsigned char>(name[i]);
        const std::size_t control = controlAt(name, i);
        // The control test comes first: it forces n to 0, so even a well-formed C1 sequence goes
        // to the escapes below.
        const std::size_t n = control ? 0 : utf8Length(name, i);
        if (n > 0) {
            out.append(name, i, n);
            i += n;
            continue;
        }
        switch (c) {
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            // Both bytes of a C1 character are escaped, C2 85 as \xc2\x85. A byte that is no UTF-8
            // has control 0 and is taken as length 1, which also keeps the loop moving.
            for (std::size_t k = 0; k < std::max<std::size_t>(control, 1); ++k)
                out += fmt::format("\\x{:02x}", static_cast<unsigned char>(name[i + k]));
        }
        i += std::max<std::size_t>(control, 1);
    }
    return out;
}

FileEntry findFile(Client& client, const std::string& idOrName)
{
    const std::vector<std::uint64_t> ids = client.listFiles();
    const auto byId = [&](const std::string& text) -> std::optional<FileEntry> {
        const std::uint64_t id = std::stoull(text);
        if (std::find(ids.begin(), ids.end(), id) != ids.end()) return FileEntry{id, client.fileInfo(id)};
        return std::nullopt;
    };
    // With "#" and digits there is no fallback to names. Other text starting with "#", such as
    // "#a", is looked up as a name.
    if (idOrName.size() > 1 && idOrName[0] == '#' && allDigits(std::string_view(idOrName).substr(1))) {
        if (auto f = byId(idOrName.substr(1))) return *f;
        throw ExceptionFormat("No file with the id {} on the instrument (streamcask ls lists them)",
                              idOrName.substr(1));
    }
    const bool digits = allDigits(idOrName);
    std::vector<FileEntry> named;
    // The name is only in the record, so the records of all listed files are fetched to find every
    // match and notice duplicates.
    for (auto& [id, record] : client.fileInfos(ids))
        if (record.name == idOrName) named.push_back(FileEntry{id, std::move(record)});
    if (named.size() == 1) return named.front();
    // Reached only when no name matched, so a file named "3" wins over the file with id 3.
    if (named.empty() && digits)
        if (auto f = byId(idOrName)) return *f;
    if (named.empty())
        throw ExceptionFormat("No file with the {} \"{}\" on the instrument (streamcask ls lists them)",
                              digits ? "id or name" : "name", printableName(idOrName));
    std::string list;
    for (const auto& f : named) list += fmt::format("{}{}", list.empty() ? "" : ", ", f.id);
    throw ExceptionFormat("Several files are named \"{}\" (ids {}); give the id as #ID", printableName(idOrName), list);
}

std::uint64_t recordBlocks(std::uint32_t blockSize, std::size_t nameBytes)
{
    // 48 bytes of header, 16 per extent (a new file has one), the name.
    constexpr std::uint64_t kHeader = 48, kExtent = 16;
    if (blockSize == 0) return 0;
    // Rounds up to whole blocks: with 512-byte blocks and a 255-byte name, 319 bytes take (319 +
    // 511) / 512 = 1 block.
    return (kHeader + kExtent + nameBytes + blockSize - 1) / blockSize;
}

std::uint64_t freeForData(const disk_info& d, std::size_t nameBytes)
{
    const std::uint64_t record = recordBlocks(d.block_size, nameBytes);
    // The values are unsigned; without the comparison, a disk with fewer free blocks than the
    // record needs would wrap round to a huge number.
    return d.free_blocks > record ? d.free_blocks - record : 0;
}

std::string fileLabel(const FileEntry& f) { return fmt::format("{} \"{}\"", f.id, printableName(f.info.name)); }

} // namespace StreamCask::cli
