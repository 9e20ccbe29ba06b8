#include "tessiv_interface.hpp"

#include <chrono>
#include <ctime>
#include <thread>

#include "common/checksum/crc32.hpp"
#include "reply_reader.hpp"

TessivInterface::TessivInterface(TessivTransport&& transport) : TessivTransport(std::move(transport)) {}

TessivInterface::~TessivInterface() = default;

// ---- decoders ----------------------------------------------------------------

TessivInterface::Features TessivInterface::decodeFeatures(std::span<const std::uint8_t> reply)
{
    ReplyReader r(reply);
    Features f;
    f.application = r.u32();
    f.fpgaVersion = r.u32();
    f.fpgaDate = r.u32();
    f.fpgaTime = r.u32();
    f.word5 = r.u32();
    f.systemVersion = r.string_until(": ");
    f.firmware = r.string_to_end();
    return f;
}

TessivInterface::Network TessivInterface::decodeNetwork(std::span<const std::uint8_t> reply)
{
    ReplyReader r(reply);
    Network n;
    n.dhcp = r.u32() != 0;
    n.address = r.u32();
    n.mask = r.u32();
    n.gateway = r.u32();
    n.currentAddress = r.u32();
    n.currentMask = r.u32();
    n.currentGateway = r.u32();
    return n;
}

std::string TessivInterface::decodeString(std::span<const std::uint8_t> reply)
{
    ReplyReader r(reply);
    return r.string_to_end();
}

std::uint32_t TessivInterface::decodeSerial(std::span<const std::uint8_t> reply)
{
    ReplyReader r(reply);
    return r.u32();
}

std::vector<std::uint8_t> TessivInterface::encodeName(const std::string& name, std::size_t limit)
{
    const std::size_t n = name.size() < limit ? name.size() : limit;
    std::vector<std::uint8_t> out(name.begin(), name.begin() + static_cast<std::ptrdiff_t>(n));
    out.push_back(0);
    return out;
}

std::string TessivInterface::modelName(const Features& features)
{
    const auto space = features.firmware.find(' ');
    return space == std::string::npos ? features.firmware : features.firmware.substr(0, space);
}

// ---- commands ----------------------------------------------------------------

void TessivInterface::send(std::uint8_t code, std::vector<std::uint8_t> payload)
{
    _command(code, std::move(payload));
}

void TessivInterface::features(std::function<void(Features)> onResult, ErrorFn onError)
{
    async<Features>(0xC0, std::move(onResult), std::move(onError),
                    [](const std::vector<std::uint8_t>& r) { return decodeFeatures(r); });
}

TessivInterface::Features TessivInterface::features() { return decodeFeatures(_command(0xC0, {})); }

std::string TessivInterface::friendlyName() { return decodeString(_command(0xE7, {})); }

void TessivInterface::friendlyName(std::function<void(std::string)> onResult, ErrorFn onError)
{
    async<std::string>(0xE7, std::move(onResult), std::move(onError),
                       [](const std::vector<std::uint8_t>& r) { return decodeString(r); });
}

void TessivInterface::manufacturingString(std::function<void(std::string)> onResult, ErrorFn onError)
{
    async<std::string>(0xEE, std::move(onResult), std::move(onError),
                       [](const std::vector<std::uint8_t>& r) { return decodeString(r); });
}

std::uint32_t TessivInterface::serialNumber() { return decodeSerial(_command(0xE8, {})); }

TessivInterface::Network TessivInterface::network() { return decodeNetwork(_command(0xFC, {})); }

std::string TessivInterface::hostName() { return decodeString(_command(0xFA, {})); }

void TessivInterface::macAddress(std::function<void(std::vector<std::uint8_t>)> onResult, ErrorFn onError)
{
    async<std::vector<std::uint8_t>>(0xFB, std::move(onResult), std::move(onError),
                                     [](const std::vector<std::uint8_t>& r) {
                                         ReplyReader reader(r);
                                         return reader.rest();
                                     });
}

void TessivInterface::writeFriendlyName(const std::string& name)
{
    send(0x64, {5});
    send(0x67, encodeName(name, kFriendlyNameLimit));
}

std::string TessivInterface::writeHostName(const std::string& name)
{
    send(0x64, {2});
    return decodeString(_command(0x7A, encodeName(name, kHostNameLimit)));
}

TessivInterface::Network TessivInterface::writeNetwork(bool dhcp, std::uint32_t address, std::uint32_t mask,
                                                       std::uint32_t gateway)
{
    send(0x64, {2});
    auto payload = RequestWriter(16).u32(dhcp ? 1 : 0).u32(address).u32(mask).u32(gateway).take();
    return decodeNetwork(_command(0x7C, std::move(payload)));
}

void TessivInterface::transferImage(std::span<const std::uint8_t> image)
{
    send(0x60, RequestWriter(8).u32(static_cast<std::uint32_t>(image.size())).u32(checksum::crc32(image)).take());
    for (std::size_t at = 0; at < image.size(); at += kChunk) {
        const std::size_t n = image.size() - at < kChunk ? image.size() - at : kChunk;
        send(0x61, std::vector<std::uint8_t>(image.begin() + static_cast<std::ptrdiff_t>(at),
                                             image.begin() + static_cast<std::ptrdiff_t>(at + n)));
    }
}

void TessivInterface::programImage(std::span<const std::uint8_t> image, std::uint8_t target)
{
    transferImage(image);
    send(0x64, {target});
    setNextCommandTimeout(60);
    send(0x65, {target});
}

void TessivInterface::finishFirmwareUpdate() { send(0xFD); }
void TessivInterface::resetInstrument() { send(0xFF); }
void TessivInterface::exitApplication()
{
    send(0xFE);
    // Over USB the device program answers before it ends (over the network
    // it does not, and the command ends as the instrument drops the
    // connection). Wait for that drop here too, so that the instrument is on
    // its way to its launcher when this returns, however it is attached.
    if (transportType() != 0) return;
    for (int i = 0; i < 100 && !broken(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

void TessivInterface::setClock(std::uint32_t secondsSince1970)
{
    send(0x0F, RequestWriter(4).u32(secondsSince1970).take());
}

void TessivInterface::setClock() { setClock(static_cast<std::uint32_t>(std::time(nullptr))); }

void TessivInterface::uploadApplication(std::span<const std::uint8_t> archive)
{
    transferImage(archive);
    send(0x63);
}

void TessivInterface::runApplication() { send(0x66); }
