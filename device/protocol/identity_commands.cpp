// Identity commands: clock, features, names from flash, serial number,
// network settings, and the power-off command.
#include "protocol/identity_commands.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/protocol/layouts.hpp"
#include "protocol/commands.hpp"
#include "protocol/reply.hpp"
#include "queues/msgque.hpp"
#include "runtime/app.hpp"
#include "runtime/flash.hpp"
#include "runtime/regs.hpp"

// Answers the commands that ask what the instrument is and how it is connected, and the one that
// switches it off. Each handler refuses a request with a payload; the queries then build their
// reply in the shared transmit buffer and return its length, or queue an error and return -1. The
// two flash texts share one reader and differ only in partition and messages. DoNetwork combines
// stored settings with the live ones, listing the interfaces through the function pair below.
// Registers are accessed under regs_mutex, and power-off takes the flash before it touches the
// control bit.
interface_lister network_interfaces{getifaddrs, freeifaddrs};

namespace {

constexpr std::size_t kNameBytes = 256;
constexpr std::size_t kKernelLineBytes = 512;
constexpr int kNamePartition = 5;
constexpr int kManufacturingPartition = 6;
constexpr int kBootPartition = 1;
constexpr int kNetworkBlock = 3;

// Callers pass 1 for with_errno where a failed call has left its reason in errno.
int fail(const char* text, int with_errno = 0)
{
    QueError(text, with_errno, 1);
    return -1;
}

// The messages of one flash text command. The last one is a printf format and must hold exactly
// one %s, for the recovered text.
struct name_texts {
    const char* length;
    const char* read;
    const char* too_long;
    const char* recovered;
};

// Reads a NUL-terminated text of at most 256 bytes (with its NUL) from the
// start of a flash partition into the reply.
int reply_flash_text(payload_t p, int partition, const name_texts& texts)
{
    if (!p.empty())
        return fail(texts.length);
    // The text with its NUL; one byte more to end it when it has none.
    reply_writer reply;
    // The length is unknown before the read, so the maximum is reserved, filled in place and
    // trimmed afterwards.
    auto* out = reinterpret_cast<char*>(reply.reserve(kNameBytes + 1));
    if (mtd_read_partition(partition, out, kNameBytes, 0) != 0)
        return fail(texts.read);
    if (const void* nul = std::memchr(out, 0, kNameBytes)) {
        // For a three-letter name the NUL is at index 3: 253 of the 257 reserved bytes go back,
        // and the reply keeps 4, the letters and the NUL.
        reply.unreserve(kNameBytes - static_cast<std::size_t>(static_cast<const char*>(nul) - out));
        return reply.length();
    }
    // No NUL was found in 256 bytes. The extra reserved byte ends the text so that printf can
    // print it, but the command still fails.
    out[kNameBytes] = 0;
    QueError(texts.too_long, 0, 1);
    std::printf(texts.recovered, out);
    return -1;
}

// An interface address as numeric text and back; false when the conversion
// to text failed (errno or the resolver's error set), *out 0 when the text
// does not parse.
bool ipv4_of(const sockaddr* address, std::uint32_t* out)
{
    *out = 0;
    // An interface may lack a netmask or broadcast address; that counts as success with the value
    // 0.
    if (!address)
        return true;
    char text[NI_MAXHOST];
    int rc = getnameinfo(address, sizeof(sockaddr_in), text, sizeof text, nullptr, 0, NI_NUMERICHOST);
    if (rc != 0) {
        // getnameinfo sets errno only for EAI_SYSTEM. Other failures get EINVAL, so the caller
        // does not report a stale errno.
        if (rc != EAI_SYSTEM)
            errno = EINVAL;
        return false;
    }
    in_addr parsed{};
    // Converted to host order because the reply writer stores numbers little-endian; on the wire
    // the last part of the address comes first.
    if (inet_pton(AF_INET, text, &parsed) == 1)
        *out = ntohl(parsed.s_addr);
    return true;
}

} // namespace

int DoTime(payload_t p)
{
    if (!p.empty())
        return fail("DoTime : Incorrect payload length");
    return reply_writer().put_layout(protocol::word_payload{static_cast<std::uint32_t>(std::time(nullptr))}).length();
}

// The reply is five 32-bit words followed by a NUL-terminated text. A failure to read the kernel
// line is reported but does not end the command: the text then starts with the separator.
int DoFeatures(payload_t p)
{
    std::lock_guard lock(regs::regs_mutex);
    if (!p.empty())
        return fail("DoFeatures : Incorrect payload length");
    reply_writer reply;
    reply.put<std::uint32_t>(AppNumber)
        .put(regs::read(regs::VERSION))
        .put(regs::read(regs::DATE))
        .put(regs::read(regs::TIME))
        .put<std::uint32_t>(0);
    std::string text;
    int fd = open("/proc/version", O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        QueError("DoFeatures : Error opening /proc/version", 1, 1);
        InternalError(22, 2);
    } else {
        char line[kKernelLineBytes + 1];
        ssize_t n = read(fd, line, kKernelLineBytes);
        if (n < 0) {
            QueError("DoFeatures : Failed to read", 1, 1);
            InternalError(22, 3);
        } else {
            // read() adds no terminator; the array has one byte more than the read limit to make
            // room for it.
            line[n] = 0;
            text = line;
            // Without this the program version would land on a second line.
            if (!text.empty() && text.back() == '\n')
                text.pop_back();
        }
        close(fd);
    }
    text += " : ";
    text += kProgramVersion;
    return reply.bytes(text.c_str(), text.size() + 1).length();
}

int DoFriendlyName(payload_t p)
{
    return reply_flash_text(
        p, kNamePartition,
        {"DoFriendlyName : Incorrect payload length", "DoFriendlyName : Failed to read friendly name from flash",
         "DoFriendlyName : Friendly name in flash is too long", "DoFriendlyName : Recovered data is %s\r\n"});
}

int DoManufacturingString(payload_t p)
{
    return reply_flash_text(p, kManufacturingPartition,
                            {"DoManufacturingString : Incorrect payload length",
                             "DoManufactureString : Failed to read manufacturing string from flash",
                             "DoManufactureName : Manufacturing string in flash is too long",
                             "DoManufactureName : Recovered data is %s\r\n"});
}

// The number sits in the upper bits of the register, so the shift drops the bits below it.
int DoSerialNumber(payload_t p)
{
    if (!p.empty())
        return fail("CMD_SERIAL_NUMBER: Incorrect payload length");
    std::lock_guard lock(regs::regs_mutex);
    return reply_writer().put_layout(protocol::word_payload{regs::read(regs::SERIAL) >> fpga::kSerialShift}).length();
}

int DoNetwork(payload_t p)
{
    if (!p.empty())
        return fail("DoNetwork : Incorrect payload length");
    // The stored settings, then the live address, netmask and broadcast address.
    reply_writer reply;
    // Reserving 16 bytes also advances the writer, so the three live addresses that follow start
    // at payload offset 16 and the whole reply is 28 bytes.
    if (mtd_read_boot_block(kBootPartition, reply.reserve(16), 16, kNetworkBlock) != 0)
        return fail("DoNetwork : Failed to read network data from flash");
    ifaddrs* list = nullptr;
    if (network_interfaces.list(&list) != 0)
        return fail("DoNetwork : Failed to get current network address", 1);
    // These zeros are sent as they are when eth0 has no IPv4 entry; that is not an error.
    std::uint32_t live[3] = {0, 0, 0};
    bool ok = true;
    for (ifaddrs* i = list; i; i = i->ifa_next) {
        // getifaddrs lists an interface once per address, and entries can have a null address,
        // which must be tested before its family is read.
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || !i->ifa_name || std::strcmp(i->ifa_name, "eth0") != 0)
            continue;
        // The chain stops at the first failed conversion, which keeps that failure's errno. Only
        // the first IPv4 entry of eth0 is used.
        ok = ipv4_of(i->ifa_addr, &live[0]) && ipv4_of(i->ifa_netmask, &live[1]) && ipv4_of(i->ifa_broadaddr, &live[2]);
        break;
    }
    // Released on the failure path too: the list would leak otherwise.
    int error = errno;
    network_interfaces.release(list);
    errno = error;
    if (!ok)
        return fail("DoNetwork : Failed to get address", 1);
    for (std::uint32_t address : live)
        reply.put(address);
    return reply.length();
}

int DoPwrDn(payload_t p)
{
    if (!p.empty())
        return fail("DoPwrDn : Incorrect payload length");
    std::puts("DoPwrDn : received power down command\r");
    // Comes before the power-off bit, so that no flash access can start while power is going away.
    // The lock is never given back, and a failure to take it is reported without stopping the
    // power-off.
    hold_flash("DoPwrDn : unable to lock flash_mutex", 62);
    {
        std::lock_guard lock(regs::regs_mutex);
        regs::set_bits(regs::CONTROL, fpga::kControlPowerOff);
    }
    AppExit = true;
    return 0;
}
