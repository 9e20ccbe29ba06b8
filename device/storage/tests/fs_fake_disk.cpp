// The in-memory disk of the file-system tests, with power-cut fault
// injection.
#include "fs_fake_disk.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "queues/msgque.hpp"
#include "storage/dma.hpp"
#include "storage/file.hpp"

namespace fs_fake {
namespace {

// Keeps a disk in memory as a map from block number to bytes and serves it through a block_device
// whose calls can be made to fail on cue. One shared state holds the blocks, the counters and the
// pending faults: the free functions arm faults and inspect blocks, and the device calls consult
// that state as they run. Data moves through DMA buffers, so a pool has to be made before a
// transfer can succeed. Cuts and stalls are armed relative to running counters, which reset
// zeroes.
struct state {
    std::uint32_t block_size = 512;
    std::uint64_t total_blocks = 1u << 20;
    std::uint32_t max_transfer = 128 * 1024;
    image disk;
    bool powered = true;
    std::optional<std::uint64_t> cut_at; // absolute write-command number
    std::optional<std::uint64_t> torn;
    std::uint64_t commands = 0;
    std::uint64_t writes = 0;
    std::uint64_t reads = 0;
    std::uint64_t read_runs = 0;
    bool recording = false;
    std::vector<file_segment> written; // runs of every write call, in order, while recording
    std::vector<file_segment> bad_reads;
    std::optional<std::uint64_t> stall_at; // absolute write-call number
    bool stall_lands = false;
    std::vector<std::string> errors;
    void* pool_memory = nullptr;
};

state& s()
{
    static state instance;
    return instance;
}

void store(std::uint64_t block, const std::uint8_t* data)
{
    // A stored block is exactly block_size bytes long, which load relies on when it copies that
    // many back.
    auto& b = s().disk[block];
    b.assign(data, data + s().block_size);
}

void load(std::uint64_t block, std::uint8_t* data)
{
    auto it = s().disk.find(block);
    if (it == s().disk.end())
        std::memset(data, 0, s().block_size);
    else
        std::memcpy(data, it->second.data(), s().block_size);
}

} // namespace

// The DMA pool is left alone, but the transfer limit returns to its default, so set_max_transfer
// has to come after this call.
void reset(std::uint32_t block_size, std::uint64_t total_blocks)
{
    auto& st = s();
    st.block_size = block_size;
    st.total_blocks = total_blocks;
    st.max_transfer = 128 * 1024;
    st.disk.clear();
    st.powered = true;
    st.cut_at.reset();
    st.torn.reset();
    st.commands = st.writes = st.reads = st.read_runs = 0;
    st.recording = false;
    st.written.clear();
    st.bad_reads.clear();
    st.stall_at.reset();
    st.errors.clear();
}

void set_max_transfer(std::uint32_t bytes) { s().max_transfer = bytes; }

void cut_power_after(std::uint64_t k, std::optional<std::uint64_t> torn_blocks)
{
    // The counter is raised before it is compared: with 5 commands issued and k = 2, command 6 is
    // stored whole and command 7 is the one that cuts the power.
    s().cut_at = s().commands + k;
    s().torn = torn_blocks;
}

void power_on()
{
    s().powered = true;
    // A cut number left behind would already be reached, and the next write command would cut the
    // power again.
    s().cut_at.reset();
    s().torn.reset();
}

bool powered() { return s().powered; }
std::uint64_t write_commands() { return s().commands; }
std::uint64_t write_calls() { return s().writes; }
std::uint64_t read_calls() { return s().reads; }
std::uint64_t read_runs() { return s().read_runs; }
std::vector<file_segment> written_runs() { return s().written; }
void record_written_runs()
{
    s().recording = true;
    s().written.clear();
}

void stall_write(std::uint64_t k, bool landing)
{
    s().stall_at = s().writes + k;
    s().stall_lands = landing;
}

std::vector<std::string> queued_errors() { return s().errors; }

void fail_reads(std::uint64_t first, std::uint64_t end) { s().bad_reads.push_back({first, end}); }
void clear_read_failures() { s().bad_reads.clear(); }

std::vector<std::uint8_t> peek(std::uint64_t block, std::uint64_t count)
{
    std::vector<std::uint8_t> out(count * s().block_size);
    for (std::uint64_t i = 0; i < count; ++i)
        load(block + i, out.data() + i * s().block_size);
    return out;
}

void poke(std::uint64_t block, const std::vector<std::uint8_t>& bytes)
{
    // The byte count must be a multiple of the block size, since each store reads one full block.
    for (std::uint64_t i = 0; i * s().block_size < bytes.size(); ++i)
        store(block + i, bytes.data() + i * s().block_size);
}

image snapshot() { return s().disk; }
// Replaces the blocks only; power, counters and armed faults stay. The image must have been taken
// with the current block size.
void restore(const image& disk) { s().disk = disk; }

void make_pool(std::uint32_t bytes)
{
    // The earlier pool goes first, as its pointer is about to be overwritten.
    drop_pool();
    s().pool_memory = std::aligned_alloc(4096, bytes);
    dma_alloc = std::make_unique<dma::alloc>(s().pool_memory, 0x20000000u, bytes, 4096u);
}

void drop_pool()
{
    // The allocator goes before the memory it was built over. Calling this with no pool does
    // nothing, since freeing null is allowed.
    dma_alloc.reset();
    std::free(s().pool_memory);
    s().pool_memory = nullptr;
}

} // namespace fs_fake

namespace fs_fake {
namespace {

class memory_disk : public block_device {
public:
    std::uint32_t block_size() const override { return s().block_size; }
    std::uint64_t total_blocks() const override { return s().total_blocks; }

    dma::allocation buffer(std::uint64_t bytes) override
    {
        // An empty allocation makes the later read or write return not_done. The upper bound keeps
        // the cast to 32 bits from truncating.
        if (!dma_alloc || bytes == 0 || bytes > std::numeric_limits<std::uint32_t>::max())
            return {};
        return dma_alloc->allocate(static_cast<std::uint32_t>(bytes));
    }

    io read_runs(std::span<const file_segment> runs, dma::allocation& buffer, std::chrono::milliseconds) override
    {
        auto& st = s();
        // Counted before the checks, so calls that fail are included.
        ++st.reads;
        if (!st.powered || !buffer)
            return io::not_done;
        auto* out = buffer.as<std::uint8_t>();
        for (const auto& blocks : runs) {
            ++st.read_runs;
            for (const auto& bad : st.bad_reads)
                if (blocks.start < bad.end && bad.start < blocks.end)
                    return io::not_done;
            // The output pointer carries on across runs, so their blocks lie back to back in the
            // buffer.
            for (std::uint64_t b = blocks.start; b < blocks.end; ++b, out += st.block_size) {
                if (b >= st.total_blocks)
                    return io::not_done;
                load(b, out);
            }
        }
        return io::done;
    }

    io write_runs(std::span<const file_segment> runs, dma::allocation& buffer) override
    {
        auto& st = s();
        ++st.writes;
        if (!st.powered || !buffer)
            return io::not_done;
        const bool stalled = st.stall_at && st.writes == *st.stall_at;
        if (stalled) {
            // Disarmed at once, so only one call stalls. Without landing, the call returns before
            // anything is recorded, counted as a command or stored.
            st.stall_at.reset();
            if (!st.stall_lands)
                return io::not_done;
        }
        // At least one block per command, or the loop below would never advance. With 128 KiB and
        // 512-byte blocks it is 256, so a run of 600 blocks takes commands of 256, 256 and 88.
        const std::uint64_t per_command = std::max<std::uint64_t>(1, st.max_transfer / st.block_size);
        const auto* in = buffer.as<const std::uint8_t>();
        for (const auto& blocks : runs) {
            // Noted before storing, so a run interrupted by a power cut is still listed in full.
            if (st.recording)
                st.written.push_back(blocks);
            for (std::uint64_t b = blocks.start; b < blocks.end;) {
                const std::uint64_t n = std::min(per_command, blocks.end - b);
                ++st.commands;
                std::uint64_t stored = n;
                const bool last = st.cut_at && st.commands >= *st.cut_at;
                // A torn value of 10 keeps the first 10 blocks of a 256-block command, and 0 keeps
                // none.
                if (last && st.torn)
                    stored = std::min(n, *st.torn);
                for (std::uint64_t i = 0; i < stored; ++i) {
                    if (b + i >= st.total_blocks)
                        return io::not_done;
                    store(b + i, in + i * st.block_size);
                }
                // The final command's blocks are stored by now; the rest of this run and any later
                // runs are dropped.
                if (last) {
                    st.powered = false;
                    return io::not_done;
                }
                b += n;
                in += n * st.block_size;
            }
        }
        if (stalled) {
            buffer.reset(); // taken, as the engine takes the buffer of a wait that ended
            return io::may_land;
        }
        return io::done;
    }
};

} // namespace

block_device& device()
{
    static memory_disk instance;
    return instance;
}

} // namespace fs_fake

// The error queue of the device program, as the file system reports to it.
int QueError(const char* text, int, int)
{
    // Null text is queued as an empty string, because building a std::string from a null pointer
    // is undefined.
    fs_fake::s().errors.emplace_back(text ? text : "");
    return 0;
}
