#pragma once
// Bytes waiting to be sent on one stream, in blocks: appending fills the last
// block, sending takes whole blocks and the first one's rest with one
// sendmsg, and nothing already queued is ever moved. (A relay keeps
// megabytes queued; a flat buffer moved its rest forward at every partial
// send.)
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

namespace dockard {

class Outbox {
public:
    struct end_tag {};

    // Appends; `at` is end() (the form of std::vector::insert).
    template <typename It> void insert(end_tag, It first, It last)
    {
        while (first != last) {
            if (blocks_.empty() || blocks_.back().size() == kBlock) add_block();
            std::vector<std::uint8_t>& b = blocks_.back();
            const auto n = std::min<std::size_t>(kBlock - b.size(), static_cast<std::size_t>(last - first));
            b.insert(b.end(), first, first + static_cast<std::ptrdiff_t>(n));
            first += static_cast<std::ptrdiff_t>(n);
            size_ += n;
        }
    }
    void push_back(std::uint8_t b) { insert(end(), &b, &b + 1); }
    end_tag end() const { return {}; }

    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    void clear()
    {
        while (!blocks_.empty()) drop_block();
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
            io[parts++] = {blocks_[i].data() + from, blocks_[i].size() - from};
        }
        msghdr m{};
        m.msg_iov = io;
        m.msg_iovlen = parts;
        const ssize_t n = ::sendmsg(fd, &m, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) consume(static_cast<std::size_t>(n));
        return n;
    }

    // The first n bytes have been sent.
    void consume(std::size_t n)
    {
        size_ -= n;
        n += head_;
        while (!blocks_.empty() && n >= blocks_.front().size()) {
            n -= blocks_.front().size();
            drop_block();
        }
        head_ = n;
    }

private:
    static constexpr std::size_t kBlock = 256 * 1024;
    static constexpr std::size_t kParts = 16;

    void add_block()
    {
        if (spare_.capacity() == 0) spare_.reserve(kBlock);
        blocks_.push_back(std::move(spare_));
        spare_ = {};
    }
    // Keeps one emptied block's memory for the next.
    void drop_block()
    {
        std::vector<std::uint8_t> b = std::move(blocks_.front());
        blocks_.pop_front();
        if (spare_.capacity() == 0) {
            b.clear();
            spare_ = std::move(b);
        }
    }

    std::deque<std::vector<std::uint8_t>> blocks_;
    std::vector<std::uint8_t> spare_;
    std::size_t head_ = 0; // sent bytes of the first block
    std::size_t size_ = 0;
};

} // namespace dockard
