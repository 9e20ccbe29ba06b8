#pragma once
// The emulated NVMe SSD behind PCI BAR 0 of 0000:01:00.0.
//
// A controller of the NVM Express base specification as a careful device
// implements it: the controller registers and doorbells in an 8 KiB window,
// an admin queue and up to 64 I/O queue pairs, the admin commands Identify
// (controller, namespace), Set/Get Features Number of Queues, Create/Delete
// I/O Submission and Completion Queue, and the I/O commands Read, Write and
// Flush with PRP1, PRP2 and PRP lists. One namespace (id 1) whose blocks live
// in a sparse disk image. Data moves to and from emulated physical memory by
// bus address: the DMA region or the FPGA sample rings.
//
// Contract for drivers:
// - The model runs on its own thread. A doorbell write wakes it; it fetches
//   entries, executes them and posts phase-tagged completions (with SQ head
//   and command id) in order per submission queue. Memory the driver writes
//   before a doorbell write is seen by the model; a completion's fields are
//   written before its status dword (read that one with acquire ordering).
// - CC.EN 0->1 sets CSTS.RDY after a short delay, with the admin queue from
//   AQA/ASQ/ACQ; an invalid configuration leaves RDY clear. CC.EN 1->0 resets
//   the controller (every queue is gone, commands in flight are dropped).
//   CC.SHN != 0 completes a shutdown: CSTS.SHST = 10b after a short delay,
//   until the next enable.
// - Every bad command is rejected with the status a real device returns
//   (invalid opcode, invalid field, invalid namespace, LBA out of range,
//   PRP offset invalid, data transfer error, invalid queue identifier / size,
//   completion queue invalid, invalid queue deletion, command sequence error);
//   nothing a real device would reject is accepted. Bad doorbell writes (no
//   such queue, value out of range, head beyond what was posted) are ignored
//   and counted.
// - No volatile write cache: a completed write is in the image. Flush
//   completes at once.
// - Reads and Writes that follow each other in one submission queue and
//   continue each other on the disk (same opcode, the next block) run as one
//   host transfer (preadv / pwritev), as many as the completion queue has
//   room for, up to kMaxBatchBytes; each still completes with its own
//   status, in order. The image is allocated ahead of the writes, kGrowStep
//   at a time (what it holds stays as it is), so a stream of writes does not
//   pay for filling holes block by block. The controller thread runs at
//   real-time priority where the OS grants it (realtime.hpp).
//
// Pacing for tests that need a slow or stalled disk: hold_io(k) lets k more
// I/O commands start and holds the rest (admin commands always run) until
// release_io(); set_io_delay() makes every I/O command take at least that
// long (one command at a time); the option write_delay (the knob
// ssd_write_delay_us) does the same for Write commands from power-on.
//
// Power-cut fault injection: with after_writes = k, the k-th valid Write
// command from then on reaches the image (only a prefix of its blocks with
// torn_write), and power is lost right after it: neither its completion nor
// any later one is posted, and no later command reaches the image (also
// within a merged transfer, whose commands before it complete). Registers
// keep answering (so a driver's shutdown handshake still finishes) until
// power_cycle(). In-process tests reach the instrument's SSD with
//   instrument.model<emu::Ssd>(emu::Ssd::kNodePath, 0)
// and arm it with set_fault(); the knobs ssd_power_cut_after_writes and
// ssd_torn_write arm it from power-on.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <sys/uio.h>

#include "common/hw/nvme.hpp"
#include "emulator/register_model.hpp"

namespace emu {

class Config;
class PhysicalMemory;

// What a power cut does. The default is no fault.
struct SsdFault {
    std::uint64_t power_cut_after_writes = 0; // k; 0 = off
    bool torn_write = false;                  // the k-th write stores only a prefix
    // Blocks of the torn write that reach the image; kHalf = half of them,
    // rounded down. Clamped to the write's length.
    static constexpr std::uint32_t kHalf = 0xFFFFFFFF;
    std::uint32_t torn_blocks = kHalf;
};

struct SsdOptions {
    std::uint32_t block_size = 512;                   // 512 or 4096
    std::uint64_t capacity = std::uint64_t(64) << 30; // bytes, a multiple of block_size
    std::uint32_t mdts = 128 * 1024;                  // bytes per command: 8 KiB times a power of two
    std::uint32_t max_queue_entries = 1024;           // CAP.MQES + 1, 2 ... 65536
    std::string serial = "TSV30E000001";              // Identify serial number (up to 20 chars)
    std::chrono::microseconds ready_delay{1000};      // CC.EN / CC.SHN to CSTS
    std::uint8_t timeout_units = 4;                   // CAP.TO, 500 ms units
    std::chrono::microseconds write_delay{0};         // each Write takes at least this long
    SsdFault fault;

    // The ssd_* knobs (and the serial number) of an instrument's
    // configuration. Throws ConfigError for inconsistent values.
    static SsdOptions from_config(const Config& config);
};

class Ssd : public RegisterModel {
public:
    // BAR 0 of the SSD as the instrument offers it.
    static constexpr const char* kNodePath = nvme_disk::kBar0;
    static constexpr std::uint32_t kWindowSize = nvme_disk::kBar0Window;
    static constexpr std::uint16_t kMaxIoQueues = 64;
    static constexpr std::uint16_t kVendorId = 0x7E55;
    static constexpr std::uint32_t kVersion = 0x00010400; // 1.4.0
    // The most one merged transfer moves, and the image's allocation step.
    static constexpr std::size_t kMaxBatchBytes = std::size_t(2) << 20;
    static constexpr std::uint64_t kGrowStep = std::uint64_t(16) << 20;

    // Opens (creating it sparse, or growing it to the capacity) the disk image
    // and starts the controller thread. Throws std::system_error when the image
    // cannot be opened or sized, std::invalid_argument for bad options.
    Ssd(const PhysicalMemory& memory, std::filesystem::path image, SsdOptions options = {});
    ~Ssd() override;
    Ssd(const Ssd&) = delete;
    Ssd& operator=(const Ssd&) = delete;

    std::uint32_t read(std::uint32_t offset) override;
    void write(std::uint32_t offset, std::uint32_t value) override;

    const SsdOptions& options() const { return options_; }
    const std::filesystem::path& image() const { return image_; }

    // Arms (or, with k = 0, disarms) the power cut; writes are counted from
    // this call on.
    void set_fault(const SsdFault& fault);
    bool power_lost() const;
    // Valid Write commands counted since the last set_fault or power_cycle.
    std::uint64_t write_commands() const;
    // Power comes back: the controller is as after power-on (disabled, no
    // queues), the fault is disarmed and the counters are zero. The image
    // keeps what reached it.
    void power_cycle();

    void hold_io(std::uint64_t after = 0);
    void release_io();
    void set_io_delay(std::chrono::microseconds delay);
    // I/O commands taken for execution since the model started, and the
    // host transfers (preadv / pwritev runs) that carried their data.
    std::uint64_t io_commands() const;
    std::uint64_t io_transfers() const;

    // Called after completions the controller posts (on its thread, with
    // its lock held: the hook must not touch the SSD), so that a driver can
    // sleep until its commands complete instead of polling, as an interrupt
    // would let it. Coalesced as a controller's interrupts are: once for up
    // to kCoalescedCompletions posted back to back, at the latest when the
    // controller runs out of work, a command starts kCoalescingTime after
    // the oldest unsignalled one or a transfer of more than
    // kCoalescedBatchBytes starts (a stream of small reads wakes the driver
    // once per run, not once per read). Null removes it.
    void on_completion(void (*hook)()) { completion_hook_ = hook; }
    static constexpr unsigned kCoalescedCompletions = 16;
    static constexpr std::chrono::microseconds kCoalescingTime{20};
    static constexpr std::size_t kCoalescedBatchBytes = 128 << 10;

    // Doorbell writes, all of them and those that were ignored as invalid.
    std::uint64_t doorbell_writes() const;
    std::uint64_t bad_doorbell_writes() const;

private:
    struct SubmissionQueue {
        bool exists = false;
        std::uint64_t base = 0;
        std::uint32_t size = 0;
        std::uint32_t head = 0;
        std::uint32_t tail = 0;
        std::uint16_t cqid = 0;
    };
    struct CompletionQueue {
        bool exists = false;
        std::uint64_t base = 0;
        std::uint32_t size = 0;
        std::uint32_t head = 0; // as the host last reported it
        std::uint32_t tail = 0;
        std::uint8_t phase = 1;
    };
    // What executing a command produced.
    struct Result {
        std::uint8_t sct = 0;
        std::uint8_t sc = 0;
        std::uint32_t dw0 = 0;
        bool post = true; // false: power was lost, nothing is posted
    };
    // One 64-byte submission queue entry (hw/nvme.hpp).
    using Command = nvm::command;
    // Host memory of a transfer, as (pointer, length) pieces.
    struct Piece {
        unsigned char* data;
        std::size_t length;
    };
    // An I/O command of a batch: where its completion goes and what it moves.
    struct IoCommand {
        Command cmd;
        std::uint32_t sq_head = 0; // the head after it
        bool moves = false;        // a valid Read or Write: its data is below
        std::uint64_t offset = 0;  // in the image
        std::size_t bytes = 0;
        std::size_t store = 0; // bytes that reach the image (a torn write stores fewer)
        std::size_t first_piece = 0, pieces = 0;
        Result result;
    };

    void run();
    void handle_cc(std::uint32_t value);
    void handle_doorbell(std::uint32_t offset, std::uint32_t value);
    void reset_locked();
    void enable_locked();
    bool process_one(std::unique_lock<std::mutex>& lock);
    void take_continuations(SubmissionQueue& sq, const CompletionQueue& cq); // holds mutex_
    void post(std::uint16_t cqid, std::uint16_t sqid, std::uint32_t sq_head, std::uint16_t cid, const Result& result);
    // Calls the completion hook for what was posted since its last call.
    void signal_completions();
    // The bytes the batch being started moves.
    std::size_t batch_bytes() const;
    std::size_t page_size() const;

    // Commands (ssd_commands.cpp). Admin commands run with the lock held,
    // I/O commands without it.
    Result admin(const Command& cmd);
    Result identify(const Command& cmd);
    Result features(const Command& cmd, bool set);
    Result create_cq(const Command& cmd);
    Result create_sq(const Command& cmd);
    Result delete_sq(const Command& cmd);
    Result delete_cq(const Command& cmd);
    Result io(const Command& cmd); // Flush and unknown opcodes
    // Runs batch_ (I/O commands, the first of any kind, the rest Reads or
    // Writes like it), setting each one's result.
    void run_batch(std::size_t page);
    Result prepare(IoCommand& c, std::size_t page);
    bool count_writes(std::size_t& end);
    std::size_t move(bool is_write, std::size_t first, std::size_t end);
    void allocate_ahead(std::uint64_t offset, std::size_t bytes);
    // The PRP entries' pieces; an error status when they are bad.
    Result map_prps(std::uint64_t prp1, std::uint64_t prp2, std::size_t bytes, std::size_t page,
                    std::vector<Piece>& pieces) const;
    Result copy_out(const Command& cmd, const void* data, std::size_t bytes);
    void lose_power_if(bool cut);

    const PhysicalMemory& memory_;
    const std::filesystem::path image_;
    const SsdOptions options_;
    int fd_ = -1;

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    bool stop_ = false;

    // Registers.
    std::uint32_t cc_ = 0;
    std::uint32_t csts_ = 0;
    std::uint32_t aqa_ = 0;
    std::uint64_t asq_ = 0;
    std::uint64_t acq_ = 0;
    std::uint32_t intms_ = 0;
    // A pending CSTS change (ready or shutdown) and when it becomes visible.
    bool ready_pending_ = false;
    bool shutdown_pending_ = false;
    std::chrono::steady_clock::time_point due_{};

    // Controller state, reset with CC.EN.
    bool ready_ = false;
    std::uint64_t generation_ = 0; // bumped by each reset
    std::vector<SubmissionQueue> sqs_;
    std::vector<CompletionQueue> cqs_;
    bool queues_created_ = false;
    std::uint16_t granted_sqs_ = kMaxIoQueues;
    std::uint16_t granted_cqs_ = kMaxIoQueues;
    std::uint16_t next_sq_ = 0; // round robin

    // Pacing.
    bool io_held_ = false;
    std::uint64_t io_budget_ = 0; // commands still let through while held
    std::chrono::microseconds io_delay_{0};
    std::uint64_t io_count_ = 0;
    std::atomic<std::uint64_t> io_transfers_{0};

    // The batch being run (controller thread only; kept to reuse its memory).
    std::vector<IoCommand> batch_;
    std::vector<Piece> pieces_;
    std::vector<iovec> iov_;
    std::vector<std::uint8_t> allocated_; // per kGrowStep of the image: allocated this session

    // Faults.
    SsdFault fault_;
    bool power_lost_ = false;
    std::uint64_t write_count_ = 0;
    std::atomic<std::uint64_t> doorbells_{0};
    std::atomic<std::uint64_t> bad_doorbells_{0};
    std::atomic<void (*)()> completion_hook_{nullptr};
    // Completions posted since the hook was last called, and when the
    // oldest of them was (controller thread, under the lock).
    unsigned unsignalled_ = 0;
    std::chrono::steady_clock::time_point oldest_unsignalled_{};

    std::thread thread_;
};

// Registers the SSD's BAR 0 window; called by register_standard_models().
void register_ssd_model();

} // namespace emu
