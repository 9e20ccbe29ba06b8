#pragma once
// The transfer engine between FPGA rings, memory and disk.
#include <cstdint>

namespace nvme_io {

// Progress of the running transfers, in disk blocks.
struct status {
    std::uint64_t rx_done = 0;
    std::uint64_t rx_total = 0;
    std::uint64_t tx_done = 0;
    std::uint64_t tx_total = 0;
};

int init();
void shutdown();
status get_status();

} // namespace nvme_io
