#pragma once
// Cuts the data channel's byte stream into whole messages. Each message's
// bytes go from the socket straight into the vector that is handed on: once
// its header is known the rest is read into the message itself, and a small
// staging buffer takes only what arrives past its end (the next header) and
// small messages, which are copied out of it once. Internal to the library.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

namespace linklib {

class DataReader {
public:
    enum class Result {
        again,       // everything the socket had was read
        closed,      // the peer ended the stream
        failed,      // a read failed (errno tells)
        out_of_step, // a header or trailer that cannot be; the stream is lost
    };
    // A whole wire message: header word, payload, trailer word.
    using Deliver = std::function<void(std::vector<std::uint8_t>&& message)>;

    // Reads from `fd` without waiting until the socket has nothing more,
    // handing every message completed on the way to `deliver`, in order.
    Result read(int fd, const Deliver& deliver);

    // Forgets a partial message: the next byte starts a new stream.
    void reset();

    // Takes back a vector it handed on, once its receiver is done with it: a
    // later message is read into that memory, which then needs neither
    // allocating nor clearing. Any thread.
    void recycle(std::vector<std::uint8_t>&& used);

    static constexpr std::size_t kMaxMessage = 4 + 4 * std::size_t{0xFFFFFF} + 4;

private:
    // Moves complete messages out of the staging buffer and starts the
    // message whose header it holds. False when the stream is out of step.
    bool take_staged(const Deliver& deliver);
    // A vector of `size` bytes for a message, recycled when one fits.
    std::vector<std::uint8_t> fresh(std::size_t size);

    std::vector<std::uint8_t> message_; // being read: wire size, `have_` bytes so far
    std::size_t have_ = 0;
    bool reading_ = false;
    std::vector<std::uint8_t> stage_ = std::vector<std::uint8_t>(kStage);
    std::size_t stage_begin_ = 0, stage_end_ = 0;

    std::mutex spare_mutex_;
    std::vector<std::vector<std::uint8_t>> spare_;

    static constexpr std::size_t kStage = 64 * 1024;
    static constexpr std::size_t kSpares = 32;
    // Staging room behind a message being read: the next header and a few
    // small messages, not a large part of the next large one.
    static constexpr std::size_t kStageBehind = 4096;
};

} // namespace linklib
