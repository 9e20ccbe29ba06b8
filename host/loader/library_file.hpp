#pragma once
// Checking a plug-in file before the dynamic loader maps it. The loader maps
// an ELF shared library's segments straight from the file; a segment that
// reaches past the file's end is read as the library starts and ends the
// whole program (SIGBUS), so a cut or half-copied file must be refused
// first.
#include <QString>

#include <optional>
#include <string>

namespace loader {

// Why the file at `path` cannot be loaded safely as a shared library, or
// nothing when it can be handed to the dynamic loader: an ELF file that is
// a shared object whose program headers and every segment lie inside the
// file, or a file that is not ELF at all (the dynamic loader reads such a
// file's first bytes only, and refuses it in its own words).
std::optional<std::string> incompleteLibrary(const QString& path);

} // namespace loader
