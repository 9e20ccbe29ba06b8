#include "data_reader.hpp"

#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/protocol/data_messages.hpp"
#include "wire.hpp"

namespace linklib {

namespace {

// Bytes read in one call before the caller gets to look at its own state
// (a link closing, a new program run) again.
constexpr std::size_t kReadTurn = 8 << 20;

// Header, payload, trailer.
std::size_t wire_size(const std::uint8_t* header)
{
    return protocol::kDataHeader + protocol::data_header::of(wire::get_u32(header)).payload_bytes() + 4;
}

} // namespace

void DataReader::reset()
{
    message_ = {};
    have_ = 0;
    reading_ = false;
    stage_begin_ = stage_end_ = 0;
}

void DataReader::recycle(std::vector<std::uint8_t>&& used)
{
    if (used.capacity() == 0) return;
    std::lock_guard lock(spare_mutex_);
    if (spare_.size() < kSpares) spare_.push_back(std::move(used));
}

std::vector<std::uint8_t> DataReader::fresh(std::size_t size)
{
    std::vector<std::uint8_t> v;
    {
        std::lock_guard lock(spare_mutex_);
        for (auto it = spare_.begin(); it != spare_.end(); ++it) {
            if (it->capacity() >= size) {
                v = std::move(*it);
                *it = std::move(spare_.back());
                spare_.pop_back();
                break;
            }
        }
    }
    // Shrinking keeps the bytes; growing clears only what is added (the
    // trailer of a vector that was handed on without it).
    v.resize(size);
    return v;
}

bool DataReader::take_staged(const Deliver& deliver)
{
    while (stage_end_ - stage_begin_ >= 4) {
        const std::uint8_t* p = stage_.data() + stage_begin_;
        const std::size_t staged = stage_end_ - stage_begin_;
        const std::size_t whole = wire_size(p);
        if (staged >= whole) {
            if (wire::get_u32(p + whole - 4) != wire::kDataTrailer) return false;
            std::vector<std::uint8_t> message(p, p + whole);
            stage_begin_ += whole;
            deliver(std::move(message));
            continue;
        }
        // The rest of this one is read into it.
        message_ = fresh(whole);
        std::memcpy(message_.data(), p, staged);
        have_ = staged;
        reading_ = true;
        stage_begin_ = stage_end_ = 0;
        return true;
    }
    if (stage_begin_ > 0) {
        // A partial header: to the front, where the next read adds to it.
        std::memmove(stage_.data(), stage_.data() + stage_begin_, stage_end_ - stage_begin_);
        stage_end_ -= stage_begin_;
        stage_begin_ = 0;
    }
    return true;
}

DataReader::Result DataReader::read(int fd, const Deliver& deliver)
{
    for (std::size_t turn = 0; turn < kReadTurn;) {
        if (!reading_ && !take_staged(deliver)) return Result::out_of_step;
        iovec io[2];
        int parts = 0;
        if (reading_) {
            io[parts++] = {message_.data() + have_, message_.size() - have_};
            io[parts++] = {stage_.data(), kStageBehind}; // staging is empty here
        } else {
            io[parts++] = {stage_.data() + stage_end_, stage_.size() - stage_end_};
        }
        msghdr m{};
        m.msg_iov = io;
        m.msg_iovlen = static_cast<decltype(m.msg_iovlen)>(parts);
        const ssize_t got = ::recvmsg(fd, &m, MSG_DONTWAIT);
        if (got < 0) {
            if (errno == EINTR) continue;
            return errno == EAGAIN || errno == EWOULDBLOCK ? Result::again : Result::failed;
        }
        if (got == 0) return Result::closed;
        const auto n = static_cast<std::size_t>(got);
        turn += n;
        if (!reading_) {
            stage_end_ += n;
            continue;
        }
        const std::size_t into = std::min(n, message_.size() - have_);
        have_ += into;
        stage_end_ = n - into;
        if (have_ < message_.size()) continue;
        if (wire::get_u32(message_.data() + message_.size() - 4) != wire::kDataTrailer) return Result::out_of_step;
        reading_ = false;
        have_ = 0;
        deliver(std::move(message_));
        message_ = {};
    }
    return Result::again;
}

} // namespace linklib
