#include "cli_client.hpp"

#include <cctype>

#include "zellib/reply_reader.hpp"

namespace StreamCask::cli {

DeviceError parseDeviceError(const std::string& message)
{
    constexpr std::size_t kStamp = 8;
    if (message.size() >= kStamp + 3 && message.compare(kStamp, 3, " : ") == 0) {
        bool hex = true;
        for (std::size_t i = 0; i < kStamp; ++i) hex = hex && std::isxdigit(static_cast<unsigned char>(message[i]));
        if (hex) {
            const auto stamp = static_cast<std::uint32_t>(std::stoul(message.substr(0, kStamp), nullptr, 16));
            return DeviceError{static_cast<std::uint8_t>(stamp & 0xFF), message.substr(kStamp + 3)};
        }
    }
    return DeviceError{0, message};
}

std::vector<DeviceError> Client::takeErrors()
{
    std::vector<DeviceError> out;
    // The queue holds at most 32; a few more rounds cover messages queued
    // meanwhile without looping for ever.
    for (int i = 0; i < 40; ++i) {
        const std::vector<std::uint8_t> reply = _command(0xF3, {});
        ReplyReader r(reply);
        if (r.remaining() == 0) break;
        const std::uint32_t left = r.u32();
        out.push_back(parseDeviceError(r.string_to_end()));
        if (left == 0) break;
    }
    return out;
}

void Client::clearErrors() { send(0x74); }

void Client::exitProgram() noexcept
{
    try {
        setNextCommandTimeout(5);
        exitApplication();
    } catch (...) {
    }
}

} // namespace StreamCask::cli
