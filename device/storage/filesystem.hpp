#pragma once
// The extent-based file system on the NVMe disk.
int init_filesystem();
