#pragma once
// Device nodes, physical memory and instrument paths.
//
// Paths are written in the code exactly as they are on the instrument
// ("/dev/mem", "/sys/class/gpio/export", "/home/root/native_socket", ...).
// The backend resolves them: unchanged on the instrument, rooted at the
// emulated instrument's state directory ($TESSIV_ROOT) here.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/registers.hpp"

namespace platform {

// The real file-system path of an instrument path.
std::string path(std::string_view instrument_path);

// Opens a device node with open(2) flags. Returns a descriptor or -1 with
// errno set. Nodes that are not plain files on the emulated instrument (the
// USB gadget endpoints, /dev/xdevcfg) still give a descriptor that reads and
// writes as the real node does: the endpoints as byte streams, the FPGA
// configuration port as a sink for the bitstream.
int open_node(const char* instrument_path, int flags);

// ioctl(2) on a descriptor from open_node. The emulated instrument answers the
// requests the program makes of its nodes: MEMGETINFO on a flash partition
// (from the partition file's size) and the bus-address query of /dev/dma.
int ioctl_node(int fd, unsigned long request, void* argument);

// Closes a descriptor from open_node (the model may act on the close).
int close_node(int fd);

// Maps `length` bytes of registers at `offset` of node `fd`: for /dev/mem the
// offset is the physical address, for a PCI resource file the offset in the
// BAR. Returns nullptr with errno set on failure. The window stays valid until
// unmap_registers or the end of the process; `fd` may be closed at once.
Registers* map_registers(int fd, std::uint64_t offset, std::size_t length);
void unmap_registers(Registers* window, std::size_t length);

// Maps memory that devices read and write by bus address: the FPGA sample
// rings through /dev/mem, the reserved region of /dev/uio0, the DMA region of
// /dev/dma. Returns nullptr with errno set on failure.
void* map_memory(int fd, std::uint64_t offset, std::size_t length);
int unmap_memory(void* address, std::size_t length);

} // namespace platform
