// The transfer engine and file system are not there yet: start-up and
// shutdown call these, the status record stays all zero.
#include "storage/filesystem.hpp"
#include "storage/nvme_io.hpp"

namespace nvme_io {
int init() { return 0; }
void shutdown() {}
status get_status() { return {}; }
} // namespace nvme_io

int init_filesystem() { return 0; }
