/*
 * Declares partition reads that hold flash_mutex and return 0 on success, and boot-block reads
 * that go through the shared boot buffer.
 */
#pragma once
// Flash partitions /dev/mtd0 ... /dev/mtd9, read only.
#include <cstddef>
#include <cstdint>
#include <mutex>

extern std::mutex flash_mutex;
extern std::uint8_t boot[65536];

int mtd_get_partition_data(int fd, std::uint64_t* size, std::uint32_t* erase_size);
int mtd_read_partition(int partition, void* buffer, std::size_t size, std::uint64_t offset);
int mtd_read_boot_block(int partition, void* destination, std::size_t length, int block);
