#pragma once
// Files on the instrument as the commands name them: by id (the descriptor
// `ls` shows) or by name.
#include <cstdint>
#include <string>
#include <vector>

#include "cli_client.hpp"

namespace StreamCask::cli {

struct FileEntry {
    std::uint64_t id = 0;
    file info;
};

// Every file, in the instrument's order (ascending ids).
std::vector<FileEntry> listAll(Client& client);

// The file `idOrName` names: "#3" is the id 3; otherwise the one file of
// that name, and where no file has the name, a number is taken as an id (a
// file named "3" is reached by its name, the file with id 3 then as "#3").
// Fails with "No file ... on the instrument" or, for a name several files
// share, a message listing their ids.
FileEntry findFile(Client& client, const std::string& idOrName);

// Fails with ExceptionFormat when `name` cannot be a file's name: empty, or
// with a "/", a line break or another control character. `what` says whose
// name it is ("create", "mv").
void checkName(const std::string& what, const std::string& name);

// A name as the listings show it: control characters (C0, DEL, C1) and
// bytes that are no UTF-8 escaped (\n, \t, \x1b, ...), the rest as it is.
std::string printableName(const std::string& name);

// The blocks the instrument's disk gives a new file's record (its header,
// one extent and its name of `nameBytes`) besides the file's own blocks.
std::uint64_t recordBlocks(std::uint32_t blockSize, std::size_t nameBytes);
// The free space a new file's data can have, in blocks: the disk's free
// blocks less the file's record (by default for the longest name, 255
// bytes). What the commands report as free and check a new file against.
std::uint64_t freeForData(const disk_info& d, std::size_t nameBytes = 255);
inline std::uint64_t freeBytesForData(const disk_info& d, std::size_t nameBytes = 255)
{
    return freeForData(d, nameBytes) * d.block_size;
}

// 3 "capture" (the name printable)
std::string fileLabel(const FileEntry& f);

} // namespace StreamCask::cli
