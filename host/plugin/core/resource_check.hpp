#pragma once
// Checking a compiled Qt resource file (the "streamcask.rcc" entry of the
// data pack) before it is handed to QResource::registerResource, which
// takes a bare pointer and trusts every offset in the bytes it finds there.
//
// Layout (all integers big-endian):
//   header   "qres", u32 version (1..3), u32 tree offset, u32 payload
//            offset, u32 names offset; version 3 adds u32 flags
//   tree     nodes of 14 bytes (version 1) or 22 bytes (2 and 3, with a
//            64-bit modification time): u32 name offset, u16 flags; a
//            directory then has u32 child count and u32 first child, a file
//            u16 country, u16 language and u32 payload offset
//   names    u16 length, u32 hash, then the name in UTF-16
//   payload  u32 size, then the bytes
// Node 0 is the root directory; every other node is the child of exactly
// one directory.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace StreamCask {

// Why the bytes are not a resource file that can be registered safely, or
// nothing when every node, name and payload lies inside them and the tree
// has no loops.
std::optional<std::string> resourceDataProblem(const std::uint8_t* data, std::size_t size);

} // namespace StreamCask
