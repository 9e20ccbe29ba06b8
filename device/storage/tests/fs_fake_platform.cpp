// The platform calls of the DMA pool, for tests that build the pool over
// ordinary memory: there is no /dev/dma here.
#include <cerrno>

#include "platform/nodes.hpp"

namespace platform {
int open_node(const char*, int)
{
    errno = ENOENT;
    return -1;
}
int ioctl_node(int, unsigned long, void*)
{
    errno = ENOTTY;
    return -1;
}
int close_node(int) { return 0; }
void* map_memory(int, std::uint64_t, std::size_t)
{
    errno = ENODEV;
    return nullptr;
}
int unmap_memory(void*, std::size_t) { return 0; }
} // namespace platform
