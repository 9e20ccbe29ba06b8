// The emulated SSD's commands: admin set, Read/Write/Flush, PRP walking.
// Every command is validated as a strict device would; a bad one completes
// with the status the NVM Express specification gives for it.
#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>

#include <climits>
#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include "emulator/physmem.hpp"
#include "emulator/rx_source_rings.hpp"
#include "emulator/ssd.hpp"

namespace emu {
namespace {

using namespace nvm;

void put16(unsigned char* p, std::uint16_t v) { std::memcpy(p, &v, 2); }
void put32(unsigned char* p, std::uint32_t v) { std::memcpy(p, &v, 4); }
void put64(unsigned char* p, std::uint64_t v) { std::memcpy(p, &v, 8); }

// Identify strings are ASCII, padded with spaces, not terminated.
void put_text(unsigned char* p, std::size_t n, std::string_view text)
{
    std::memset(p, ' ', n);
    std::memcpy(p, text.data(), std::min(n, text.size()));
}

bool fused_or_sgl(const command& cmd) { return cmd.fuse() != 0 || cmd.psdt() != 0; }

} // namespace

Ssd::Result Ssd::admin(const Command& cmd)
{
    if (fused_or_sgl(cmd))
        return {sct::GENERIC, sc::INVALID_FIELD};
    switch (cmd.opcode()) {
    case admin::DELETE_SQ: return delete_sq(cmd);
    case admin::CREATE_SQ: return create_sq(cmd);
    case admin::DELETE_CQ: return delete_cq(cmd);
    case admin::CREATE_CQ: return create_cq(cmd);
    case admin::IDENTIFY: return identify(cmd);
    case admin::SET_FEATURES: return features(cmd, true);
    case admin::GET_FEATURES: return features(cmd, false);
    default: return {sct::GENERIC, sc::INVALID_OPCODE};
    }
}

Ssd::Result Ssd::identify(const Command& cmd)
{
    unsigned char data[4096] = {};
    std::uint8_t cns = static_cast<std::uint8_t>(cmd.dword[10]);
    std::uint32_t nsid = cmd.nsid();
    std::uint32_t lbads = static_cast<std::uint32_t>(std::countr_zero(options_.block_size));
    if (cns == CNS_CONTROLLER) {
        put16(data + 0, kVendorId);
        put16(data + 2, kVendorId);
        put_text(data + 4, 20, options_.serial);
        put_text(data + 24, 40, "Tessiv30 Emulated NVMe SSD");
        put_text(data + 64, 8, "1.0");
        // MDTS counts in minimum pages (4 KiB) as a power of two.
        data[77] = static_cast<unsigned char>(std::countr_zero(options_.mdts / 4096));
        put16(data + 78, 1); // controller id
        put32(data + 80, kVersion);
        data[258] = 3;    // abort limit
        data[259] = 3;    // asynchronous event limit
        data[512] = 0x66; // SQ entries 64 bytes
        data[513] = 0x44; // CQ entries 16 bytes
        put16(data + 514, static_cast<std::uint16_t>(std::min<std::uint32_t>(options_.max_queue_entries, 0xFFFF)));
        put32(data + 516, 1); // one namespace
        data[525] = 0;        // no volatile write cache
    } else if (cns == CNS_NAMESPACE) {
        if (nsid != 1)
            return {sct::GENERIC, sc::INVALID_NAMESPACE};
        std::uint64_t blocks = options_.capacity / options_.block_size;
        put64(data + 0, blocks);
        put64(data + 8, blocks);
        put64(data + 16, blocks);
        data[25] = 0;                   // one format
        data[26] = 0;                   // format 0 in use
        put32(data + 128, lbads << 16); // no metadata
    } else {
        return {sct::GENERIC, sc::INVALID_FIELD};
    }
    return copy_out(cmd, data, sizeof data);
}

Ssd::Result Ssd::features(const Command& cmd, bool set)
{
    std::uint8_t fid = static_cast<std::uint8_t>(cmd.dword[10]);
    if (fid != FID_NUMBER_OF_QUEUES)
        return {sct::GENERIC, sc::INVALID_FIELD};
    if (set) {
        if (cmd.dword[10] >> 31)
            return {sct::COMMAND_SPECIFIC, csc::FEATURE_NOT_SAVEABLE};
        // The count is fixed once queues exist.
        if (queues_created_)
            return {sct::GENERIC, sc::COMMAND_SEQUENCE_ERROR};
        std::uint32_t nsqr = cmd.dword[11] & 0xFFFF;
        std::uint32_t ncqr = cmd.dword[11] >> 16;
        if (nsqr == 0xFFFF || ncqr == 0xFFFF)
            return {sct::GENERIC, sc::INVALID_FIELD};
        granted_sqs_ = static_cast<std::uint16_t>(std::min<std::uint32_t>(nsqr + 1, kMaxIoQueues));
        granted_cqs_ = static_cast<std::uint16_t>(std::min<std::uint32_t>(ncqr + 1, kMaxIoQueues));
    }
    return {sct::GENERIC, 0, queues_granted(granted_cqs_, granted_sqs_)};
}

Ssd::Result Ssd::create_cq(const Command& cmd)
{
    std::uint32_t qid = cmd.queue_id();
    std::uint32_t size = cmd.queue_entries();
    bool contiguous = cmd.queue_contiguous();
    std::uint32_t vector = cmd.queue_partner();
    if (qid == 0 || qid > granted_cqs_ || cqs_[qid].exists)
        return {sct::COMMAND_SPECIFIC, csc::INVALID_QUEUE_ID};
    if (size < 2 || size > options_.max_queue_entries)
        return {sct::COMMAND_SPECIFIC, csc::INVALID_QUEUE_SIZE};
    if (!contiguous)
        return {sct::GENERIC, sc::INVALID_FIELD};
    if (vector != 0)
        return {sct::COMMAND_SPECIFIC, csc::INVALID_INTERRUPT_VECTOR};
    if (cmd.prp1() % page_size())
        return {sct::GENERIC, sc::INVALID_PRP_OFFSET};
    if (reg::cc_iocqes(cc_) != 4)
        return {sct::GENERIC, sc::INVALID_FIELD};
    if (!memory_.to_virt(cmd.prp1(), std::size_t(size) * cq_entry_size))
        return {sct::GENERIC, sc::DATA_TRANSFER_ERROR};
    cqs_[qid] = {true, cmd.prp1(), size, 0, 0, 1};
    queues_created_ = true;
    return {};
}

Ssd::Result Ssd::create_sq(const Command& cmd)
{
    std::uint32_t qid = cmd.queue_id();
    std::uint32_t size = cmd.queue_entries();
    bool contiguous = cmd.queue_contiguous();
    std::uint32_t cqid = cmd.queue_partner();
    if (qid == 0 || qid > granted_sqs_ || sqs_[qid].exists)
        return {sct::COMMAND_SPECIFIC, csc::INVALID_QUEUE_ID};
    if (cqid == 0 || cqid > kMaxIoQueues || !cqs_[cqid].exists)
        return {sct::COMMAND_SPECIFIC, csc::INVALID_CQ};
    if (size < 2 || size > options_.max_queue_entries)
        return {sct::COMMAND_SPECIFIC, csc::INVALID_QUEUE_SIZE};
    if (!contiguous)
        return {sct::GENERIC, sc::INVALID_FIELD};
    if (cmd.prp1() % page_size())
        return {sct::GENERIC, sc::INVALID_PRP_OFFSET};
    if (reg::cc_iosqes(cc_) != 6)
        return {sct::GENERIC, sc::INVALID_FIELD};
    if (!memory_.to_virt(cmd.prp1(), std::size_t(size) * sq_entry_size))
        return {sct::GENERIC, sc::DATA_TRANSFER_ERROR};
    sqs_[qid] = {true, cmd.prp1(), size, 0, 0, static_cast<std::uint16_t>(cqid)};
    queues_created_ = true;
    return {};
}

Ssd::Result Ssd::delete_sq(const Command& cmd)
{
    std::uint32_t qid = cmd.queue_id();
    if (qid == 0 || qid > kMaxIoQueues || !sqs_[qid].exists)
        return {sct::COMMAND_SPECIFIC, csc::INVALID_QUEUE_ID};
    // Entries not yet fetched are dropped with the queue.
    sqs_[qid] = {};
    return {};
}

Ssd::Result Ssd::delete_cq(const Command& cmd)
{
    std::uint32_t qid = cmd.queue_id();
    if (qid == 0 || qid > kMaxIoQueues || !cqs_[qid].exists)
        return {sct::COMMAND_SPECIFIC, csc::INVALID_QUEUE_ID};
    for (std::size_t i = 1; i < sqs_.size(); ++i)
        if (sqs_[i].exists && sqs_[i].cqid == qid)
            return {sct::COMMAND_SPECIFIC, csc::INVALID_QUEUE_DELETION};
    cqs_[qid] = {};
    return {};
}

Ssd::Result Ssd::io(const Command& cmd)
{
    if (fused_or_sgl(cmd))
        return {sct::GENERIC, sc::INVALID_FIELD};
    switch (cmd.opcode()) {
    case io::FLUSH:
        // No volatile cache: everything completed is already in the image.
        if (cmd.nsid() != 1 && cmd.nsid() != NSID_ALL)
            return {sct::GENERIC, sc::INVALID_NAMESPACE};
        return {};
    default: return {sct::GENERIC, sc::INVALID_OPCODE};
    }
}

// Checks a Read or Write and maps its memory onto pieces_.
Ssd::Result Ssd::prepare(IoCommand& c, std::size_t page)
{
    const Command& cmd = c.cmd;
    if (cmd.nsid() != 1)
        return {sct::GENERIC, sc::INVALID_NAMESPACE};
    std::uint64_t slba = cmd.slba();
    std::uint32_t nlb = cmd.nlb();
    std::uint64_t blocks = options_.capacity / options_.block_size;
    if (slba >= blocks || nlb > blocks - slba)
        return {sct::GENERIC, sc::LBA_OUT_OF_RANGE};
    std::size_t bytes = std::size_t(nlb) * options_.block_size;
    if (bytes > options_.mdts)
        return {sct::GENERIC, sc::INVALID_FIELD};
    std::size_t first = pieces_.size();
    if (Result r = map_prps(cmd.prp1(), cmd.prp2(), bytes, page, pieces_); r.sc || r.sct) {
        pieces_.resize(first);
        return r;
    }
    c.moves = true;
    c.offset = slba * options_.block_size;
    c.bytes = c.store = bytes;
    c.first_piece = first;
    c.pieces = pieces_.size() - first;
    return {};
}

void Ssd::run_batch(std::size_t page)
{
    pieces_.clear();
    for (IoCommand& c : batch_) {
        c.moves = false;
        if (fused_or_sgl(c.cmd) || (c.cmd.opcode() != io::WRITE && c.cmd.opcode() != io::READ))
            c.result = io(c.cmd);
        else
            c.result = prepare(c, page);
    }
    const bool is_write = batch_.front().cmd.opcode() == io::WRITE;
    // Commands from `end` on never run: power went before them.
    std::size_t end = batch_.size();
    const bool cut = is_write && count_writes(end);
    // Runs of commands that continue each other in the image move as one.
    for (std::size_t i = 0; i < end;) {
        if (!batch_[i].moves) {
            ++i;
            continue;
        }
        std::size_t j = i + 1;
        while (j < end && batch_[j].moves && batch_[j - 1].store == batch_[j - 1].bytes &&
               batch_[j].offset == batch_[j - 1].offset + batch_[j - 1].bytes)
            ++j;
        std::size_t moved = move(is_write, i, j);
        // The FPGA rings count what the disk fills and takes (underruns,
        // overruns), told once per stretch of memory that follows on.
        Piece told{nullptr, 0};
        auto tell = [&] {
            if (told.length == 0)
                return;
            if (is_write)
                note_bus_read(memory_, memory_.to_bus(told.data), told.length);
            else
                note_bus_write(memory_, memory_.to_bus(told.data), told.length);
        };
        for (std::size_t k = i; k < j; ++k) {
            IoCommand& c = batch_[k];
            if (c.offset + c.store > batch_[i].offset + moved) {
                c.result = is_write ? Result{sct::MEDIA, msc::WRITE_FAULT} : Result{sct::MEDIA, msc::UNRECOVERED_READ};
                continue;
            }
            for (std::size_t p = c.first_piece; p < c.first_piece + c.pieces; ++p) {
                const Piece& piece = pieces_[p];
                if (told.data && told.data + told.length == piece.data) {
                    told.length += piece.length;
                } else {
                    tell();
                    told = piece;
                }
            }
        }
        tell();
        i = j;
    }
    if (cut) {
        // Power goes once what reaches the image is there, so whoever sees
        // power_lost() also sees the data. Nothing from the cut on answers.
        lose_power_if(true);
        for (std::size_t k = end - 1; k < batch_.size(); ++k)
            batch_[k].result = {0, 0, 0, false};
    }
}

// The power-cut fault counts valid Writes in order. On the k-th it keeps
// only the torn prefix, sets `end` just after it and returns true. With
// power already lost nothing runs or answers.
bool Ssd::count_writes(std::size_t& end)
{
    std::lock_guard lock(mutex_);
    if (power_lost_) {
        for (IoCommand& c : batch_)
            c.result = {0, 0, 0, false};
        end = 0;
        return false;
    }
    for (std::size_t k = 0; k < batch_.size(); ++k) {
        IoCommand& c = batch_[k];
        if (!c.moves)
            continue;
        ++write_count_;
        if (fault_.power_cut_after_writes && write_count_ == fault_.power_cut_after_writes) {
            if (fault_.torn_write) {
                std::uint32_t nlb = c.cmd.nlb();
                std::uint32_t kept =
                    fault_.torn_blocks == SsdFault::kHalf ? nlb / 2 : std::min(fault_.torn_blocks, nlb);
                c.store = std::size_t(kept) * options_.block_size;
            }
            end = k + 1;
            return true;
        }
    }
    return false;
}

// Moves the data of batch_[first, end) (continuing each other in the image)
// with as few calls as the host takes. Returns the bytes moved before an
// error; a read past the end of a short image reads zeros (never written).
std::size_t Ssd::move(bool is_write, std::size_t first, std::size_t end)
{
    iov_.clear();
    std::size_t total = 0;
    for (std::size_t k = first; k < end; ++k) {
        const IoCommand& c = batch_[k];
        std::size_t left = c.store;
        for (std::size_t p = c.first_piece; p < c.first_piece + c.pieces && left > 0; ++p) {
            std::size_t length = std::min(pieces_[p].length, left);
            if (!iov_.empty() &&
                static_cast<unsigned char*>(iov_.back().iov_base) + iov_.back().iov_len == pieces_[p].data)
                iov_.back().iov_len += length; // in the ring one command's memory follows the last's
            else
                iov_.push_back({pieces_[p].data, length});
            left -= length;
            total += length;
        }
    }
    if (is_write)
        allocate_ahead(batch_[first].offset, total);
    ++io_transfers_;
    const off_t at = static_cast<off_t>(batch_[first].offset);
    std::size_t done = 0;
    std::size_t v = 0;
    while (v < iov_.size()) {
        int count = static_cast<int>(std::min<std::size_t>(iov_.size() - v, IOV_MAX));
        off_t where = at + static_cast<off_t>(done);
        ssize_t n = is_write ? ::pwritev(fd_, &iov_[v], count, where) : ::preadv(fd_, &iov_[v], count, where);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 || (n == 0 && is_write))
            return done;
        if (n == 0) { // past the end of a short image: never written
            for (; v < iov_.size(); ++v)
                std::memset(iov_[v].iov_base, 0, iov_[v].iov_len);
            return total;
        }
        done += static_cast<std::size_t>(n);
        for (std::size_t left = static_cast<std::size_t>(n); left > 0;) {
            if (left >= iov_[v].iov_len) {
                left -= iov_[v].iov_len;
                ++v;
            } else {
                iov_[v].iov_base = static_cast<unsigned char*>(iov_[v].iov_base) + left;
                iov_[v].iov_len -= left;
                left = 0;
            }
        }
    }
    return done;
}

// Allocates the image's steps that [offset, offset + bytes) falls in, once
// each this session. Allocation keeps what the image holds; where the host
// cannot allocate ahead, writes fill the holes as before.
void Ssd::allocate_ahead(std::uint64_t offset, std::size_t bytes)
{
    if (bytes == 0)
        return;
    for (std::uint64_t step = offset / kGrowStep; step <= (offset + bytes - 1) / kGrowStep; ++step) {
        if (step >= allocated_.size() || allocated_[step])
            continue;
        allocated_[step] = 1;
        const std::uint64_t from = step * kGrowStep;
        const std::uint64_t length = std::min<std::uint64_t>(kGrowStep, options_.capacity - from);
        (void)::fallocate(fd_, FALLOC_FL_KEEP_SIZE, static_cast<off_t>(from), static_cast<off_t>(length));
    }
}

void Ssd::lose_power_if(bool cut)
{
    if (!cut)
        return;
    std::lock_guard lock(mutex_);
    power_lost_ = true;
}

Ssd::Result Ssd::map_prps(std::uint64_t prp1, std::uint64_t prp2, std::size_t bytes, std::size_t page,
                          std::vector<Piece>& pieces) const
{
    const std::size_t base = pieces.size(); // earlier commands' pieces stay apart
    auto add = [&](std::uint64_t bus, std::size_t length) {
        auto* data = static_cast<unsigned char*>(memory_.to_virt(bus, length));
        if (!data)
            return false;
        if (pieces.size() > base && pieces.back().data + pieces.back().length == data)
            pieces.back().length += length;
        else
            pieces.push_back({data, length});
        return true;
    };
    const Result transfer_error{sct::GENERIC, sc::DATA_TRANSFER_ERROR};
    const Result bad_offset{sct::GENERIC, sc::INVALID_PRP_OFFSET};

    if (prp1 & 3)
        return bad_offset;
    std::size_t first = std::min<std::size_t>(bytes, page - prp1 % page);
    if (!add(prp1, first))
        return transfer_error;
    std::size_t rest = bytes - first;
    if (rest == 0)
        return {};
    if (rest <= page) {
        if (prp2 % page)
            return bad_offset;
        return add(prp2, rest) ? Result{} : transfer_error;
    }

    // PRP2 points at a list; a list that does not fit in its page chains on
    // through its last entry.
    if (prp2 & 7)
        return bad_offset;
    std::uint64_t list = prp2;
    std::size_t needed = (rest + page - 1) / page;
    while (needed > 0) {
        std::size_t slots = (page - list % page) / 8;
        auto* entries = static_cast<const std::uint64_t*>(memory_.to_virt(list, slots * 8));
        if (!entries)
            return transfer_error;
        for (std::size_t i = 0; i < slots && needed > 0; ++i) {
            std::uint64_t e;
            std::memcpy(&e, entries + i, 8);
            if (e % page)
                return bad_offset;
            if (i == slots - 1 && needed > 1) {
                list = e;
                break;
            }
            std::size_t length = std::min(rest, page);
            if (!add(e, length))
                return transfer_error;
            rest -= length;
            --needed;
        }
    }
    return {};
}

Ssd::Result Ssd::copy_out(const Command& cmd, const void* data, std::size_t bytes)
{
    std::vector<Piece> pieces;
    if (Result r = map_prps(cmd.prp1(), cmd.prp2(), bytes, page_size(), pieces); r.sc || r.sct)
        return r;
    auto* from = static_cast<const unsigned char*>(data);
    for (const Piece& p : pieces) {
        std::memcpy(p.data, from, p.length);
        from += p.length;
    }
    return {};
}

} // namespace emu
