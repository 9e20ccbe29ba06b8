// The control channel: the announcement, reading the two byte streams,
// cutting frames, dispatching and writing replies. Everything here runs on
// the control thread only, so the buffers need no lock.
#include "protocol/control.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "platform/nodes.hpp"
#include "protocol/framing.hpp"
#include "protocol/reports.hpp"
#include "queues/data.hpp"
#include "queues/msgque.hpp"
#include "queues/task.hpp"
#include "runtime/app.hpp"
#include "runtime/copy.hpp"
#include "runtime/monitors.hpp"
#include "runtime/request.hpp"

std::uint8_t tx_buffer[kMaxFrame];
std::uint8_t rx_buffer[kUsbRxBuffer];
std::size_t rx_len = 0;
std::uint8_t nat_buffer[kNativeRxBuffer];
std::size_t nat_len = 0;
int interface = 0;
int usb_ctrl_fd = -1;
int native_fd = -1;

namespace {

constexpr std::size_t kUsbPiece = 16384;
constexpr short kReadable = POLLIN | POLLHUP | POLLERR;

void close_usb_ctrl()
{
    platform::close_node(usb_ctrl_fd);
    usb_ctrl_fd = -1;
}

void open_usb_ctrl()
{
    rx_len = 0;
    usb_ctrl_fd = platform::open_node("/dev/fennick_usb_ctrl", O_RDWR | O_CLOEXEC);
    if (usb_ctrl_fd < 0) {
        qerror("usb_ctrl_fd : failed to open USB control end-point");
        InternalError(25, 0);
        return;
    }
    std::puts("USB control end-point opened\r");
}

// Sends the announcement on the stream the launcher used; false while that
// stream is not open yet.
bool announce()
{
    const bool native = LaunchInterface == 2;
    if ((native ? native_fd : usb_ctrl_fd) < 0)
        return false;
    tx_buffer[0] = LAUNCH_ACK;
    tx_buffer[1] = static_cast<std::uint8_t>(LastTransactionID);
    tx_buffer[2] = 1;
    tx_buffer[3] = 0;
    tx_buffer[4] = 0x01;
    if (native)
        NativeCtrlWrite(6);
    else
        USBctrlWrite(6);
    return true;
}

} // namespace

void* USBctrlThread(void*)
{
    ignore_sigpipe();
    task::run(report_status, 0);
    task::run(send_samples, 50000);
    usb_ctrl_fd = -1;
    native_fd = -1;

    bool announced = false;
    while (!AppExit) {
        if (usb_ctrl_fd < 0 && usb_is_setup)
            open_usb_ctrl();
        if (native_fd < 0)
            NativeCtrlOpen();
        if (!announced) {
            // No command is read before the host has been told we are here.
            if (!announce()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
                continue;
            }
            announced = true;
        }
        switch (CtrlRead()) {
        case 1: CtrlParseAll(rx_buffer, &rx_len); break;
        case 2: CtrlParseAll(nat_buffer, &nat_len); break;
        default: break;
        }
    }
    return nullptr;
}

int CtrlRead()
{
    interface = 0;
    pollfd fds[2];
    nfds_t count = 0;
    int usb = -1, native = -1;
    if (usb_ctrl_fd >= 0) {
        usb = int(count);
        fds[count++] = {usb_ctrl_fd, POLLIN, 0};
    }
    if (native_fd >= 0) {
        native = int(count);
        fds[count++] = {native_fd, POLLIN, 0};
    }

    int ready = poll(fds, count, 100);
    if (ready < 0) {
        if (errno == EINTR)
            return interface;
        qerror("CtrlRead : Select failed");
        InternalError(87, 2);
        return interface;
    }
    if (ready == 0) {
        if (!usb_is_setup && usb_ctrl_fd >= 0) {
            if (platform::close_node(usb_ctrl_fd) < 0) {
                int error = errno;
                qerror("CtrlRead : Failed to close USB ctrl end-point");
                if (error != EINTR)
                    InternalError(87, 4);
            }
            usb_ctrl_fd = -1;
        }
        return interface;
    }

    if (usb >= 0 && (fds[usb].revents & kReadable)) {
        if (!AppExit) {
            ssize_t got = read(usb_ctrl_fd, rx_buffer + rx_len, kMaxFrame - rx_len);
            if (got > 0) {
                rx_len += std::size_t(got);
                interface = 1;
                return interface;
            }
            if (got == 0) {
                std::puts("USBctrlRead : Zero bytes read\r");
            } else if (errno != EINTR) {
                // An interrupted read lost nothing; anything else ends the stream.
                qerror("USBctrlRead : Read error on control end-point");
                close_usb_ctrl();
            }
        }
        std::puts("CtrlRead : No data available on USB interface\r");
    }
    if (native >= 0 && (fds[native].revents & kReadable)) {
        if (NativeCtrlRead()) {
            interface = 2;
            return interface;
        }
        std::puts("CtrlRead : No data available on native interface\r");
    }
    return interface;
}

namespace {

// Serves the first whole frame of buffer[0, fill), after the bytes before it
// that cannot start one, without moving anything. *used: those bytes and
// the frame's. 1 when a frame was served.
int ServeFrame(std::uint8_t* buffer, std::size_t fill, std::size_t* used)
{
    std::size_t skip = 0;
    framing::scan_result frame;
    for (;;) {
        frame = framing::scan(buffer + skip, fill - skip);
        if (frame.what != framing::verdict::drop_byte)
            break;
        ++skip;
    }
    *used = skip;
    if (frame.what != framing::verdict::frame)
        return 0;
    buffer += skip;

    const std::uint8_t code = buffer[0];
    tx_buffer[0] = code;
    tx_buffer[1] = buffer[1];
    // Errors queued from here on carry the reply header as it stands: the
    // length field still holds the previous reply's length.
    set_current_request({code, buffer[1], static_cast<std::uint16_t>(tx_buffer[2] | tx_buffer[3] << 8)});

    std::size_t length = 0;
    const bool always_served = (code == 0xFF || code == 0xF3) && frame.length_field == 0;
    if (IntErr && !always_served) {
        std::puts("Internal error\r");
        tx_buffer[0] = ERROR_STATE;
    } else {
        auto handler = commands.find(code);
        if (handler == commands.end()) {
            QueError("USBctrlExecute : Command not supported", 0, 1);
            tx_buffer[0] = COMMAND_FAILED;
        } else {
            int result = handler->second({buffer + frame.payload_offset, frame.payload_length});
            // A reply longer than the 16-bit length field would desynchronise
            // the host's stream; treat it as a failed command.
            if (result < 0 || result > 0xFFFF)
                tx_buffer[0] = COMMAND_FAILED;
            else
                length = std::size_t(result);
        }
    }
    tx_buffer[2] = static_cast<std::uint8_t>(length);
    tx_buffer[3] = static_cast<std::uint8_t>(length >> 8);

    if (interface == 1)
        USBctrlWrite(4 + length + 1);
    else if (interface == 2)
        NativeCtrlWrite(4 + length + 1);

    *used = skip + frame.size;
    return 1;
}

} // namespace

int USBctrlParse(std::uint8_t* buffer, std::size_t* fill)
{
    std::size_t used = 0;
    const int served = ServeFrame(buffer, *fill, &used);
    framing::consume(buffer, fill, used);
    return served;
}

void CtrlParseAll(std::uint8_t* buffer, std::size_t* fill)
{
    std::size_t start = 0;
    while (start < *fill) {
        std::size_t used = 0;
        const int served = ServeFrame(buffer + start, *fill - start, &used);
        start += used;
        if (!served)
            break;
    }
    framing::consume(buffer, fill, start);
}

void USBctrlWrite(std::size_t total)
{
    if (usb_ctrl_fd < 0) {
        std::puts("USBctrlWrite : Attempt to write with USB ctrl end-point closed\r");
        return;
    }
    tx_buffer[total - 1] = kTrailer;
    for (std::size_t offset = 0; offset < total; offset += kUsbPiece) {
        std::size_t piece = std::min(kUsbPiece, total - offset);
        if (writeall(usb_ctrl_fd, tx_buffer + offset, piece) != 0) {
            int error = errno;
            QueError("USBctrlWrite : Error during write", 1, 0);
            if (error != EINTR)
                InternalError(19, 0);
            close_usb_ctrl();
            return;
        }
    }
}

void NativeCtrlOpen()
{
    if (native_fd >= 0)
        return;
    nat_len = 0;
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        qerror("NativeCtrlOpen : Failed to create native socket");
        return;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::string path = platform::path("/home/root/native_socket");
    if (path.size() >= sizeof address.sun_path) {
        // Too long to name in a socket address: as if the launcher were not there.
        close(fd);
        return;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) < 0) {
        if (errno != ENOENT)
            qerror("NativeCtrlOpen : Failed to connect to native socket");
        close(fd);
        return;
    }
    native_fd = fd;
    std::puts("Local native socket opened\r");
}

int NativeCtrlRead()
{
    if (AppExit)
        return 0;
    if (native_fd < 0) {
        std::puts("NativeCtrlRead : Attempt to read from native interface when it is closed\r");
        return 0;
    }
    // A frame that does not fit below the limit asks for 0 bytes here, which
    // reads as a closed peer.
    std::size_t room = nat_len < kNativeReadLimit ? kNativeReadLimit - nat_len : 0;
    ssize_t got = recv(native_fd, nat_buffer + nat_len, room, MSG_DONTWAIT);
    if (got > 0) {
        nat_len += std::size_t(got);
        return 1;
    }
    if (got == 0) {
        if (close(native_fd) < 0) {
            int error = errno;
            qerror("NativeCtrlRead : Failed to close native socket");
            if (error != EINTR)
                InternalError(89, 2);
        }
        std::puts("NativeCtrlRead : Local native socket closed\r");
        native_fd = -1;
        return 0;
    }
    if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)
        return 0;
    qerror("NativeCtrlRead : Rx error");
    return 0;
}

void NativeCtrlWrite(std::size_t total)
{
    // Commands that end the program get no reply over this stream.
    if (AppExit)
        return;
    if (native_fd < 0) {
        std::puts("NativeCtrlWrite : Attempt to write to native interface when closed\r");
        return;
    }
    tx_buffer[total - 1] = kTrailer;
    std::size_t sent = 0;
    // A reply fits in the socket's buffer nearly always: send at once, and
    // wait for room (in 50 ms slices) only when the socket is full.
    bool wait = false;
    while (sent < total) {
        if (wait) {
            pollfd writable{native_fd, POLLOUT, 0};
            int ready = poll(&writable, 1, 50);
            if (ready < 0) {
                if (errno == EINTR)
                    continue;
                qerror("NativeCtrlWrite : Select failed");
                InternalError(88, 1);
                return;
            }
            if (ready == 0)
                continue;
        }
        ssize_t n = send(native_fd, tx_buffer + sent, total - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n < 0) {
            int error = errno;
            wait = error == EAGAIN || error == EWOULDBLOCK;
            if (wait)
                continue;
            qerror("NativeCtrlWrite : Error during write");
            if (error == EINTR)
                continue;
            if (error == EPIPE || error == ECONNRESET) {
                // The host went away (a PC program killed in the middle of
                // its commands: the launcher drops its side). Not a fault of
                // this program: the stream closes as on a read of its end,
                // and the launcher's next host finds the program working.
                close(native_fd);
                std::puts("NativeCtrlWrite : Local native socket closed\r");
                native_fd = -1;
                return;
            }
            InternalError(88, 2);
            return;
        }
        sent += std::size_t(n);
        wait = sent < total;
    }
}
