#pragma once
// The one-way data channel to the host.
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <utility>

#include "common/protocol/data_messages.hpp"

using protocol::kDataTrailer;

// Lends data messages the memory they are built in (a streamed download's
// DMA chunks, which the disk reads into and the writer sends from, with no
// copy between). Told once per message when that message is done with its
// piece: written, or dropped with the queue. Any thread.
class data_lender {
public:
    virtual ~data_lender() = default;
    virtual void give_back(std::uint32_t piece) noexcept = 0;
};

// One message as it goes on the wire: header word, payload, trailer word.
template <typename T> struct data_msg {
    std::uint32_t size = 0;    // payload bytes, a multiple of 4
    std::unique_ptr<T[]> data; // size + 8 bytes: the whole wire message (empty when lent)

    data_msg() = default;
    data_msg(std::uint8_t type, std::uint32_t length) : size((length + 3u) & ~3u), data(new T[size + 8]())
    {
        wire_ = data.get();
        frame(type);
    }
    // A message in lent memory: `wire` has room for the header, `length`
    // payload bytes (a multiple of 4, already in place) and the trailer.
    // Piece `piece` goes back to `lender` when the message is done.
    data_msg(std::uint8_t type, std::uint32_t length, T* wire, std::shared_ptr<data_lender> lender, std::uint32_t piece)
        : size(length), wire_(wire), lender_(std::move(lender)), piece_(piece)
    {
        frame(type);
    }
    data_msg(data_msg&& other) noexcept
        : size(other.size), data(std::move(other.data)), wire_(std::exchange(other.wire_, nullptr)),
          lender_(std::move(other.lender_)), piece_(other.piece_)
    {}
    data_msg& operator=(data_msg&& other) noexcept
    {
        if (this != &other) {
            give_back();
            size = other.size;
            data = std::move(other.data);
            wire_ = std::exchange(other.wire_, nullptr);
            lender_ = std::move(other.lender_);
            piece_ = other.piece_;
        }
        return *this;
    }
    ~data_msg() { give_back(); }

    T* wire() const { return wire_; }
    T* payload() const { return wire_ + 4; }
    std::uint32_t wire_size() const { return size + 8; }

private:
    void frame(std::uint8_t type)
    {
        const std::uint32_t header = protocol::data_header{type, size / 4}.word();
        std::memcpy(wire_, &header, 4);
        std::memcpy(wire_ + 4 + size, &kDataTrailer, 4);
    }
    void give_back()
    {
        if (lender_)
            std::exchange(lender_, nullptr)->give_back(piece_);
    }

    T* wire_ = nullptr;
    std::shared_ptr<data_lender> lender_;
    std::uint32_t piece_ = 0;
};

// Whether the host keeps up with the data it is sent (HOST_HAPPINESS); a
// streamed download holds while it is false.
extern std::atomic<bool> HostHappy;

void send_data(data_msg<char> message);
std::uint32_t data_bytes_queued();
void data_init();
void* USBdataThread(void*);
void NativeDataListen();
void NativeDataOpen();

// Stream writes to a vanished peer fail with EPIPE instead of killing the program.
void ignore_sigpipe();
