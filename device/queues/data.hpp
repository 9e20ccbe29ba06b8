#pragma once
// The one-way data channel to the host.
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>

inline constexpr std::uint32_t kDataTrailer = 0x55AA55AA;

// One message as it goes on the wire: header word, payload, trailer word.
template <typename T> struct data_msg {
    std::uint32_t size = 0;    // payload bytes, a multiple of 4
    std::unique_ptr<T[]> data; // size + 8 bytes: the whole wire message

    data_msg() = default;
    data_msg(std::uint8_t type, std::uint32_t length) : size((length + 3u) & ~3u), data(new T[size + 8]())
    {
        std::uint32_t header = (std::uint32_t(type) << 24) | (size / 4);
        std::memcpy(data.get(), &header, 4);
        std::memcpy(data.get() + 4 + size, &kDataTrailer, 4);
    }
    data_msg(data_msg&&) noexcept = default;
    data_msg& operator=(data_msg&&) noexcept = default;

    T* payload() { return data.get() + 4; }
    std::uint32_t wire_size() const { return size + 8; }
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
