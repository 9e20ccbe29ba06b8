#pragma once
// The arithmetic of uploads and streamed downloads, apart from the threads
// and commands that carry them out, so that it can be checked on its own.
#include <cstddef>
#include <cstdint>

#include "plugin/interface/streamcask_types.hpp"

namespace StreamCask::transfer {

// ---- upload ----------------------------------------------------------------
// Writes are sent asynchronously in chunks of whole blocks just under 64 KiB;
// while more than 64 MiB are in flight the task waits.

inline constexpr std::uint32_t kUploadChunkLimit = 65500;
inline constexpr std::uint64_t kMaxInFlightBytes = 0x3FFFFFF;

// block_size x floor(65500 / block_size); one block when a block is larger
// than that, 0 for a block size of 0.
std::uint32_t uploadChunkBytes(std::uint32_t blockSize);
// ceil(size / block_size) (0 for a block size of 0).
std::uint64_t uploadBlocks(std::uint64_t size, std::uint32_t blockSize);
// Samples a PC file of `size` bytes holds in `format` (0 for an unknown one).
std::uint64_t uploadSamples(std::uint64_t size, FILE_FORMAT format);
// Whether another chunk may be sent with `inFlight` writes outstanding.
inline bool uploadMaySend(std::uint32_t chunk, std::uint64_t inFlight)
{
    return std::uint64_t{chunk} * inFlight <= kMaxInFlightBytes;
}
// `n` rounded up to whole blocks (the chunk is padded with zeros to it).
std::size_t paddedLength(std::size_t n, std::uint32_t blockSize);
// Progress while sending: (sent - chunk x inFlight / block_size) / blocks.
double uploadProgress(std::uint64_t sentBlocks, std::uint64_t inFlight, std::uint32_t chunk, std::uint32_t blockSize,
                      std::uint64_t blocks);
// Progress while waiting for the last writes: 1 - chunk x inFlight / block_size / blocks.
double uploadDrainProgress(std::uint64_t inFlight, std::uint32_t chunk, std::uint32_t blockSize, std::uint64_t blocks);

// ---- streamed download -----------------------------------------------------

struct DownloadPlan {
    std::uint64_t first = 0;      // first byte of the stored file
    std::uint64_t length = 0;     // bytes of the stored file the sink takes (Volts: with the 60 extra)
    std::uint64_t sinkTotal = 0;  // bytes of the output file
    bool head = false;            // the range starts inside a block: read it with readFile first
    std::uint64_t headBlock = 0;  // that block
    std::uint32_t headOffset = 0; // where the range starts in it
    std::uint64_t asyncBlock = 0; // first block of the streamed read
    std::uint32_t asyncCount = 0; // blocks of the streamed read (0: none needed)
};

// The plan for samples [start, stop) of a file stored in `format`, as raw
// bytes or as Volts. Both indices of 12-bit files are rounded down to an even
// sample; a stop before the start gives an empty range. The streamed read
// never asks for blocks past `fileBlocks` (the file's allocated blocks), so
// a Volts range at the end of the file reads only what exists and the sink's
// finish() supplies the rest.
DownloadPlan planDownload(FILE_FORMAT format, std::uint64_t start, std::uint64_t stop, bool volts,
                          std::uint32_t blockSize, std::uint64_t fileBlocks);

} // namespace StreamCask::transfer
