// Status texts.
#include <cstring>

#include <fmt/format.h>

#include "libnvm/nvm.hpp"

namespace {

const char* generic_text(std::uint8_t code)
{
    switch (code) {
    case 0x00: return "Successful completion";
    case 0x01: return "Invalid command opcode";
    case 0x02: return "Invalid field in command";
    case 0x03: return "Command ID conflict";
    case 0x04: return "Data transfer error";
    case 0x05: return "Commands aborted due to power loss notification";
    case 0x06: return "Internal error";
    case 0x07: return "Command abort requested";
    case 0x08: return "Command aborted due to SQ deletion";
    case 0x09: return "Command aborted due to failed fused command";
    case 0x0A: return "Command aborted due to missing fused command";
    case 0x0B: return "Invalid namespace or format";
    case 0x0C: return "Command sequence error";
    case 0x0D: return "Invalid SGL segment descriptor";
    case 0x0E: return "Invalid number of SGL descriptors";
    case 0x0F: return "Data SGL length invalid";
    case 0x10: return "Metadata SGL length invalid";
    case 0x11: return "SGL descriptor type invalid";
    case 0x12: return "Invalid use of controller memory buffer";
    case 0x13: return "PRP offset invalid";
    case 0x14: return "Atomic write unit exceeded";
    case 0x15: return "Operation denied";
    case 0x16: return "SGL offset invalid";
    case 0x18: return "Host identifier inconsistent format";
    case 0x19: return "Keep alive timer expired";
    case 0x1A: return "Keep alive timeout invalid";
    case 0x1B: return "Command aborted due to preempt and abort";
    case 0x1C: return "Sanitize failed";
    case 0x1D: return "Sanitize in progress";
    case 0x1E: return "SGL data block granularity invalid";
    case 0x1F: return "Command not supported for queue in CMB";
    case 0x20: return "Namespace is write protected";
    case 0x21: return "Command interrupted";
    case 0x22: return "Transient transport error";
    case 0x80: return "LBA out of range";
    case 0x81: return "Capacity exceeded";
    case 0x82: return "Namespace not ready";
    case 0x83: return "Reservation conflict";
    case 0x84: return "Format in progress";
    default: return nullptr;
    }
}

const char* command_specific_text(std::uint8_t code)
{
    switch (code) {
    case 0x00: return "Completion queue invalid";
    case 0x01: return "Invalid queue identifier";
    case 0x02: return "Invalid queue size";
    case 0x03: return "Abort command limit exceeded";
    case 0x05: return "Asynchronous event request limit exceeded";
    case 0x06: return "Invalid firmware slot";
    case 0x07: return "Invalid firmware image";
    case 0x08: return "Invalid interrupt vector";
    case 0x09: return "Invalid log page";
    case 0x0A: return "Invalid format";
    case 0x0B: return "Firmware activation requires conventional reset";
    case 0x0C: return "Invalid queue deletion";
    case 0x0D: return "Feature identifier not saveable";
    case 0x0E: return "Feature not changeable";
    case 0x0F: return "Feature not namespace specific";
    case 0x10: return "Firmware activation requires NVM subsystem reset";
    case 0x11: return "Firmware activation requires reset";
    case 0x12: return "Firmware activation requires maximum time violation";
    case 0x13: return "Firmware activation prohibited";
    case 0x14: return "Overlapping range";
    case 0x15: return "Namespace insufficient capacity";
    case 0x16: return "Namespace identifier unavailable";
    case 0x18: return "Namespace already attached";
    case 0x19: return "Namespace is private";
    case 0x1A: return "Namespace not attached";
    case 0x1B: return "Thin provisioning not supported";
    case 0x1C: return "Controller list invalid";
    case 0x80: return "Conflicting attributes";
    case 0x81: return "Invalid protection information";
    case 0x82: return "Attempted write to read only range";
    default: return nullptr;
    }
}

const char* media_text(std::uint8_t code)
{
    switch (code) {
    case 0x80: return "Write fault";
    case 0x81: return "Unrecovered read error";
    case 0x82: return "End-to-end guard check error";
    case 0x83: return "End-to-end application tag check error";
    case 0x84: return "End-to-end reference tag check error";
    case 0x85: return "Compare failure";
    case 0x86: return "Access denied";
    case 0x87: return "Deallocated or unwritten logical block";
    default: return nullptr;
    }
}

} // namespace

std::string nvm_strerror(int status)
{
    if (status == 0)
        return "Success";
    if (status > 0)
        return std::strerror(status);
    std::uint8_t type = nvm_status_type(status);
    std::uint8_t code = nvm_status_code(status);
    const char* text = nullptr;
    switch (type) {
    case 0: text = generic_text(code); break;
    case 1: text = command_specific_text(code); break;
    case 2: text = media_text(code); break;
    default: break;
    }
    if (text)
        return text;
    return fmt::format("Unknown status (type {:#x}, code {:#04x})", type, code);
}
