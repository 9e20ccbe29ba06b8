#include "streamcask_interface.hpp"

#include <cmath>
#include <cstring>

#include "reply_reader.hpp"

namespace StreamCask {

Interface::Interface(TessivTransport&& transport) : TessivInterface(std::move(transport)) {}

Interface::Interface(TessivTransport&& transport, Worker) : TessivInterface(std::move(transport)), sendExit_(false) {}

Interface::~Interface()
{
    if (!sendExit_) return;
    try {
        // The device program does not answer 0xFE over the network; the
        // command ends when the instrument drops the connection.
        setNextCommandTimeout(5);
        exitApplication();
    } catch (...) {
    }
}

void Interface::startDeviceProgram(const std::function<std::vector<std::uint8_t>(const std::string&)>& readArchive)
{
    try {
        TessivInterface launcher{TessivTransport(*this)};
        const std::string model = modelName(launcher.features());
        launcher.setClock();
        const std::vector<std::uint8_t> archive = readArchive(model + "_StreamCask.zelapp");
        launcher.uploadApplication(archive);
        launcher.runApplication();
        if (features().application == 0)
            throw ExceptionFormat("The StreamCask application failed to load on the instrument");
    } catch (...) {
        sendExit_ = false;
        throw;
    }
}

// ---- encoders and decoders -------------------------------------------------------

void Interface::encodeMetadata(RequestWriter& w, const metadata& m)
{
    w.u64(m.nsamples).u64(m.freq).u32(m.sample_rate).u16(static_cast<std::uint16_t>(m.format)).u8(m.atten).u8(
        m.monitor_in);
}

metadata Interface::decodeMetadata(ReplyReader& r)
{
    metadata m;
    m.nsamples = r.u64();
    m.freq = r.u64();
    m.sample_rate = r.u32();
    m.format = static_cast<FILE_FORMAT>(r.u16());
    m.atten = r.u8();
    m.monitor_in = r.u8();
    return m;
}

file Interface::decodeFileInfo(std::span<const std::uint8_t> reply)
{
    ReplyReader r(reply);
    file f;
    f.meta = decodeMetadata(r);
    f.blocks = r.u64();
    f.frags = r.u32();
    f.min_frag = r.u32();
    const std::uint32_t length = r.u32();
    f.name = r.text(length);
    r.align(4);
    return f;
}

disk_info Interface::decodeDiskInfo(std::span<const std::uint8_t> reply)
{
    ReplyReader r(reply);
    disk_info d;
    d.total_blocks = r.u64();
    d.free_blocks = r.u64();
    d.block_size = r.u32();
    return d;
}

calibration Interface::decodeFir(std::span<const std::uint8_t> reply)
{
    ReplyReader r(reply);
    calibration c;
    for (auto& w : c.words) w = r.u32();
    c.full_scale_dbm = r.f32();
    return c;
}

std::vector<std::uint8_t> Interface::encodeTxSetup(double power, double gain)
{
    // Hundredths that fit the wire's 32-bit field (a NaN or an infinity
    // has none, and converting it would be undefined).
    const auto fits = [](double v) { return std::isfinite(v) && std::fabs(v * 100) < 2147483648.0; };
    if (!fits(power) || !fits(gain))
        throw ExceptionFormat("Transmit settings out of range: power {} dBm, digital gain {} dB", power, gain);
    // Products truncated toward zero: -20.005 dBm is sent as -2000.
    return RequestWriter(8).i32(static_cast<std::int32_t>(power * 100)).i32(static_cast<std::int32_t>(gain * 100)).take();
}

// ---- commands ------------------------------------------------------------------

void Interface::rxSetup(bool monitorIn, std::uint8_t atten) { send(0x01, {monitorIn ? std::uint8_t{1} : std::uint8_t{0}, atten}); }

void Interface::txSetup(double power, double gain) { send(0x02, encodeTxSetup(power, gain)); }

void Interface::rxStart(std::uint64_t fd) { send(0x03, RequestWriter(8).u64(fd).take()); }

void Interface::txStart(std::uint64_t fd, std::uint64_t start, std::uint64_t count)
{
    send(0x04, RequestWriter(24).u64(fd).u64(start).u64(count).take());
}

void Interface::rxCancel() { send(0x05); }
void Interface::txCancel() { send(0x06); }

void Interface::agc(bool enable)
{
    auto reply = _command(0x07, {enable ? std::uint8_t{1} : std::uint8_t{0}});
    ReplyReader r(reply);
}

void Interface::setEnvMessagePeriod(std::uint32_t period) { send(0x21, RequestWriter(4).u32(period).take()); }
void Interface::setSampleMessagePeriod(std::uint32_t period) { send(0x22, RequestWriter(4).u32(period).take()); }

Interface::ListPage Interface::decodeListPage(std::span<const std::uint8_t> reply)
{
    ReplyReader r(reply);
    ListPage page;
    page.total = r.u32();
    const std::uint32_t n = r.u32();
    // Each id is 8 bytes of the reply: a count the reply cannot hold fails
    // before anything is allocated for it.
    if (std::uint64_t{n} * 8 > r.remaining()) throw ExceptionFormat("Unexpected end of buffer");
    page.ids.reserve(n);
    for (std::uint32_t i = 0; i < n; ++i) page.ids.push_back(r.u64());
    return page;
}

std::vector<std::uint64_t> Interface::listFiles()
{
    std::vector<std::uint64_t> result;
    std::uint32_t index = 0;
    for (;;) {
        const ListPage page = decodeListPage(_command(0x28, RequestWriter(4).u32(index).take()));
        const std::uint32_t total = page.total;
        const auto n = static_cast<std::uint32_t>(page.ids.size());
        if (std::uint64_t{total} < std::uint64_t{index} + n) return {}; // the list changed under us
        // Grown page by page: the total is the device's word, and a total
        // that no page ever fills must not allocate for all of it.
        result.insert(result.end(), page.ids.begin(), page.ids.end());
        index += n;
        if (index >= total) return result;
        if (n == 0) {
            // No progress although the total is not reached: end here rather
            // than ask again for ever.
            result.resize(index);
            return result;
        }
    }
}

std::uint64_t Interface::createFile(std::uint64_t blocks, const metadata& meta, const std::string& name)
{
    RequestWriter w(8 + metadata::kWireSize + name.size());
    w.u64(blocks);
    encodeMetadata(w, meta);
    w.text(name);
    auto reply = _command(0x29, w.take());
    ReplyReader r(reply);
    return r.u64();
}

void Interface::deleteFile(std::uint64_t fd) { send(0x2A, RequestWriter(8).u64(fd).take()); }

void Interface::renameFile(std::uint64_t fd, const std::string& name)
{
    send(0x2B, RequestWriter(8 + name.size()).u64(fd).text(name).take());
}

disk_info Interface::diskInfo() { return decodeDiskInfo(_command(0x32, {})); }

void Interface::fileInfo(std::uint64_t fd, std::function<void(file)> callback)
{
    _asyncCommand(
        0x33, RequestWriter(8).u64(fd).take(),
        [callback = std::move(callback)](const std::vector<std::uint8_t>& reply) {
            file f;
            try {
                f = decodeFileInfo(reply);
            } catch (...) {
                return; // a failed query never calls back
            }
            if (callback) callback(std::move(f));
        },
        [](std::exception_ptr) {});
}

file Interface::fileInfo(std::uint64_t fd) { return decodeFileInfo(_command(0x33, RequestWriter(8).u64(fd).take())); }

std::vector<std::uint8_t> Interface::readFile(std::uint64_t fd, std::uint64_t block, std::uint32_t count)
{
    auto reply = _command(0x34, RequestWriter(20).u64(fd).u64(block).u32(count).take());
    ReplyReader r(reply);
    return r.rest();
}

void Interface::writeFile(std::uint64_t fd, std::uint64_t block, std::span<const std::uint8_t> data,
                          std::function<void()> callback)
{
    writeFile(fd, block, data, std::move(callback), [](std::exception_ptr) {});
}

void Interface::writeFile(std::uint64_t fd, std::uint64_t block, std::span<const std::uint8_t> data,
                          std::function<void()> callback, ErrorFn onError)
{
    std::vector<std::uint8_t> request = writeRequest(fd, block, data.size());
    if (!data.empty()) std::memcpy(writeData(request), data.data(), data.size());
    writeFile(std::move(request), std::move(callback), std::move(onError));
}

std::vector<std::uint8_t> Interface::writeRequest(std::uint64_t fd, std::uint64_t block, std::size_t bytes)
{
    std::vector<std::uint8_t> request = RequestWriter(16).u64(fd).u64(block).take();
    request.resize(16 + bytes);
    return request;
}

void Interface::writeFile(std::vector<std::uint8_t> request, std::function<void()> callback, ErrorFn onError)
{
    _asyncCommand(
        0x35, std::move(request),
        [callback = std::move(callback), onError](const std::vector<std::uint8_t>& reply) {
            if (reply.size() < 4) {
                if (onError) onError(std::make_exception_ptr(ExceptionFormat("Unexpected end of buffer")));
                return;
            }
            if (callback) callback();
        },
        [onError](std::exception_ptr e) {
            if (onError) onError(e);
        });
}

void Interface::readFileAsync(std::uint64_t fd, std::uint64_t block, std::uint32_t count)
{
    send(0x37, RequestWriter(20).u64(fd).u64(block).u32(count).take());
}

void Interface::readFileAsyncCancel() { send(0x38); }

void Interface::hostHappiness(bool happy)
{
    auto reply = _command(0x39, {happy ? std::uint8_t{1} : std::uint8_t{0}});
    ReplyReader r(reply);
}

calibration Interface::getFir(bool monitorIn, std::uint8_t atten)
{
    return decodeFir(_command(0x3C, {monitorIn ? std::uint8_t{1} : std::uint8_t{0}, atten}));
}

// ---- data messages -------------------------------------------------------------

namespace data {

Header header(std::span<const std::uint8_t> message)
{
    if (message.size() < 4) throw ExceptionFormat("Unexpected end of buffer");
    const std::uint32_t word = static_cast<std::uint32_t>(message[0]) | static_cast<std::uint32_t>(message[1]) << 8 |
                               static_cast<std::uint32_t>(message[2]) << 16 |
                               static_cast<std::uint32_t>(message[3]) << 24;
    return Header{static_cast<std::uint8_t>(word >> 24), word & 0xFFFFFF};
}

std::span<const std::uint8_t> fileData(std::span<const std::uint8_t> message)
{
    const Header h = header(message);
    const std::size_t n = std::size_t{h.words} * 4;
    if (message.size() - 4 < n) throw ExceptionFormat("Unexpected end of buffer");
    return message.subspan(4, n);
}

progress decodeProgress(std::span<const std::uint8_t> message)
{
    ReplyReader r(message);
    progress p;
    p.first = r.u64();
    p.rx_position = r.u64();
    p.rx_total = r.u64();
    p.tx_position = r.u64();
    p.tx_total = r.u64();
    return p;
}

std::optional<std::span<const std::uint8_t>> samples(std::span<const std::uint8_t> message)
{
    const Header h = header(message);
    if (h.words != 384) return std::nullopt;
    if (message.size() - 4 < 1536) throw ExceptionFormat("Unexpected end of buffer");
    return message.subspan(4, 1536);
}

std::uint8_t agcAttenuation(std::span<const std::uint8_t> message)
{
    ReplyReader r(message);
    return r.u8();
}

} // namespace data

} // namespace StreamCask
