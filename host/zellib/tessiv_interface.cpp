/*
 * Turns each operation into a command code and payload for the inherited transport and decodes the
 * reply with static functions that the blocking and callback forms share. Blocking calls go
 * through _command, callback ones through the async template. Several operations are fixed
 * sequences: settings send a selector before the write, and an image goes out as a start command
 * with size and CRC, then its chunks in order. Uploading an application adds an end command to
 * that transfer, and starting it is a separate call.
 */
#include "tessiv_interface.hpp"

#include <chrono>
#include <condition_variable>
#include <ctime>
#include <memory>
#include <mutex>
#include <thread>

#include "common/checksum/crc32.hpp"
#include "common/protocol/commands.hpp"
#include "common/protocol/layouts.hpp"
#include "reply_reader.hpp"

using protocol::code;
using protocol::command;

TessivInterface::TessivInterface(TessivTransport&& transport) : TessivTransport(std::move(transport)) {}

TessivInterface::~TessivInterface() = default;

// ---- decoders ----------------------------------------------------------------

TessivInterface::Features TessivInterface::decodeFeatures(std::span<const std::uint8_t> reply)
{
    ReplyReader r(reply);
    Features f;
    // A temporary reader decodes the fixed words, which leaves r just behind the 4-byte header.
    // Skipping kSize from there puts r at the text that follows the words.
    const auto words = ReplyReader(reply).layout<protocol::features_reply>();
    f.application = words.application;
    f.fpgaVersion = words.fpga_version;
    f.fpgaDate = words.fpga_date;
    f.fpgaTime = words.fpga_time;
    f.word5 = words.reserved;
    r.skip(protocol::features_reply::kSize);
    // For the text "1.2: ABC 3.4" systemVersion becomes "1.2" and firmware "ABC 3.4", from which
    // modelName takes "ABC". A text without ": " throws ExceptionFormat.
    f.systemVersion = r.string_until(": ");
    f.firmware = r.string_to_end();
    return f;
}

TessivInterface::Network TessivInterface::decodeNetwork(std::span<const std::uint8_t> reply)
{
    const auto w = ReplyReader(reply).layout<protocol::network_reply>();
    Network n;
    n.dhcp = w.stored.dhcp != 0;
    n.address = w.stored.address;
    n.mask = w.stored.mask;
    n.gateway = w.stored.gateway;
    n.currentAddress = w.current_address;
    n.currentMask = w.current_mask;
    n.currentGateway = w.current_gateway;
    return n;
}

std::string TessivInterface::decodeString(std::span<const std::uint8_t> reply)
{
    ReplyReader r(reply);
    // Ends at the first NUL or at the end of the reply, so a reply of just the header gives an
    // empty string.
    return r.string_to_end();
}

std::uint32_t TessivInterface::decodeSerial(std::span<const std::uint8_t> reply)
{
    return ReplyReader(reply).layout<protocol::word_payload>().value;
}

std::vector<std::uint8_t> TessivInterface::encodeName(const std::string& name, std::size_t limit)
{
    RequestWriter w(std::min(name.size(), limit) + 1);
    protocol::encode_name(w, name, limit);
    return w.take();
}

std::string TessivInterface::modelName(const Features& features)
{
    const auto space = features.firmware.find(' ');
    // Firmware text without a space is returned whole.
    return space == std::string::npos ? features.firmware : features.firmware.substr(0, space);
}

// ---- commands ----------------------------------------------------------------

void TessivInterface::send(std::uint8_t code, std::vector<std::uint8_t> payload) { _command(code, std::move(payload)); }

void TessivInterface::features(std::function<void(Features)> onResult, ErrorFn onError)
{
    async<Features>(code(command::features), std::move(onResult), std::move(onError),
                    [](const std::vector<std::uint8_t>& r) { return decodeFeatures(r); });
}

// The decoders expect the reply with its 4 header bytes still in front, as _command returns it.
TessivInterface::Features TessivInterface::features() { return decodeFeatures(_command(code(command::features), {})); }

std::string TessivInterface::friendlyName() { return decodeString(_command(code(command::friendly_name), {})); }

void TessivInterface::friendlyName(std::function<void(std::string)> onResult, ErrorFn onError)
{
    async<std::string>(code(command::friendly_name), std::move(onResult), std::move(onError),
                       [](const std::vector<std::uint8_t>& r) { return decodeString(r); });
}

void TessivInterface::manufacturingString(std::function<void(std::string)> onResult, ErrorFn onError)
{
    async<std::string>(code(command::manufacturing_string), std::move(onResult), std::move(onError),
                       [](const std::vector<std::uint8_t>& r) { return decodeString(r); });
}

std::uint32_t TessivInterface::serialNumber() { return decodeSerial(_command(code(command::serial_number), {})); }

TessivInterface::Network TessivInterface::network() { return decodeNetwork(_command(code(command::network), {})); }

std::string TessivInterface::hostName() { return decodeString(_command(code(command::host_name), {})); }

void TessivInterface::macAddress(std::function<void(std::vector<std::uint8_t>)> onResult, ErrorFn onError)
{
    async<std::vector<std::uint8_t>>(code(command::mac_address), std::move(onResult), std::move(onError),
                                     [](const std::vector<std::uint8_t>& r) {
                                         // The payload is handed on at whatever length it has,
                                         // even empty; only a reply shorter than the header goes
                                         // to onError.
                                         ReplyReader reader(r);
                                         return reader.rest();
                                     });
}

void TessivInterface::writeFriendlyName(const std::string& name)
{
    // If the selector command throws, the name is not sent.
    send(code(command::select_target), {protocol::kTargetFriendlyName});
    send(code(command::set_friendly_name), encodeName(name, kFriendlyNameLimit));
}

std::string TessivInterface::writeHostName(const std::string& name)
{
    send(code(command::select_target), {protocol::kTargetNetwork});
    // The result is the name read from the instrument's reply, not a copy of the argument.
    return decodeString(_command(code(command::set_host_name), encodeName(name, kHostNameLimit)));
}

TessivInterface::Network TessivInterface::writeNetwork(bool dhcp, std::uint32_t address, std::uint32_t mask,
                                                       std::uint32_t gateway)
{
    send(code(command::select_target), {protocol::kTargetNetwork});
    RequestWriter w(protocol::network_setting::kSize);
    // The three addresses are sent even when dhcp is true. The caller gets the configuration
    // decoded from the reply, both the stored values and those in use.
    protocol::network_setting{dhcp ? 1u : 0u, address, mask, gateway}.encode(w);
    return decodeNetwork(_command(code(command::set_network), w.take()));
}

void TessivInterface::transferImage(std::span<const std::uint8_t> image)
{
    RequestWriter w(protocol::transfer_request::kSize);
    // The CRC covers the whole image, not single chunks. An empty image sends this command and no
    // chunks.
    protocol::transfer_request{static_cast<std::uint32_t>(image.size()), checksum::crc32(image)}.encode(w);
    send(code(command::start_transfer), w.take());
    auto chunk = [&](std::size_t at) {
        // The last chunk may be short: an image of 2 * kChunk + 10 bytes is cut at 0, kChunk and 2
        // * kChunk, and the third piece has 10 bytes. Callers keep `at` below the image size, so
        // the subtraction cannot wrap.
        const std::size_t n = image.size() - at < kChunk ? image.size() - at : kChunk;
        return std::vector<std::uint8_t>(image.begin() + static_cast<std::ptrdiff_t>(at),
                                         image.begin() + static_cast<std::ptrdiff_t>(at + n));
    };
    if (transportType() != 1) {
        // Here each chunk waits for its reply before the next one is sent, and a failure throws at
        // once.
        for (std::size_t at = 0; at < image.size(); at += kChunk) send(code(command::add_chunk), chunk(at));
        return;
    }
    // Over the network a window of chunks is in flight, so that the upload
    // takes a few round trips rather than one per chunk. The launcher reads
    // its requests in the order they arrive on the connection and appends
    // each chunk as it comes; its replies only say that each was taken. The
    // first failure stops the sending; it is thrown once every chunk already
    // sent has its answer.
    struct Window {
        // Guards the two fields below, which the sending thread and the reply callbacks both
        // change.
        std::mutex mutex;
        std::condition_variable changed;
        // Chunks counted as sent whose callback has not yet run.
        std::size_t inFlight = 0;
        std::exception_ptr error;
    };
    // The callbacks hold copies of this pointer, so a late one still finds the window if this
    // function has already left through an exception.
    auto window = std::make_shared<Window>();
    auto settle = [window](std::exception_ptr e) {
        std::lock_guard lock(window->mutex);
        // Later failures are dropped, so the caller sees the one that came first.
        if (e && !window->error) window->error = e;
        --window->inFlight;
        window->changed.notify_all();
    };
    for (std::size_t at = 0; at < image.size(); at += kChunk) {
        {
            std::unique_lock lock(window->mutex);
            // With 64 chunks unanswered, the next one waits here until a reply makes room. An
            // error also ends the wait, even when the window is full.
            window->changed.wait(lock, [&] { return window->inFlight < kChunkWindow || window->error; });
            if (window->error) break;
            // Counted before the send, because the reply may be handled before _asyncCommand
            // returns and the unsigned count would then drop below zero. The lock is released
            // first, since settle takes the same mutex.
            ++window->inFlight;
        }
        _asyncCommand(
            code(command::add_chunk), chunk(at), [settle](const std::vector<std::uint8_t>&) { settle(nullptr); },
            [settle](std::exception_ptr e) { settle(e); });
    }
    std::unique_lock lock(window->mutex);
    // Needed on success too: a command that follows the transfer, such as the upload's end, is
    // then issued only after every chunk has been answered.
    window->changed.wait(lock, [&] { return window->inFlight == 0; });
    if (window->error) std::rethrow_exception(window->error);
}

void TessivInterface::programImage(std::span<const std::uint8_t> image, std::uint8_t target)
{
    transferImage(image);
    send(code(command::select_target), {target});
    // Belongs directly before the program command, because a send placed between them would be the
    // next command instead.
    setNextCommandTimeout(60);
    send(code(command::program_image), {target});
}

void TessivInterface::finishFirmwareUpdate() { send(code(command::finish_update)); }
void TessivInterface::resetInstrument() { send(code(command::reset)); }
void TessivInterface::exitApplication()
{
    send(code(command::exit_application));
    // Over USB the device program answers before it ends (over the network
    // it does not, and the command ends as the instrument drops the
    // connection). Wait for that drop here too, so that the instrument is on
    // its way to its launcher when this returns, however it is attached.
    if (transportType() != 0) return;
    // At most 100 pauses of 100 ms, about 10 seconds in all. If the connection has not dropped by
    // then, the call returns without an error.
    for (int i = 0; i < 100 && !broken(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

void TessivInterface::setClock(std::uint32_t secondsSince1970)
{
    RequestWriter w(protocol::word_payload::kSize);
    protocol::word_payload{secondsSince1970}.encode(w);
    send(code(command::set_clock), w.take());
}

void TessivInterface::setClock() { setClock(static_cast<std::uint32_t>(std::time(nullptr))); }

void TessivInterface::uploadApplication(std::span<const std::uint8_t> archive)
{
    // Outside the try block, so a failure of the start command or of a chunk keeps its own
    // message; only a refused end is reworded.
    transferImage(archive);
    try {
        send(code(command::end_upload));
    } catch (const CmdInvalidResponse& e) {
        // Other reply codes pass on unchanged. The replacement exception carries the same command
        // and reply code, so callers can still tell refusals apart by them.
        if (e.replyCode() != protocol::kCommandFailed) throw;
        throw CmdInvalidResponse(std::string(e.what()) +
                                     ": the instrument refused the device program archive (damaged on the way, made "
                                     "for another model, or not a program the instrument can run; its launcher's "
                                     "log says which)",
                                 e.command(), e.replyCode());
    }
}

void TessivInterface::runApplication()
{
    try {
        send(code(command::run_application));
    } catch (const CmdInvalidResponse& e) {
        // Only kCommandFailed gets the longer explanation, as in uploadApplication; any other
        // refusal is rethrown as it came.
        if (e.replyCode() != protocol::kCommandFailed) throw;
        throw CmdInvalidResponse(std::string(e.what()) +
                                     ": the instrument could not start the device program (no archive uploaded, or "
                                     "one it could not unpack or start; its launcher's log says which)",
                                 e.command(), e.replyCode());
    }
}
