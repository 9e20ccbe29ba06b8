#pragma once
// The command's client of the device program: the plug-in's client plus the
// device's error queue, whose texts say in the system's own words why a
// command was refused ("RX_START : Invalid file").
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "plugin/interface/streamcask_interface.hpp"

namespace StreamCask::cli {

// One queued device error: the command code its stamp names and the text
// after the stamp.
struct DeviceError {
    std::uint8_t code = 0;
    std::string text;
};

// Reads "XXXXXXXX : text" (the stamp is the reply header being built: length
// << 16 | tag << 8 | code); a message without a stamp is kept whole, code 0.
DeviceError parseDeviceError(const std::string& message);

class Client : public Interface {
public:
    // Never sends the exit command by itself: the session decides whether
    // the device program ends (it stays with --keep or a running recording).
    explicit Client(TessivTransport&& transport) : Interface(std::move(transport), Worker{}) {}

    // Every queued error, oldest first (0xF3 until the queue is empty).
    std::vector<DeviceError> takeErrors();
    // Empties the queue (0x74), so that later texts are this session's.
    void clearErrors();
    // Ends the device program (0xFE); the instrument goes back to its
    // launcher. Failures are ignored: the program does not answer over the
    // network, the connection just ends.
    void exitProgram() noexcept;
};

} // namespace StreamCask::cli
