/*
 * Queues bytes in one buffer split by offsets, head_ <= ready_end_ <= tail_: whole messages first,
 * then an unfinished one. reserve() and commit() add at the tail, scan() moves ready_end_ past
 * completed messages, and consume() advances head_. reserve() may move or reallocate the bytes, so
 * earlier pointers and spans into the buffer end there.
 */
#include "message_relay.hpp"

#include <algorithm>
#include <cstring>

#include "common/protocol/data_messages.hpp"
#include "linklib/wire.hpp"

namespace dockard {

namespace {

std::size_t message_size(const std::uint8_t* header)
{
    // Header, payload, trailer.
    return protocol::kDataHeader + protocol::data_header::of(wire::get_u32(header)).payload_bytes() + 4;
}

} // namespace

std::uint8_t* MessageRelay::reserve(std::size_t n)
{
    if (buf_.size() - tail_ < n) {
        // Move what is left to the front when that frees at least as much
        // as it moves (so each byte is moved a bounded number of times).
        if (head_ > 0 && head_ >= tail_ - head_) {
            std::memmove(buf_.data(), buf_.data() + head_, tail_ - head_);
            ready_end_ -= head_;
            tail_ -= head_;
            head_ = 0;
        }
        if (buf_.size() - tail_ < n)
            buf_.resize(std::max(tail_ + n, buf_.size() * 2));
    }
    return buf_.data() + tail_;
}

void MessageRelay::commit(std::size_t n)
{
    tail_ += n;
    scan();
}

void MessageRelay::scan()
{
    // The size comes from the header, so its four bytes must have arrived first.
    while (tail_ - ready_end_ >= 4) {
        const std::size_t size = message_size(buf_.data() + ready_end_);
        if (tail_ - ready_end_ < size)
            return;
        ready_end_ += size;
    }
}

void MessageRelay::consume(std::size_t n)
{
    n = std::min(n, ready_end_ - head_);
    while (n > 0) {
        // Tracks the message being passed on: after 5 bytes of a 12-byte one, front_left_ is 7,
        // which new_stream() skips.
        if (front_left_ == 0)
            front_left_ = message_size(buf_.data() + head_);
        const std::size_t take = std::min(n, front_left_);
        head_ += take;
        front_left_ -= take;
        n -= take;
    }
    if (head_ == tail_)
        head_ = ready_end_ = tail_ = 0;
}

void MessageRelay::device_ended()
{
    tail_ = ready_end_;
    if (head_ == tail_)
        head_ = ready_end_ = tail_ = 0;
}

void MessageRelay::new_stream()
{
    // Stays within ready_end_, since consume() only starts whole messages.
    head_ += front_left_;
    front_left_ = 0;
    if (head_ == tail_)
        head_ = ready_end_ = tail_ = 0;
}

void MessageRelay::clear() { head_ = ready_end_ = tail_ = front_left_ = 0; }

} // namespace dockard
