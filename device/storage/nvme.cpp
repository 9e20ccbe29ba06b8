// The NVMe disk: bring-up and shutdown through the kit, and the I/O paths
// the NVMe thread drives directly (submission entries, PRP lists, doorbells,
// completion polling).
#include "storage/nvme.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "common/hw/nvme.hpp"
#include "platform/barrier.hpp"
#include "platform/nodes.hpp"
#include "platform/registers.hpp"
#include "queues/msgque.hpp"

namespace nvme {
namespace {

constexpr const char* kPciDevice = nvme_disk::kPciDevice;
constexpr std::size_t kBarSize = nvme_disk::kBar0Window;
constexpr std::uint32_t kPoolSize = 0x8000000;

template <typename... Args> void log(fmt::format_string<Args...> format, Args&&... args)
{
    fmt::print(format, std::forward<Args>(args)...);
    std::fflush(stdout);
}

// What nvme::init set up, released in reverse order.
struct Disk {
    platform::Registers* registers = nullptr;
    nvm_ctrl_ptr ctrl;
    dma::allocation aq_memory;
    nvm_dma_ptr aq_window;
    nvm_aq_ptr aq;
    std::unique_ptr<queue_pair> pairs[4]; // rx, tx, host read, host write

    std::uint32_t ns_id = 0;
    std::uint32_t max_transfer = 0;
    std::uint32_t page = 4096;
    std::uint32_t block = 512;
    std::uint64_t blocks = 0;
};

Disk disk;
queue_pair unusable_pair;

enum { RX, TX, HOST_READ, HOST_WRITE };

queue_pair& pair_or_unusable(int which) { return disk.pairs[which] ? *disk.pairs[which] : unusable_pair; }

// Releases every queue pair, the admin queue and the pool (without talking
// to the controller: a following admin queue creation resets it).
void release_all()
{
    for (auto& p : disk.pairs)
        p.reset();
    disk.aq.reset();
    disk.aq_window.reset();
    disk.aq_memory.reset();
    dma_alloc.reset();
    disk.ctrl.reset();
    if (disk.registers) {
        platform::unmap_registers(disk.registers, kBarSize);
        disk.registers = nullptr;
    }
}

bool sq_full(const nvm_queue& sq) { return (sq.tail + sq.entries - sq.head) % sq.entries == sq.entries - 1; }

// Takes the slot at the tail; returns its index.
std::uint32_t take_slot(queue_pair& pair)
{
    nvm_queue& sq = pair.sq;
    std::uint32_t slot = sq.tail;
    if (++sq.tail == sq.entries) {
        sq.tail = 0;
        sq.phase ^= 1;
    }
    pair.submitted.fetch_add(1, std::memory_order_relaxed);
    return slot;
}

// Unique among the commands a queue can hold: the new tail, offset by the
// queue length on every other lap.
std::uint16_t command_id(const nvm_queue& sq)
{
    return static_cast<std::uint16_t>(sq.tail + (sq.phase == 0 ? sq.entries : 0));
}

nvm::command& entry_at(const nvm_queue& sq, std::uint32_t slot)
{
    return *reinterpret_cast<nvm::command*>(static_cast<unsigned char*>(sq.vaddr) + std::size_t(slot) * sq.entry_size);
}

// Creates one pair with a submission queue of `sq_pages` pages (as many
// entries as fit, up to the controller's limit) and a completion queue of
// one page; logs and leaves it unusable on failure.
int create_pair(queue_pair& pair, std::uint16_t number, std::uint8_t opcode, std::uint32_t sq_pages)
{
    const std::uint32_t P = disk.page;
    pair.admin = disk.aq.get();
    pair.opcode = opcode;
    pair.cq_memory = dma_alloc->allocate(P);
    pair.sq_memory = dma_alloc->allocate(sq_pages * P);
    if (!pair.cq_memory || !pair.sq_memory) {
        log("Failed to create completion queue: {}\n", nvm_strerror(ENOMEM));
        return ENOMEM;
    }

    std::memset(pair.cq_memory.virt, 0, P);
    if (int err = nvm_admin_cq_create(*disk.aq, pair.cq, number, {pair.cq_memory.virt, pair.cq_memory.bus, P})) {
        log("Failed to create completion queue: {}\n", nvm_strerror(err));
        return err;
    }
    // No more entries than the completion queue holds: every command in
    // flight has room for its answer.
    const std::uint32_t entries = std::min<std::uint32_t>(sq_pages * P / nvm::sq_entry_size, pair.cq.entries);
    std::memset(pair.sq_memory.virt, 0, sq_pages * P);
    if (int err = nvm_admin_sq_create(*disk.aq, pair.sq, pair.cq, number,
                                      {pair.sq_memory.virt, pair.sq_memory.bus, sq_pages * P}, entries)) {
        log("Failed to create submission queue: {}\n", nvm_strerror(err));
        return err;
    }

    pair.prp_memory = dma_alloc->allocate(pair.sq.entries * P);
    if (!pair.prp_memory) {
        log("Failed to create submission queue: {}\n", nvm_strerror(ENOMEM));
        return ENOMEM;
    }
    // No reported limit: as many pages as one PRP list page holds.
    std::uint32_t by_transfer = disk.max_transfer ? disk.max_transfer / P : P / 8;
    pair.max_pages = std::min(P / 8, by_transfer);
    pair.usable = true;
    return 0;
}

void delete_pair(std::unique_ptr<queue_pair>& pair)
{
    if (!pair)
        return;
    if (disk.aq && pair->sq.vaddr)
        nvm_admin_sq_delete(*disk.aq, pair->sq);
    if (disk.aq && pair->cq.vaddr)
        nvm_admin_cq_delete(*disk.aq, pair->cq);
    pair.reset(); // PRP list, completion and submission memory
}

void sleep_1ms()
{
    timespec left{0, 1000000};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

} // namespace

void ring_submission(queue_pair& pair)
{
    nvm_queue& sq = pair.sq;
    if (sq.tail == sq.last)
        return;
    platform::store_barrier();
    disk.registers->write(sq.db, sq.tail);
    sq.last = sq.tail;
}

int init()
{
    // 1. Enable the PCI function.
    {
        int fd = ::open(platform::path(std::string(kPciDevice) + "/enable").c_str(), O_WRONLY | O_CLOEXEC);
        if (fd < 0) {
            int err = errno;
            log("Failed to open file descriptor: {}\n", std::strerror(err));
            log("Failed to enable nvme disk\n");
            return err;
        }
        ssize_t n = ::write(fd, "1", 1);
        int err = errno;
        ::close(fd);
        if (n != 1) {
            log("Failed to enable nvme disk\n");
            return n < 0 ? err : EIO;
        }
    }

    // 2. Let it master the bus: Command register bit 2.
    {
        int fd = ::open(platform::path(std::string(kPciDevice) + "/config").c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0) {
            int err = errno;
            log("Failed to open config space file: {}\n", std::strerror(err));
            log("Failed to access device config space\n");
            return err;
        }
        std::uint16_t command = 0;
        bool ok = ::pread(fd, &command, 2, 4) == 2;
        command |= 1u << 2;
        ok = ok && ::pwrite(fd, &command, 2, 4) == 2;
        int err = errno;
        ::close(fd);
        if (!ok) {
            log("Failed to access device config space\n");
            return err ? err : EIO;
        }
    }

    // Everything a previous init made goes before new objects replace it.
    release_all();

    // 3. The first 8 KiB of BAR 0.
    int fd = platform::open_node(nvme_disk::kBar0, O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        int err = errno;
        log("Failed to open resource file: {}\n", std::strerror(err));
        log("Failed to memory map BAR resource file: {}\n", std::strerror(err));
        return -1000;
    }
    disk.registers = platform::map_registers(fd, 0, kBarSize);
    int map_error = errno;
    platform::close_node(fd);
    if (!disk.registers) {
        log("Failed to memory map BAR resource file: {}\n", std::strerror(map_error));
        return -1000;
    }

    // 4. Controller handle.
    if (int err = nvm_raw_ctrl_init(disk.ctrl, *disk.registers, kBarSize)) {
        platform::unmap_registers(disk.registers, kBarSize);
        disk.registers = nullptr;
        log("Failed to get controller reference: {}\n", nvm_strerror(err));
        return -1001;
    }
    disk.page = static_cast<std::uint32_t>(disk.ctrl->page_size);
    const std::uint32_t P = disk.page;

    // 5. The DMA pool, page-aligned by default.
    dma_alloc = std::make_unique<dma::alloc>(kPoolSize, P);

    // 6. Admin queue in two pages; creating it resets the controller.
    disk.aq_memory = dma_alloc->allocate(2 * P);
    {
        std::uint64_t bus = disk.aq_memory.bus;
        int err =
            disk.aq_memory ? nvm_dma_map(disk.aq_window, *disk.ctrl, disk.aq_memory.virt, 2 * P, {&bus, 1}) : ENOMEM;
        if (err) {
            log("Failed to map memory for aq {}\n", nvm_strerror(err));
            return err;
        }
    }
    if (int err = nvm_aq_create(disk.aq, *disk.ctrl, *disk.aq_window)) {
        log("Failed to reset controller: {}\n", nvm_strerror(err));
        return err;
    }

    // 7. Identify controller and namespace 1.
    nvm_ctrl_info info;
    nvm_ns_info ns;
    {
        dma::allocation page = dma_alloc->allocate(P);
        if (!page) {
            log("Failed to identify controller: {}\n", nvm_strerror(ENOMEM));
            return ENOMEM;
        }
        if (int err = nvm_admin_ctrl_info(*disk.aq, info, page.virt, page.bus)) {
            log("Failed to identify controller: {}\n", nvm_strerror(err));
            return err;
        }
        if (int err = nvm_admin_ns_info(*disk.aq, ns, 1, page.virt, page.bus)) {
            log("Failed identify namespace: {}\n", nvm_strerror(err));
            return err;
        }
    }
    disk.page = static_cast<std::uint32_t>(info.page_size);
    disk.max_transfer = static_cast<std::uint32_t>(std::min<std::size_t>(info.max_data_size, 0x80000000u));
    disk.ns_id = ns.ns_id;
    disk.block = static_cast<std::uint32_t>(ns.lba_data_size);
    disk.blocks = ns.size;

    // 8. What the disk is.
    log("------------- Controller information -------------\n");
    log("PCI Vendor ID           : {:x} {:x}\n", info.pci_vendor & 0xFF, info.pci_vendor >> 8);
    log("PCI Subsystem Vendor ID : {:x} {:x}\n", info.pci_subsystem_vendor & 0xFF, info.pci_subsystem_vendor >> 8);
    log("NVM Express version     : {}.{}.{}\n", info.version_major(), info.version_minor(), info.version_tertiary());
    log("Controller page size    : {}\n", info.page_size);
    log("Max queue entries       : {}\n", info.max_entries);
    log("Serial Number           : {}\n", info.serial_no);
    log("Model Number            : {}\n", info.model_no);
    log("Firmware revision       : {}\n", info.firmware);
    log("Max data transfer size  : {}\n", info.max_data_size);
    log("Max outstanding commands: {}\n", info.max_out_cmds);
    log("Max number of namespaces: {}\n", info.max_n_ns);
    log("Block size              : {}\n", ns.lba_data_size);
    log("Total blocks            : {}\n", ns.size);
    log("Total bytes             : {}\n", ns.lba_data_size * ns.size);
    log("--------------------------------------------------\n");

    // 9. Four submission and four completion queues.
    if (int err = nvm_admin_set_num_queues(*disk.aq, 4, 4)) {
        log("Failed to set number of queues: {}\n", nvm_strerror(err));
        return err;
    }

    // 10. The pairs. The host reads get four pages of submission queue: a
    // mount reads a record per command, thousands at a time, and with the 63
    // commands of one page in flight the NVMe thread's passes, not the disk,
    // would set its pace.
    struct {
        int index;
        std::uint16_t number;
        std::uint8_t opcode;
        std::uint32_t sq_pages;
    } const layout[] = {
        {RX, 1, nvm::io::WRITE, 1},
        {TX, 2, nvm::io::READ, 1},
        {HOST_READ, 3, nvm::io::READ, 4},
        {HOST_WRITE, 4, nvm::io::WRITE, 1},
    };
    int first_error = 0;
    for (const auto& l : layout) {
        disk.pairs[l.index] = std::make_unique<queue_pair>();
        int err = create_pair(*disk.pairs[l.index], l.number, l.opcode, l.sq_pages);
        if (err && !first_error)
            first_error = err;
    }
    return first_error;
}

std::uint32_t rw_blocks(queue_pair& pair, std::uint32_t bus, std::uint64_t first, std::uint32_t count, bool ring)
{
    if (!pair.usable)
        return 0;
    nvm_queue& sq = pair.sq;
    const std::uint32_t P = disk.page;
    const std::uint32_t B = disk.block;
    auto* prp_lists = static_cast<unsigned char*>(pair.prp_memory.virt);
    std::uint64_t a = bus;
    std::uint32_t remaining = count;

    while (remaining > 0) {
        if (sq_full(sq))
            break;
        std::uint32_t slot = take_slot(pair);
        // An address with bits above the page offset may start inside a
        // page, so a command then spans one page more than its length.
        std::uint32_t extra = a >= P ? 1 : 0;
        std::uint32_t n = std::min<std::uint32_t>(remaining, ((pair.max_pages + 1 - extra) * P) / B);
        std::uint32_t pages = (n * B + P - 1) / P + extra;

        std::uint64_t next_page = (a + P) & ~std::uint64_t(P - 1);
        // The pages the data really touches. When that is two, the device
        // takes PRP2 as the second data page, never as a list, although the
        // estimate above may say three.
        std::uint64_t touched = (a % P + std::uint64_t(n) * B + P - 1) / P;
        std::uint64_t prp2 = 0;
        if (pages == 2 || (pages > 2 && touched == 2)) {
            prp2 = next_page;
        } else if (pages > 2) {
            auto* list = reinterpret_cast<std::uint64_t*>(prp_lists + std::size_t(slot) * P);
            for (std::uint32_t i = 0; i + 1 < pages; ++i)
                list[i] = next_page + std::uint64_t(i) * P;
            prp2 = pair.prp_memory.bus + std::uint64_t(slot) * P;
        }
        entry_at(sq, slot) = nvm::rw_command(pair.opcode, command_id(sq), disk.ns_id, first, n, a, prp2);

        a += std::uint64_t(n) * B;
        first += n;
        remaining -= n;
    }
    if (ring)
        ring_submission(pair);
    return count - remaining;
}

bool flush(queue_pair& pair)
{
    if (!pair.usable || sq_full(pair.sq))
        return false;
    std::uint32_t slot = take_slot(pair);
    entry_at(pair.sq, slot) = nvm::flush_command(command_id(pair.sq), 1);
    ring_submission(pair);
    return true;
}

namespace {

std::atomic<std::uint64_t> failed_total{0};

// What the pair's transfers are called in a failure's message.
const char* transfer_name(const queue_pair& pair)
{
    if (&pair == disk.pairs[RX].get())
        return "Recording";
    if (&pair == disk.pairs[TX].get())
        return "Playback";
    return pair.opcode == nvm::io::WRITE ? "Disk write" : "Disk read";
}

void note_failure(queue_pair& pair, std::uint32_t done, const std::string& text)
{
    log("{}\n", text);
    const std::uint32_t n = pair.failed.fetch_add(1, std::memory_order_relaxed);
    pair.failed_at[n % queue_pair::kFailuresKept] = done;
    failed_total.fetch_add(1, std::memory_order_relaxed);
    // Only once the program has its error queue (a driver test may run
    // without one).
    if (ErrQue != static_cast<mqd_t>(-1)) {
        const std::string message = fmt::format("{} : {}", transfer_name(pair), text);
        QueError(message.c_str(), 0, 0);
    }
}

} // namespace

bool failed_within(const queue_pair& pair, std::uint32_t after, std::uint32_t upto)
{
    const std::uint32_t n = pair.failed.load(std::memory_order_relaxed);
    const std::uint32_t kept = std::min(n, queue_pair::kFailuresKept);
    const std::uint32_t span = upto - after;
    for (std::uint32_t k = 0; k < kept; ++k) {
        const std::uint32_t at = pair.failed_at[(n - 1 - k) % queue_pair::kFailuresKept];
        if (at - after - 1 < span)
            return true;
    }
    // Failures older than the kept ones may lie in the range too.
    if (n > kept) {
        const std::uint32_t oldest = pair.failed_at[(n - kept) % queue_pair::kFailuresKept];
        if (static_cast<std::int32_t>(oldest - after) > 0)
            return true;
    }
    return false;
}

std::uint64_t failed_commands() { return failed_total.load(std::memory_order_relaxed); }

void consume_completions(queue_pair& pair)
{
    if (!pair.usable)
        return;
    nvm_queue& cq = pair.cq;
    nvm_queue& sq = pair.sq;
    for (;;) {
        const auto& entry = *reinterpret_cast<const nvm::completion*>(static_cast<const unsigned char*>(cq.vaddr) +
                                                                      std::size_t(cq.head) * cq.entry_size);
        auto status = static_cast<std::uint16_t>(nvm::load_status_dword(entry) >> 16);
        if ((status & nvm::STATUS_PHASE) != cq.phase)
            break;
        if (++cq.head == cq.entries) {
            cq.head = 0;
            cq.phase ^= 1;
        }
        if (++sq.head == sq.entries)
            sq.head = 0;
        const std::uint32_t done = pair.completed.fetch_add(1, std::memory_order_release) + 1;
        if (std::uint16_t code = nvm::completion::status_of(status))
            note_failure(pair, done, nvm_strerror(-int(code)));
    }
    // One doorbell for all of them (each write is a register access, and on
    // the emulated disk a lock and a wake-up).
    if (cq.head != cq.last) {
        disk.registers->write(cq.db, cq.head);
        cq.last = cq.head;
    }
}

std::uint32_t submitted(const queue_pair& pair) { return pair.submitted.load(std::memory_order_acquire); }

std::uint32_t completed(const queue_pair& pair) { return pair.completed.load(std::memory_order_acquire); }

std::uint32_t outstanding(const queue_pair& pair)
{
    // Completed first: a completion counted after the read cannot make the
    // difference wrap below zero.
    std::uint32_t done = completed(pair);
    return outstanding_of(submitted(pair), done);
}

bool completed_to(const queue_pair& pair, std::uint32_t n) { return completed_up_to(completed(pair), n); }

void shutdown()
{
    queue_pair* order_flush[] = {disk.pairs[HOST_WRITE].get(), disk.pairs[HOST_READ].get(), disk.pairs[RX].get(),
                                 disk.pairs[TX].get()};
    queue_pair* order_poll[] = {disk.pairs[RX].get(), disk.pairs[TX].get(), disk.pairs[HOST_READ].get(),
                                disk.pairs[HOST_WRITE].get()};

    // 1-2. Flush everything and let what is in flight finish (1 s at most).
    for (queue_pair* p : order_flush)
        if (p)
            flush(*p);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    auto busy = [&] {
        for (queue_pair* p : order_flush)
            if (p && p->usable && outstanding(*p) != 0)
                return true;
        return false;
    };
    while (busy() && std::chrono::steady_clock::now() < deadline)
        for (queue_pair* p : order_poll)
            if (p)
                consume_completions(*p);

    // 3. Queues, in the order rx, tx, host read, host write.
    delete_pair(disk.pairs[RX]);
    delete_pair(disk.pairs[TX]);
    delete_pair(disk.pairs[HOST_READ]);
    delete_pair(disk.pairs[HOST_WRITE]);

    // 4. Admin queue.
    nvm_aq_destroy(disk.aq);
    nvm_dma_unmap(disk.aq_window);
    disk.aq_memory.reset();

    // 5. Normal shutdown in one write, then wait for SHST = 10b. A device
    // that has dropped off the bus (reads all ones) would never answer; the
    // wait is bounded by ten times the controller's ready timeout for that.
    if (disk.registers) {
        using namespace nvm::reg;
        std::uint32_t cc = disk.registers->read(CC);
        cc = (cc & ~(CC_EN | CC_SHN_MASK)) | CC_SHN_NORMAL;
        disk.registers->write(CC, cc);
        std::uint32_t limit_ms = disk.ctrl ? 10 * disk.ctrl->timeout_ms : 10000;
        for (std::uint32_t waited = 0; (disk.registers->read(CSTS) & CSTS_SHST_MASK) != CSTS_SHST_COMPLETE; ++waited) {
            if (waited >= limit_ms) {
                log("Controller shutdown did not complete\n");
                break;
            }
            sleep_1ms();
        }
    }

    // 6. Registers, handle, pool.
    release_all();
}

queue_pair& rx_queue() { return pair_or_unusable(RX); }
queue_pair& tx_queue() { return pair_or_unusable(TX); }
queue_pair& host_read_queue() { return pair_or_unusable(HOST_READ); }
queue_pair& host_write_queue() { return pair_or_unusable(HOST_WRITE); }

std::uint32_t block_size() { return disk.block; }
std::uint64_t total_blocks() { return disk.blocks; }
std::uint32_t page_size() { return disk.page; }
std::uint32_t max_transfer_size() { return disk.max_transfer; }
std::uint32_t namespace_id() { return disk.ns_id; }
std::uint32_t timeout_ms() { return disk.ctrl && disk.ctrl->timeout_ms ? disk.ctrl->timeout_ms : 2000; }

} // namespace nvme
