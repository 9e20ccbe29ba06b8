#include "streamcask_interface.hpp"

#include <cmath>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>

#include "common/protocol/commands.hpp"
#include "common/protocol/data_messages.hpp"
#include "common/protocol/layouts.hpp"
#include "zellib/reply_reader.hpp"

namespace StreamCask {

using protocol::code;
using protocol::command;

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
    protocol::file_metadata{m.nsamples, m.freq,      m.sample_rate, static_cast<std::uint16_t>(m.format),
                            m.atten,    m.monitor_in}
        .encode(w);
}

namespace {

metadata fromWire(const protocol::file_metadata& w)
{
    metadata m;
    m.nsamples = w.nsamples;
    m.freq = w.freq;
    m.sample_rate = w.sample_rate;
    m.format = static_cast<FILE_FORMAT>(w.format);
    m.atten = w.atten;
    m.monitor_in = w.monitor_in;
    return m;
}

progress fromWire(const protocol::progress_report& w)
{
    progress p;
    p.first = w.first;
    p.rx_position = w.rx_position;
    p.rx_total = w.rx_total;
    p.tx_position = w.tx_position;
    p.tx_total = w.tx_total;
    return p;
}

} // namespace

metadata Interface::decodeMetadata(ReplyReader& r) { return fromWire(r.layout<protocol::file_metadata>()); }

file Interface::decodeFileInfo(std::span<const std::uint8_t> reply)
{
    ReplyReader r(reply);
    const auto w = r.layout<protocol::file_info_reply>();
    file f;
    f.meta = fromWire(w.meta);
    f.blocks = w.blocks;
    f.frags = w.fragments;
    f.min_frag = w.last_fragment;
    f.name = std::string(w.name);
    r.align(4);
    return f;
}

disk_info Interface::decodeDiskInfo(std::span<const std::uint8_t> reply)
{
    const auto w = ReplyReader(reply).layout<protocol::disk_info_reply>();
    disk_info d;
    d.total_blocks = w.total_blocks;
    d.free_blocks = w.free_blocks;
    d.block_size = w.block_size;
    return d;
}

calibration Interface::decodeFir(std::span<const std::uint8_t> reply)
{
    const auto w = ReplyReader(reply).layout<protocol::correction_record>();
    calibration c;
    static_assert(std::tuple_size_v<decltype(c.words)> == protocol::correction_record::kWords);
    std::copy(w.words.begin(), w.words.end(), c.words.begin());
    c.full_scale_dbm = w.full_scale_dbm;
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
    RequestWriter w(protocol::tx_setup_request::kSize);
    protocol::tx_setup_request{static_cast<std::int32_t>(power * 100), static_cast<std::int32_t>(gain * 100)}.encode(w);
    return w.take();
}

// ---- commands ------------------------------------------------------------------

void Interface::rxSetup(bool monitorIn, std::uint8_t atten)
{
    send(code(command::rx_setup), {monitorIn ? std::uint8_t{1} : std::uint8_t{0}, atten});
}

void Interface::txSetup(double power, double gain) { send(code(command::tx_setup), encodeTxSetup(power, gain)); }

void Interface::rxStart(std::uint64_t fd) { send(code(command::rx_start), RequestWriter(8).u64(fd).take()); }

void Interface::txStart(std::uint64_t fd, std::uint64_t start, std::uint64_t count)
{
    send(code(command::tx_start), RequestWriter(24).u64(fd).u64(start).u64(count).take());
}

void Interface::rxCancel() { send(code(command::rx_cancel)); }
void Interface::txCancel() { send(code(command::tx_cancel)); }

void Interface::agc(bool enable)
{
    auto reply = _command(code(command::agc), {enable ? std::uint8_t{1} : std::uint8_t{0}});
    ReplyReader r(reply);
}

void Interface::setEnvMessagePeriod(std::uint32_t period)
{
    send(code(command::env_message_period), RequestWriter(4).u32(period).take());
}
void Interface::setSampleMessagePeriod(std::uint32_t period)
{
    send(code(command::sample_message_period), RequestWriter(4).u32(period).take());
}

Interface::ListPage Interface::decodeListPage(std::span<const std::uint8_t> reply)
{
    ReplyReader r(reply);
    ListPage page;
    const auto header = r.layout<protocol::file_list_reply_header>();
    page.total = header.total;
    const std::uint32_t n = header.count;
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
        const ListPage page = decodeListPage(_command(code(command::file_list), RequestWriter(4).u32(index).take()));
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
    auto reply = _command(code(command::file_create), w.take());
    ReplyReader r(reply);
    return r.u64();
}

void Interface::deleteFile(std::uint64_t fd) { send(code(command::file_delete), RequestWriter(8).u64(fd).take()); }

void Interface::renameFile(std::uint64_t fd, const std::string& name)
{
    send(code(command::file_rename), RequestWriter(8 + name.size()).u64(fd).text(name).take());
}

disk_info Interface::diskInfo() { return decodeDiskInfo(_command(code(command::disk_info), {})); }

std::uint64_t Interface::diskErrors()
{
    auto reply = _command(code(command::disk_errors), {});
    ReplyReader r(reply);
    return r.u64();
}

void Interface::fileInfo(std::uint64_t fd, std::function<void(file)> callback)
{
    _asyncCommand(
        code(command::file_info), RequestWriter(8).u64(fd).take(),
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

file Interface::fileInfo(std::uint64_t fd)
{
    return decodeFileInfo(_command(code(command::file_info), RequestWriter(8).u64(fd).take()));
}

std::vector<std::pair<std::uint64_t, file>> Interface::fileInfos(std::span<const std::uint64_t> fds, std::size_t window)
{
    // Shared with the callbacks, which may run after an early return would
    // have ended this frame: nothing returns before every one has run.
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        std::vector<std::optional<file>> records;
        std::size_t inFlight = 0;
        std::exception_ptr failure;
    };
    auto state = std::make_shared<State>();
    state->records.resize(fds.size());
    window = std::max<std::size_t>(window, 1);

    std::unique_lock lock(state->mutex);
    for (std::size_t next = 0; next < fds.size() && !state->failure; ++next) {
        state->changed.wait(lock, [&] { return state->inFlight < window || state->failure; });
        if (state->failure) break;
        ++state->inFlight;
        lock.unlock();
        const auto done = [state](std::size_t index, std::optional<file> record, std::exception_ptr failure) {
            std::lock_guard guard(state->mutex);
            if (record) state->records[index] = std::move(record);
            if (failure && !state->failure) state->failure = failure;
            --state->inFlight;
            state->changed.notify_all();
        };
        _asyncCommand(
            code(command::file_info), RequestWriter(8).u64(fds[next]).take(),
            [done, next](const std::vector<std::uint8_t>& reply) {
                try {
                    done(next, decodeFileInfo(reply), nullptr);
                } catch (...) {
                    done(next, std::nullopt, std::current_exception());
                }
            },
            [done, next](std::exception_ptr error) {
                try {
                    std::rethrow_exception(error);
                } catch (const CmdInvalidResponse&) {
                    done(next, std::nullopt, nullptr); // gone since it was listed
                } catch (...) {
                    done(next, std::nullopt, error);
                }
            });
        lock.lock();
    }
    state->changed.wait(lock, [&] { return state->inFlight == 0; });
    if (state->failure) std::rethrow_exception(state->failure);

    std::vector<std::pair<std::uint64_t, file>> out;
    out.reserve(fds.size());
    for (std::size_t i = 0; i < fds.size(); ++i)
        if (state->records[i]) out.emplace_back(fds[i], std::move(*state->records[i]));
    return out;
}

namespace {

recording_gaps decodeGaps(std::span<const std::uint8_t> reply)
{
    ReplyReader r(reply);
    const auto w = r.layout<protocol::file_gaps_reply>();
    recording_gaps g;
    g.known = w.state == protocol::file_gaps_reply::kKnown;
    g.pending = w.state == protocol::file_gaps_reply::kPending;
    g.total = w.total;
    g.incomplete = w.incomplete;
    g.recorded = w.recorded;
    for (const auto& x : w.gaps) g.gaps.push_back({x.first, x.count});
    return g;
}

} // namespace

recording_gaps Interface::fileGaps(std::uint64_t fd)
{
    return decodeGaps(_command(code(command::file_gaps), RequestWriter(8).u64(fd).take()));
}

void Interface::fileGaps(std::uint64_t fd, std::function<void(recording_gaps)> callback)
{
    _asyncCommand(
        code(command::file_gaps), RequestWriter(8).u64(fd).take(),
        [callback = std::move(callback)](const std::vector<std::uint8_t>& reply) {
            recording_gaps g;
            try {
                g = decodeGaps(reply);
            } catch (...) {
                return;
            }
            if (callback) callback(std::move(g));
        },
        [](std::exception_ptr) {});
}

std::string Interface::gapText(const recording_gaps& gaps)
{
    if (!gaps.known) return {};
    if (gaps.total == 0) return "gap-free";
    const std::size_t n = gaps.gaps.size();
    return std::to_string(n) + (n == 1 ? " gap, " : " gaps, ") + std::to_string(gaps.total) + " samples";
}

std::string Interface::incompleteText(const recording_gaps& gaps)
{
    if (!gaps.incomplete) return {};
    return "incomplete: " + std::to_string(gaps.recorded) + " samples recorded";
}

std::vector<std::uint8_t> Interface::readFile(std::uint64_t fd, std::uint64_t block, std::uint32_t count)
{
    auto reply = _command(code(command::file_read), RequestWriter(20).u64(fd).u64(block).u32(count).take());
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
        code(command::file_write), std::move(request),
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
    send(code(command::file_read_async), RequestWriter(20).u64(fd).u64(block).u32(count).take());
}

void Interface::readFileAsyncCancel() { send(code(command::file_read_async_cancel)); }

void Interface::hostHappiness(bool happy)
{
    auto reply = _command(code(command::host_happiness), {happy ? std::uint8_t{1} : std::uint8_t{0}});
    ReplyReader r(reply);
}

calibration Interface::getFir(bool monitorIn, std::uint8_t atten)
{
    return decodeFir(_command(code(command::get_fir), {monitorIn ? std::uint8_t{1} : std::uint8_t{0}, atten}));
}

// ---- data messages -------------------------------------------------------------

namespace data {

Header header(std::span<const std::uint8_t> message)
{
    const auto h = protocol::decode_data_header(message);
    if (!h) throw ExceptionFormat("Unexpected end of buffer");
    return Header{h->type, h->words};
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
    if (auto p = parseProgress(message)) return *p;
    throw ExceptionFormat("Unexpected end of buffer");
}

std::optional<progress> parseProgress(std::span<const std::uint8_t> message) noexcept
{
    if (message.size() < protocol::kDataHeader) return std::nullopt;
    const auto report = protocol::decode_progress(message.subspan(protocol::kDataHeader));
    if (!report) return std::nullopt;
    return fromWire(*report);
}

std::optional<std::span<const std::uint8_t>> samples(std::span<const std::uint8_t> message)
{
    const Header h = header(message);
    if (h.words != protocol::kSampleWords) return std::nullopt;
    if (message.size() - 4 < protocol::kSampleWords * 4) throw ExceptionFormat("Unexpected end of buffer");
    return message.subspan(4, protocol::kSampleWords * 4);
}

std::uint8_t agcAttenuation(std::span<const std::uint8_t> message)
{
    ReplyReader r(message);
    return r.u8();
}

} // namespace data

} // namespace StreamCask
