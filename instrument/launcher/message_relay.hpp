#pragma once
// The bytes of the device program's USB data endpoint on their way to the
// PC's data stream. A data message (u32 header: type << 24 | payload words,
// payload, u32 trailer) is passed on only once it has arrived whole, so that
// a PC stream always begins at a message and never carries part of one:
//  - a device connection that ends inside a message loses that part;
//  - a new PC stream skips what is left of a message the old one was given
//    only in part.
// Pure buffer logic; the launcher does the I/O.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace dockard {

class MessageRelay {
public:
    // Room for `n` bytes to be received at the end; commit() what arrived.
    std::uint8_t* reserve(std::size_t n);
    void commit(std::size_t n);

    // Whole messages not yet passed on, and how much of them has gone.
    std::span<const std::uint8_t> ready() const { return {buf_.data() + head_, ready_end_ - head_}; }
    void consume(std::size_t n);

    // Whether more device bytes should be read (the PC keeps up).
    bool wants_more() const { return ready_end_ - head_ < kHighWater; }

    // The device connection ended: a message it left unfinished is dropped.
    void device_ended();
    // A new PC stream: the rest of a message its predecessor got only part of
    // is dropped; whole messages still waiting go to the new stream.
    void new_stream();
    // Forgets everything (the port was released or the cable pulled).
    void clear();

    std::size_t buffered() const { return tail_ - head_; }

    static constexpr std::size_t kHighWater = 8u << 20;

private:
    void scan();

    std::vector<std::uint8_t> buf_;
    std::size_t head_ = 0;       // first byte not passed on
    std::size_t ready_end_ = 0;  // end of the whole messages
    std::size_t tail_ = 0;       // end of what arrived
    std::size_t front_left_ = 0; // bytes of the front message not yet passed on, 0 at a boundary
};

} // namespace dockard
