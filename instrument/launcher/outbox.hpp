#pragma once
// Bytes waiting to be sent on one stream, in blocks: appending (or receiving
// straight into it) fills the last block, sending takes whole blocks and the
// first one's rest with one sendmsg, and nothing already queued is ever
// moved. (A relay keeps megabytes queued; a flat buffer moved its rest
// forward at every partial send.)
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <vector>

namespace dockard {

class Outbox {
public:
    struct end_tag {};

    // Appends; `at` is end() (the form of std::vector::insert).
    template <typename It> void insert(end_tag, It first, It last)
    {
        while (first != last) {
            Block& b = room();
            const auto n = std::min<std::size_t>(kBlock - b.size, static_cast<std::size_t>(last - first));
            std::copy(first, first + static_cast<std::ptrdiff_t>(n), b.bytes.get() + b.size);
            first += static_cast<std::ptrdiff_t>(n);
            b.size += n;
            size_ += n;
        }
    }
    void push_back(std::uint8_t b) { insert(end(), &b, &b + 1); }
    end_tag end() const { return {}; }

    // Receives up to `max` bytes from `fd` (MSG_DONTWAIT) straight into the
    // last block; the result of recv. *offered: the room it was given.
    ssize_t receive(int fd, std::size_t max, std::size_t* offered)
    {
        Block& b = room();
        *offered = std::min(max, kBlock - b.size);
        const ssize_t n = ::recv(fd, b.bytes.get() + b.size, *offered, MSG_DONTWAIT);
        if (n > 0) {
            b.size += static_cast<std::size_t>(n);
            size_ += static_cast<std::size_t>(n);
        }
        return n;
    }

    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    void clear()
    {
        while (!blocks_.empty())
            drop_block();
        head_ = size_ = 0;
    }

    // Sends what the socket takes without waiting (MSG_DONTWAIT); the
    // result of sendmsg.
    ssize_t send(int fd)
    {
        iovec io[kParts];
        std::size_t parts = 0;
        for (std::size_t i = 0; i < blocks_.size() && parts < kParts; ++i) {
            const std::size_t from = i == 0 ? head_ : 0;
            if (blocks_[i].size > from)
                io[parts++] = {blocks_[i].bytes.get() + from, blocks_[i].size - from};
        }
        msghdr m{};
        m.msg_iov = io;
        m.msg_iovlen = parts;
        const ssize_t n = ::sendmsg(fd, &m, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0)
            consume(static_cast<std::size_t>(n));
        return n;
    }

    // The first n bytes have been sent.
    void consume(std::size_t n)
    {
        size_ -= n;
        n += head_;
        while (!blocks_.empty() && n >= blocks_.front().size) {
            n -= blocks_.front().size;
            drop_block();
        }
        head_ = n;
    }

private:
    static constexpr std::size_t kBlock = 256 * 1024;
    static constexpr std::size_t kParts = 16;
    static constexpr std::size_t kSpares = 8;

    struct Block {
        std::unique_ptr<std::uint8_t[]> bytes;
        std::size_t size = 0;
    };

    // The last block, or a new one when it is full.
    Block& room()
    {
        if (blocks_.empty() || blocks_.back().size == kBlock) {
            Block b;
            if (spares_.empty()) {
                b.bytes.reset(new std::uint8_t[kBlock]);
            } else {
                b.bytes = std::move(spares_.back());
                spares_.pop_back();
            }
            blocks_.push_back(std::move(b));
        }
        return blocks_.back();
    }
    // Keeps a few emptied blocks' memory for the next ones.
    void drop_block()
    {
        if (spares_.size() < kSpares)
            spares_.push_back(std::move(blocks_.front().bytes));
        blocks_.pop_front();
    }

    std::deque<Block> blocks_;
    std::vector<std::unique_ptr<std::uint8_t[]>> spares_;
    std::size_t head_ = 0; // sent bytes of the first block
    std::size_t size_ = 0;
};

} // namespace dockard
