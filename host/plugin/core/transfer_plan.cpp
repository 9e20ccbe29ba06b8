/*
 * Turns file sizes, sample ranges and block sizes into byte counts, block counts and progress
 * fractions. The functions keep no state, so a result depends on the arguments alone. A block size
 * of 0 is answered before any division by it; planDownload then returns the byte range with its
 * block fields at their defaults.
 */
#include "transfer_plan.hpp"

#include <algorithm>
#include <limits>

namespace StreamCask::transfer {

// With 4096-byte blocks, 65500 / 4096 gives 15, so a chunk is 61440 bytes.
std::uint32_t uploadChunkBytes(std::uint32_t blockSize)
{
    if (blockSize == 0) return 0;
    if (blockSize > kUploadChunkLimit) return blockSize;
    return blockSize * (kUploadChunkLimit / blockSize);
}

std::uint64_t uploadBlocks(std::uint64_t size, std::uint32_t blockSize)
{
    if (blockSize == 0) return 0;
    return size / blockSize + (size % blockSize != 0);
}

std::uint64_t uploadSamples(std::uint64_t size, FILE_FORMAT format)
{
    switch (format) {
    case StreamCaskInterfaceEnums::REAL_12:
    // Three bytes hold two samples. Dividing first keeps a huge size from overflowing; the second
    // term counts a whole sample in a partial group: 5 bytes give 2 + 1 = 3.
    case StreamCaskInterfaceEnums::REAL_12_RAW: return size / 3 * 2 + (size % 3) * 2 / 3;
    case StreamCaskInterfaceEnums::REAL_16: return size / 2;
    case StreamCaskInterfaceEnums::CPLX_16: return size / 4;
    }
    return 0;
}

std::size_t paddedLength(std::size_t n, std::uint32_t blockSize)
{
    if (blockSize == 0) return n;
    return (n + blockSize - 1) / blockSize * blockSize;
}

double uploadProgress(std::uint64_t sentBlocks, std::uint64_t inFlight, std::uint32_t chunk, std::uint32_t blockSize,
                      std::uint64_t blocks)
{
    if (blocks == 0 || blockSize == 0) return 0;
    const double pending = static_cast<double>(std::uint64_t{chunk} * inFlight / blockSize);
    return (static_cast<double>(sentBlocks) - pending) / static_cast<double>(blocks);
}

double uploadDrainProgress(std::uint64_t inFlight, std::uint32_t chunk, std::uint32_t blockSize, std::uint64_t blocks)
{
    if (blocks == 0 || blockSize == 0) return 1;
    const double pending = static_cast<double>(std::uint64_t{chunk} * inFlight / blockSize);
    return 1 - pending / static_cast<double>(blocks);
}

DownloadPlan planDownload(FILE_FORMAT format, std::uint64_t start, std::uint64_t stop, bool volts,
                          std::uint32_t blockSize, std::uint64_t fileBlocks)
{
    DownloadPlan p;
    std::uint64_t last = 0;
    switch (format) {
    case StreamCaskInterfaceEnums::REAL_12:
    case StreamCaskInterfaceEnums::REAL_12_RAW:
        p.first = start / 2 * 3;
        last = stop / 2 * 3;
        break;
    case StreamCaskInterfaceEnums::REAL_16:
        p.first = 2 * start;
        last = 2 * stop;
        break;
    case StreamCaskInterfaceEnums::CPLX_16:
        p.first = 4 * start;
        last = 4 * stop;
        break;
    }
    p.length = last > p.first ? last - p.first : 0;
    if (volts) {
        // Taken before the 60 is added, so the extra input does not lengthen the output file.
        p.sinkTotal = p.length * 8 / 3;
        p.length += 60;
    } else {
        p.sinkTotal = p.length;
    }
    if (blockSize == 0) return p;

    std::uint64_t block = p.first / blockSize;
    std::uint64_t left = p.length;
    // 16-bit samples 3000 to 10000 with 4096-byte blocks start at byte 6000: block 1, offset 1904.
    // The head supplies 2192 of the 14000 bytes, and the other 11808 need 3 blocks from block 2.
    p.headOffset = static_cast<std::uint32_t>(p.first % blockSize);
    if (p.headOffset != 0) {
        p.head = true;
        p.headBlock = block;
        const std::uint64_t inHead = blockSize - p.headOffset;
        left = left > inHead ? left - inHead : 0;
        ++block;
    }
    p.asyncBlock = block;
    // Never past the file's end; what the range needs beyond it is zeros.
    std::uint64_t count = left / blockSize + (left % blockSize != 0);
    // The comparison keeps the unsigned subtraction from wrapping when the range starts beyond the
    // file.
    count = std::min(count, fileBlocks > block ? fileBlocks - block : 0);
    p.asyncCount =
        static_cast<std::uint32_t>(std::min<std::uint64_t>(count, std::numeric_limits<std::uint32_t>::max()));
    return p;
}

} // namespace StreamCask::transfer
