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

// The file `idOrName` names: an id when it is a number that is one, else
// the one file of that name. Fails with "No file ... on the instrument" or,
// for a name several files share, a message listing their ids.
FileEntry findFile(Client& client, const std::string& idOrName);

// 3 "capture"
std::string fileLabel(const FileEntry& f);

} // namespace StreamCask::cli
