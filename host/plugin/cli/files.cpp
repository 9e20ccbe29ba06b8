#include "files.hpp"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "zellib/exception_format.hpp"

namespace StreamCask::cli {

std::vector<FileEntry> listAll(Client& client)
{
    std::vector<FileEntry> out;
    for (std::uint64_t id : client.listFiles()) out.push_back(FileEntry{id, client.fileInfo(id)});
    return out;
}

FileEntry findFile(Client& client, const std::string& idOrName)
{
    const std::vector<std::uint64_t> ids = client.listFiles();
    const bool digits = !idOrName.empty() && idOrName.size() <= 19 &&
                        std::all_of(idOrName.begin(), idOrName.end(), [](unsigned char c) { return std::isdigit(c); });
    if (digits) {
        const std::uint64_t id = std::stoull(idOrName);
        if (std::find(ids.begin(), ids.end(), id) != ids.end()) return FileEntry{id, client.fileInfo(id)};
    }
    std::vector<FileEntry> named;
    for (std::uint64_t id : ids) {
        file f = client.fileInfo(id);
        if (f.name == idOrName) named.push_back(FileEntry{id, std::move(f)});
    }
    if (named.size() == 1) return named.front();
    if (named.empty())
        throw ExceptionFormat("No file with the {} \"{}\" on the instrument (streamcask ls lists them)",
                              digits ? "id or name" : "name", idOrName);
    std::string list;
    for (const auto& f : named) list += fmt::format("{}{}", list.empty() ? "" : ", ", f.id);
    throw ExceptionFormat("Several files are named \"{}\" (ids {}); give the id", idOrName, list);
}

std::string fileLabel(const FileEntry& f) { return fmt::format("{} \"{}\"", f.id, f.info.name); }

} // namespace StreamCask::cli
