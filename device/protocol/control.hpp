#pragma once
// The control channel: framing, dispatch and the two byte streams.
#include <cstddef>
#include <cstdint>
#include <span>
#include <unordered_map>

#include "common/protocol/commands.hpp"
#include "common/protocol/frame.hpp"

using protocol::kMaxFrame; // largest request frame
using protocol::kTrailer;
inline constexpr std::uint8_t COMMAND_FAILED = protocol::kCommandFailed;
inline constexpr std::uint8_t ERROR_STATE = protocol::kErrorState;
inline constexpr std::uint8_t LAUNCH_ACK = protocol::kLaunchAck;

// Shared reply buffer; handlers write their payload at offset 4.
extern std::uint8_t tx_buffer[kMaxFrame];

// Receive buffers of the two streams and their fill counts.
inline constexpr std::size_t kUsbRxBuffer = 0x40000A;
inline constexpr std::size_t kNativeRxBuffer = 0x400009;
inline constexpr std::size_t kNativeReadLimit = 0x1FFFFF; // native frames never exceed this
extern std::uint8_t rx_buffer[kUsbRxBuffer];
extern std::size_t rx_len;
extern std::uint8_t nat_buffer[kNativeRxBuffer];
extern std::size_t nat_len;

// Where the bytes just read came from: 0 none, 1 USB, 2 native. Replies go
// back on that stream.
extern int interface;
// Stream descriptors, -1 while closed.
extern int usb_ctrl_fd;
extern int native_fd;

// A handler gets the request payload and returns the reply payload length
// written at tx_buffer + 4, or -1 after queueing a stamped error.
using command_handler = int (*)(std::span<const std::uint8_t> payload);
extern const std::unordered_map<std::uint8_t, command_handler> commands;

void* USBctrlThread(void*);
int CtrlRead();
int USBctrlParse(std::uint8_t* buffer, std::size_t* fill);
// USBctrlParse until no whole frame is left, moving the rest (a partial
// frame) to the buffer's front once: a read of many frames (an upload's
// writes) costs one move, not one per frame.
void CtrlParseAll(std::uint8_t* buffer, std::size_t* fill);
void USBctrlWrite(std::size_t total);
void NativeCtrlWrite(std::size_t total);
void NativeCtrlOpen();
int NativeCtrlRead();
