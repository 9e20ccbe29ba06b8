#pragma once
// Writing whole buffers, and copying a file into a device node or another
// file, without a shell.
#include <cstddef>
#include <string>

// Writes all `length` bytes, retrying after interruptions and waiting for
// room on a non-blocking descriptor. 0, or the failed write's result.
int writeall(int fd, const void* data, std::size_t length);

// Copies everything readable from `in` to `out` (both stay open). False on a
// read or write error.
bool copy_stream(int in, int out);

// Copies the file at `source` into the instrument node `node` (opened with
// platform::open_node), closing both. False when any step fails.
bool copy_into_node(const std::string& source, const char* node);

// Copies the file at `from` over the file at `to`.
bool copy_file(const std::string& from, const std::string& to);
