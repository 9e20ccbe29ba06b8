// The emulated SSD: controller registers, doorbells, queues and the
// controller thread. Command execution is in ssd_commands.cpp.
#include "emulator/ssd.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <cstring>
#include <pthread.h>
#include <stdexcept>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "emulator/config.hpp"
#include "emulator/instrument.hpp"
#include "emulator/physmem.hpp"
#include "emulator/realtime.hpp"

namespace emu {
namespace {

using namespace nvm::reg;

// Identify reports the limit as a power of two of 4 KiB pages where 0 means
// "no limit", so the smallest limit it can state is 8 KiB.
bool valid_mdts(std::uint32_t mdts) { return mdts >= 8192 && std::has_single_bit(mdts); }

} // namespace

// Turns the ssd_* settings into checked options. The casts narrow the configuration integers
// without a range test here; the checks below cover capacity and transfer size, and the
// constructor tests the queue limit again.
SsdOptions SsdOptions::from_config(const Config& config)
{
    SsdOptions o;
    // Two sizes exist: the setting "4096" selects 4096, and whatever else is configured means 512.
    o.block_size = config.is("ssd_block_size", "4096") ? 4096 : 512;
    o.capacity = static_cast<std::uint64_t>(config.integer("ssd_capacity"));
    o.mdts = static_cast<std::uint32_t>(config.integer("ssd_mdts"));
    o.max_queue_entries = static_cast<std::uint32_t>(config.integer("ssd_max_queue_entries"));
    o.timeout_units = static_cast<std::uint8_t>(config.integer("ssd_timeout"));
    o.fault.power_cut_after_writes = static_cast<std::uint64_t>(config.integer("ssd_power_cut_after_writes"));
    o.fault.torn_write = config.boolean("ssd_torn_write");
    o.write_delay = std::chrono::microseconds(config.integer("ssd_write_delay_us"));
    // The number is padded to six upper-case hex digits, so serial 0x1 gives TSV30E000001, the
    // same as the default in SsdOptions.
    o.serial = fmt::format("TSV30E{:06X}", config.hex("serial"));
    // The second test is what catches a capacity of 0, which passes the modulo. With 4096-byte
    // blocks, 10000 bytes fails the first test because 1808 bytes are left over.
    if (o.capacity % o.block_size || o.capacity < o.block_size)
        throw ConfigError(
            fmt::format("ssd_capacity {} is not a whole number of {}-byte blocks", o.capacity, o.block_size));
    if (!valid_mdts(o.mdts))
        throw ConfigError(fmt::format("ssd_mdts {} is not 8192 times a power of two", o.mdts));
    return o;
}

// Options may also be filled in by hand without from_config(), so they are checked again here.
// Nothing has been opened or started while these checks run, so a throw leaves nothing to undo.
Ssd::Ssd(const PhysicalMemory& memory, std::filesystem::path image, SsdOptions options)
    : memory_(memory), image_(std::move(image)), options_(std::move(options)), fault_(options_.fault)
{
    if (options_.block_size != 512 && options_.block_size != 4096)
        throw std::invalid_argument("ssd block size must be 512 or 4096");
    if (options_.capacity < options_.block_size || options_.capacity % options_.block_size)
        throw std::invalid_argument("ssd capacity must be a whole number of blocks");
    if (!valid_mdts(options_.mdts))
        throw std::invalid_argument("ssd mdts must be 8192 times a power of two");
    // The count is reported minus one in a 16-bit field, so 65536 becomes 0xFFFF. A ring keeps one
    // slot free, which is why a single entry could not hold anything.
    if (options_.max_queue_entries < 2 || options_.max_queue_entries > 65536)
        throw std::invalid_argument("ssd queue entries must be 2 ... 65536");

    // No O_TRUNC: an existing image keeps its contents from one run to the next.
    fd_ = ::open(image_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ < 0)
        throw std::system_error(errno, std::generic_category(), "opening disk image " + image_.string());
    struct stat st {};
    // An image is only ever grown. One larger than the capacity is left alone, and the bytes
    // ftruncate adds are a hole that reads as zeros.
    if (::fstat(fd_, &st) != 0 || (static_cast<std::uint64_t>(st.st_size) < options_.capacity &&
                                   ::ftruncate(fd_, static_cast<off_t>(options_.capacity)) != 0)) {
        // close() may overwrite errno, so it is saved first. The destructor does not run when a
        // constructor throws, so the descriptor has to be closed here.
        int error = errno;
        ::close(fd_);
        throw std::system_error(error, std::generic_category(), "sizing disk image " + image_.string());
    }

    // One flag per 16 MiB step, rounded up so that a partial last step has its own: 64 GiB needs
    // 4096 flags, 64 GiB plus one block 4097.
    allocated_.assign((options_.capacity + kGrowStep - 1) / kGrowStep, 0);
    // One more than the I/O queues because index 0 is the admin pair; queue ids index these
    // vectors directly.
    sqs_.resize(kMaxIoQueues + 1);
    cqs_.resize(kMaxIoQueues + 1);
    // Must come last: run() uses the descriptor, the flags and the queue tables at once.
    thread_ = std::thread([this] { run(); });
}

Ssd::~Ssd()
{
    {
        // Setting the flag under the lock keeps it from falling between the thread's test of stop_
        // and its wait, where the wakeup would be lost and join() would hang.
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    // The thread may still be moving data through fd_, so it has to end before the descriptor is
    // closed.
    thread_.join();
    ::close(fd_);
}

// CC.MPS 0 means 4096 bytes and 1 means 8192; enable_locked() accepts only 0.
std::size_t Ssd::page_size() const { return std::size_t(4096) << cc_mps(cc_); }

std::uint32_t Ssd::read(std::uint32_t offset)
{
    std::lock_guard lock(mutex_);
    // The queue limit is stored minus one. With the defaults the low half reads 0x040103FF
    // (timeout 4, contiguous bit, 1023) and the high half 0x20, which is bit 37. The doorbell
    // stride of 0 is what lets handle_doorbell() divide by 4.
    std::uint64_t cap = std::uint64_t(options_.max_queue_entries - 1) |
                        (std::uint64_t(1) << 16) // queues must be contiguous
                        | (std::uint64_t(options_.timeout_units) << 24) |
                        (std::uint64_t(1) << 37); // NVM command set; DSTRD 0, 4 KiB pages only
    switch (offset) {
    case CAP: return static_cast<std::uint32_t>(cap);
    case CAP + 4: return static_cast<std::uint32_t>(cap >> 32);
    case VS: return kVersion;
    case INTMS:
    case INTMC: return intms_;
    case CC: return cc_;
    case CSTS: return csts_;
    case AQA: return aqa_;
    case ASQ: return static_cast<std::uint32_t>(asq_);
    case ASQ + 4: return static_cast<std::uint32_t>(asq_ >> 32);
    case ACQ: return static_cast<std::uint32_t>(acq_);
    case ACQ + 4: return static_cast<std::uint32_t>(acq_ >> 32);
    default: // doorbells are write-only
        unexpected_read("SSD", offset);
        return 0;
    }
}

void Ssd::write(std::uint32_t offset, std::uint32_t value)
{
    // Cases that return only store a value and give the controller thread nothing to do. CC and
    // doorbell writes fall out of the switch to the wakeup at the end.
    std::unique_lock lock(mutex_);
    switch (offset) {
    case INTMS: intms_ |= value; return;
    case INTMC: intms_ &= ~value; return;
    case CC: handle_cc(value); break;
    // The admin queue registers are only read at enable.
    case AQA: aqa_ = value & AQA_MASK; return;
    // The 64-bit base arrives as two 32-bit writes in either order, so each half is replaced
    // without touching the other.
    case ASQ: asq_ = (asq_ & ~std::uint64_t(0xFFFFFFFF)) | value; return;
    case ASQ + 4: asq_ = (asq_ & 0xFFFFFFFF) | (std::uint64_t(value) << 32); return;
    case ACQ: acq_ = (acq_ & ~std::uint64_t(0xFFFFFFFF)) | value; return;
    case ACQ + 4: acq_ = (acq_ & 0xFFFFFFFF) | (std::uint64_t(value) << 32); return;
    default:
        if (offset >= DOORBELLS && offset < kWindowSize) {
            handle_doorbell(offset, value);
        } else {
            unexpected_write("SSD", offset, value);
            return;
        }
    }
    // Unlocking first spares the woken thread from blocking at once on the mutex still held here.
    lock.unlock();
    wake_.notify_all();
}

// Acts on changes of EN and SHN, not on their levels, so writing the same value again does not
// restart a transition. Both transitions share due_, so a later one also moves the deadline of one
// still pending.
void Ssd::handle_cc(std::uint32_t value)
{
    std::uint32_t old = cc_;
    cc_ = value;
    auto due = std::chrono::steady_clock::now() + options_.ready_delay;
    if ((old & CC_EN) && !(value & CC_EN)) {
        // Reset: queues vanish now, RDY drops after the delay.
        reset_locked();
        ready_pending_ = true;
        due_ = due;
    } else if (!(old & CC_EN) && (value & CC_EN)) {
        // Clears the result of an earlier shutdown, so that a driver enabling the controller again
        // does not read it as already shut down.
        csts_ &= ~CSTS_SHST_MASK;
        ready_pending_ = true;
        due_ = due;
    }
    if (cc_shn(value) && !cc_shn(old)) {
        csts_ = (csts_ & ~CSTS_SHST_MASK) | CSTS_SHST_BUSY;
        shutdown_pending_ = true;
        due_ = due;
    }
}

void Ssd::reset_locked()
{
    // process_one() runs I/O without the lock and compares this number afterwards; a change tells
    // it that its queues are gone and the answers must be dropped.
    ++generation_;
    ready_ = false;
    for (auto& q : sqs_)
        q = {};
    for (auto& q : cqs_)
        q = {};
    queues_created_ = false;
    granted_sqs_ = granted_cqs_ = kMaxIoQueues;
    next_sq_ = 0;
}

// Runs on the controller thread once the ready delay is over, and reads AQA, ASQ and ACQ as they
// stand then. Each failed check leaves ready_ false, and run() then keeps CSTS.RDY clear.
void Ssd::enable_locked()
{
    // The configuration must be one this controller supports; otherwise it
    // never becomes ready, as a real one would not.
    auto fail = [&](const char* why) {
        fmt::print(stderr, "emulated SSD: not enabling: {}\n", why);
        ready_ = false;
    };
    std::size_t page = page_size();
    std::uint32_t asqs = aqa_asqs(aqa_);
    std::uint32_t acqs = aqa_acqs(aqa_);
    if (cc_mps(cc_) != 0)
        return fail("memory page size not supported");
    if (cc_css(cc_) != 0 || cc_ams(cc_) != 0)
        return fail("command set or arbitration not supported");
    if (asqs < 2 || acqs < 2)
        return fail("admin queue too small");
    if (asq_ % page || acq_ % page)
        return fail("admin queue base not page-aligned");
    // Submission entries take 64 bytes and completion entries 16, so both whole rings must map,
    // not just their first entry.
    if (!memory_.to_virt(asq_, std::size_t(asqs) * 64) || !memory_.to_virt(acq_, std::size_t(acqs) * 16))
        return fail("admin queue outside memory");
    sqs_[0] = {true, asq_, asqs, 0, 0, 0};
    // The last value is the phase. Starting at 1 makes the first pass of completions differ from a
    // ring the host has zeroed.
    cqs_[0] = {true, acq_, acqs, 0, 0, 1};
    ready_ = true;
}

void Ssd::handle_doorbell(std::uint32_t offset, std::uint32_t value)
{
    ++doorbells_;
    // Doorbells alternate between submission tail and completion head, four bytes each. Offset
    // DOORBELLS + 12 gives index 3, so queue 1 and its head.
    std::uint32_t index = (offset - DOORBELLS) / 4;
    std::uint32_t qid = index / 2;
    bool head = index & 1;
    auto bad = [&](const char* why) {
        ++bad_doorbells_;
        count_unexpected();
        fmt::print(stderr, "emulated SSD: ignoring {} doorbell {} = {}: {}\n", head ? "CQ" : "SQ", qid, value, why);
    };
    if (offset % 4)
        return bad("unaligned");
    if (!ready_ || !(cc_ & CC_EN))
        return bad("controller not ready");
    // Has to precede the table lookups below, since qid comes straight from the offset and indexes
    // the vectors.
    if (qid > kMaxIoQueues)
        return bad("no such queue");
    if (head) {
        CompletionQueue& q = cqs_[qid];
        if (!q.exists)
            return bad("no such queue");
        if (value >= q.size)
            return bad("beyond the queue");
        // The new head may not pass entries the controller has not posted.
        std::uint32_t posted = (q.tail + q.size - q.head) % q.size;
        // Both distances are counted from the old head, modulo the size. With size 8, head 6 and
        // tail 1, three entries are posted: a new head of 0 consumes two and is taken, 2 would
        // consume four and is refused.
        std::uint32_t consumed = (value + q.size - q.head) % q.size;
        if (consumed > posted)
            return bad("head beyond the posted entries");
        q.head = value;
    } else {
        SubmissionQueue& q = sqs_[qid];
        if (!q.exists)
            return bad("no such queue");
        if (value >= q.size)
            return bad("beyond the queue");
        q.tail = value;
    }
}

// Restarts the write count, so k is counted from here. It does not bring power back after a cut;
// power_cycle() does that.
void Ssd::set_fault(const SsdFault& fault)
{
    std::lock_guard lock(mutex_);
    fault_ = fault;
    write_count_ = 0;
}

bool Ssd::power_lost() const
{
    std::lock_guard lock(mutex_);
    return power_lost_;
}

std::uint64_t Ssd::write_commands() const
{
    std::lock_guard lock(mutex_);
    return write_count_;
}

void Ssd::hold_io(std::uint64_t after)
{
    std::lock_guard lock(mutex_);
    io_held_ = true;
    io_budget_ = after;
}

void Ssd::release_io()
{
    {
        std::lock_guard lock(mutex_);
        io_held_ = false;
    }
    // Commands held back do not ring a doorbell again, so the thread must be woken to look at the
    // queues once more.
    wake_.notify_all();
}

void Ssd::set_io_delay(std::chrono::microseconds delay)
{
    std::lock_guard lock(mutex_);
    io_delay_ = delay;
}

std::uint64_t Ssd::io_commands() const
{
    std::lock_guard lock(mutex_);
    return io_count_;
}

std::uint64_t Ssd::io_transfers() const { return io_transfers_.load(); }

std::uint64_t Ssd::doorbell_writes() const { return doorbells_.load(); }

std::uint64_t Ssd::bad_doorbell_writes() const { return bad_doorbells_.load(); }

// Pacing set by tests, the I/O counts and the completion hook survive. The fault is emptied rather
// than restored from the options, so a cut armed by configuration does not strike again.
void Ssd::power_cycle()
{
    {
        std::lock_guard lock(mutex_);
        reset_locked();
        cc_ = csts_ = aqa_ = intms_ = 0;
        asq_ = acq_ = 0;
        ready_pending_ = shutdown_pending_ = false;
        fault_ = {};
        power_lost_ = false;
        write_count_ = 0;
        doorbells_ = 0;
        bad_doorbells_ = 0;
    }
    wake_.notify_all();
}

// Each round applies due register changes, then signals old completions, then runs one command or
// merged batch. It sleeps only when process_one() finds nothing. The lock is held throughout
// except during I/O and waiting, so register accesses see consistent state.
void Ssd::run()
{
    run_at_realtime_priority(RealtimeRank::Disk);
    pthread_setname_np(pthread_self(), "emu-ssd"); // for top -H and profilers
    std::unique_lock lock(mutex_);
    while (!stop_) {
        auto now = std::chrono::steady_clock::now();
        if ((ready_pending_ || shutdown_pending_) && now >= due_) {
            if (ready_pending_) {
                ready_pending_ = false;
                // EN is tested again because the host may have cleared it during the delay. RDY
                // then follows ready_, which covers a reset, a refused configuration and a
                // successful enable alike.
                if (cc_ & CC_EN)
                    enable_locked();
                if (ready_)
                    csts_ |= CSTS_RDY;
                else
                    csts_ &= ~CSTS_RDY;
            }
            if (shutdown_pending_) {
                shutdown_pending_ = false;
                csts_ = (csts_ & ~CSTS_SHST_MASK) | CSTS_SHST_COMPLETE;
            }
        }
        // Checked before the next command starts, since that command may take long and would keep
        // finished ones unannounced.
        if (unsignalled_ != 0 && now - oldest_unsignalled_ >= kCoalescingTime)
            signal_completions();
        if (process_one(lock)) {
            if (unsignalled_ >= kCoalescedCompletions)
                signal_completions();
            continue;
        }
        signal_completions(); // out of work: the driver hears of all of it
        // With a transition pending the sleep ends at its deadline, as nobody else would wake the
        // thread for it. A spurious wakeup just repeats the scan.
        if (ready_pending_ || shutdown_pending_)
            wake_.wait_until(lock, due_);
        else
            wake_.wait(lock);
    }
}

// Returns true when it took an entry, even if the answer was dropped, so that run() looks for
// more; false when no queue can proceed. The lock is held on entry and on return.
bool Ssd::process_one(std::unique_lock<std::mutex>& lock)
{
    if (!ready_ || power_lost_ || !(csts_ & CSTS_RDY))
        return false;
    // Admin queue first, then the I/O queues round robin.
    for (std::uint32_t n = 0; n <= kMaxIoQueues; ++n) {
        std::uint16_t qid;
        if (n == 0) {
            qid = 0;
        } else {
            // The queue served last is looked at last. After queue 3, next_sq_ is 3, so n = 1
            // gives queue 4 and n = 64 gives queue 3 again.
            qid = static_cast<std::uint16_t>(1 + (next_sq_ + n - 1) % kMaxIoQueues);
        }
        SubmissionQueue& sq = sqs_[qid];
        if (!sq.exists || sq.head == sq.tail)
            continue;
        if (qid != 0 && io_held_ && io_budget_ == 0)
            continue; // held by a test: wait for release_io()
        CompletionQueue& cq = cqs_[sq.cqid];
        // One slot stays empty so that a full ring can be told from an empty one, where tail
        // equals head.
        if ((cq.tail + 1) % cq.size == cq.head)
            continue; // no room for the answer: wait for the host
        if (qid != 0)
            next_sq_ = qid % kMaxIoQueues;

        auto* entry = static_cast<const unsigned char*>(
            memory_.to_virt(sq.base + std::uint64_t(sq.head) * nvm::sq_entry_size, nvm::sq_entry_size));
        Command cmd{};
        if (entry)
            std::memcpy(&cmd, entry, sizeof cmd);
        // The entry counts as consumed before it runs, even if it could not be fetched; otherwise
        // a bad one would be fetched forever.
        sq.head = (sq.head + 1) % sq.size;
        // Copied into locals because a reset during the unlocked stretch clears the queue that sq
        // refers to.
        std::uint32_t sq_head = sq.head;
        std::uint16_t cqid = sq.cqid;
        std::uint16_t cid = cmd.cid();
        Result result;
        if (!entry) {
            result = {nvm::sct::GENERIC, nvm::sc::DATA_TRANSFER_ERROR, 0, true}; // entry not fetchable
        } else if (qid == 0) {
            result = admin(cmd);
        } else {
            batch_.clear();
            batch_.emplace_back().cmd = cmd;
            batch_.back().sq_head = sq_head;
            if (io_held_)
                --io_budget_;
            take_continuations(sq, cq);
            // A long transfer does not hold back the completions before it.
            if (unsignalled_ != 0 && batch_bytes() > kCoalescedBatchBytes)
                signal_completions();
            io_count_ += batch_.size();
            std::uint64_t generation = generation_;
            std::size_t page = page_size();
            auto delay = io_delay_;
            if (cmd.opcode() == nvm::io::WRITE)
                delay = std::max(delay, options_.write_delay);
            // Register accesses, including a reset, go on while the disk works. What the batch
            // needs from locked state was copied above.
            lock.unlock();
            if (delay.count() > 0)
                std::this_thread::sleep_for(delay);
            run_batch(page);
            lock.lock();
            if (generation != generation_)
                return true; // reset while it ran: the answers are lost
            // Room for all of them was counted when the batch was built. This thread alone posts,
            // so meanwhile the host can only have freed more slots.
            for (const IoCommand& c : batch_)
                if (c.result.post)
                    post(cqid, qid, c.sq_head, c.cmd.cid(), c.result);
            return true;
        }
        if (result.post && !power_lost_)
            post(cqid, qid, sq_head, cid, result);
        return true;
    }
    return false;
}

// The entries after the batch's first command that continue it: Reads or
// Writes like it, each starting at the block after the last one's end, as
// many as the completion queue has room for and kMaxBatchBytes allows. A
// slow disk (io_delay, or write_delay for writes) runs one command at a time; a held one no more than
// its budget.
void Ssd::take_continuations(SubmissionQueue& sq, const CompletionQueue& cq)
{
    const std::uint8_t opcode = batch_.front().cmd.opcode();
    const std::uint32_t nsid = batch_.front().cmd.nsid();
    if ((opcode != nvm::io::WRITE && opcode != nvm::io::READ) || io_delay_.count() > 0 ||
        (opcode == nvm::io::WRITE && options_.write_delay.count() > 0))
        return;
    // Free slots, leaving the one that stays empty: size 16, head 0 and tail 13 give 2, so one
    // command may join the first.
    const std::uint32_t room = (cq.head + cq.size - cq.tail - 1) % cq.size; // the first one's slot included
    std::size_t bytes = std::size_t(batch_.front().cmd.nlb()) * options_.block_size;
    while (sq.head != sq.tail && batch_.size() < room && !(io_held_ && io_budget_ == 0)) {
        auto* entry = static_cast<const unsigned char*>(
            memory_.to_virt(sq.base + std::uint64_t(sq.head) * nvm::sq_entry_size, nvm::sq_entry_size));
        if (!entry)
            return;
        Command next;
        std::memcpy(&next, entry, sizeof next);
        const Command& last = batch_.back().cmd;
        bytes += std::size_t(next.nlb()) * options_.block_size;
        // After a command at block 100 with 8 blocks, only one at block 108 fits. A command that
        // does not fit stays in the queue and starts a later batch, so order is kept.
        if (next.opcode() != opcode || next.fuse() || next.psdt() || next.nsid() != nsid ||
            next.slba() != last.slba() + last.nlb() || bytes > kMaxBatchBytes)
            return;
        sq.head = (sq.head + 1) % sq.size;
        batch_.emplace_back().cmd = next;
        batch_.back().sq_head = sq.head;
        if (io_held_)
            --io_budget_;
    }
}

void Ssd::post(std::uint16_t cqid, std::uint16_t sqid, std::uint32_t sq_head, std::uint16_t cid, const Result& result)
{
    CompletionQueue& cq = cqs_[cqid];
    if (!cq.exists)
        return;
    auto* slot = static_cast<nvm::completion*>(
        memory_.to_virt(cq.base + std::uint64_t(cq.tail) * nvm::cq_entry_size, nvm::cq_entry_size));
    if (!slot)
        return;
    // Errors carry "do not retry": the same command fails the same way.
    nvm::store_completion(*slot, nvm::make_completion(result.dw0, sqid, static_cast<std::uint16_t>(sq_head), cid,
                                                      cq.phase, result.sct, result.sc));
    // The phase flips at each wrap, so the host can tell a new entry from the one left by the
    // previous pass without the slot being cleared.
    if (++cq.tail == cq.size) {
        cq.tail = 0;
        cq.phase ^= 1;
    }
    // Only the first completion since the last signal sets the time, so the coalescing limit
    // counts from the oldest one.
    if (unsignalled_++ == 0)
        oldest_unsignalled_ = std::chrono::steady_clock::now();
}

std::size_t Ssd::batch_bytes() const
{
    std::size_t bytes = 0;
    for (const IoCommand& c : batch_)
        bytes += std::size_t(c.cmd.nlb()) * options_.block_size;
    return bytes;
}

void Ssd::signal_completions()
{
    if (unsignalled_ == 0)
        return;
    unsignalled_ = 0;
    // Loaded once into a local, so that a hook removed by another thread between the test and the
    // call cannot turn it into a null call.
    if (auto hook = completion_hook_.load())
        hook();
}

void register_ssd_model()
{
    // The image lives under the instrument's state root, so its contents outlast the model.
    register_window(Ssd::kNodePath, 0, Ssd::kWindowSize, [](Instrument& instrument) {
        return std::make_unique<Ssd>(instrument.memory(), instrument.state().root() / "nvme.img",
                                     SsdOptions::from_config(instrument.config()));
    });
}

} // namespace emu
