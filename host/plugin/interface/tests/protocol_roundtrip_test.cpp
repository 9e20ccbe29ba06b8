// Every command from the PC's encoder to the instrument's decoder and back:
// the client's method sends its request to an in-test instrument, which
// hands the payload to the protocol layout the device program's (or the
// launcher's) handler decodes it with, and answers with the reply that
// handler encodes; the client's decoder must give back what was sent.
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <string>

#include "common/checksum/crc32.hpp"
#include "common/protocol/commands.hpp"
#include "common/protocol/layouts.hpp"
#include "host/testkit/fake_instrument.hpp"
#include "plugin/interface/streamcask_interface.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;
using protocol::command;
using StreamCask::Interface;

// Gives the payload bytes of a layout, written by the layout's own encode(). The cases use it to
// build replies, so the client has to decode what the protocol code produced and not bytes typed
// in by hand.
template <typename Layout> Bytes encoded(const Layout& layout)
{
    // take() hands the finished bytes out of the writer, so a fresh writer is made for each call.
    protocol::byte_writer w;
    layout.encode(w);
    return w.take();
}

// The request as the handler reads it: the whole payload, no more, no less.
template <typename Layout> Layout decoded(const Bytes& payload, std::size_t size = Layout::kSize)
{
    // Layouts of fixed length use the default kSize. A request that ends in a name has no fixed
    // length, so its case passes the expected total itself.
    EXPECT_EQ(payload.size(), size);
    protocol::byte_reader r(payload);
    Layout layout = Layout::decode(r);
    EXPECT_TRUE(r.ok());
    EXPECT_EQ(r.left(), 0u);
    return layout;
}

// One command's round trip, and one test. During the test the handler returns reply while call
// runs the client method; decode runs afterwards on the payload that was recorded.
struct Case {
    std::string name;
    // Selects both the request that is answered with reply and the recorded request that decode
    // gets. A method may send other commands as well, and those are not checked by its case.
    command code;
    Bytes reply;                              // what the instrument's handler encodes
    std::function<void(Interface&)> call;     // the PC's encoder and decoder (checks the result)
    std::function<void(const Bytes&)> decode; // the instrument's decoder (checks the request)
};

// Request check for commands that carry no payload.
void none(const Bytes& payload) { EXPECT_TRUE(payload.empty()); }
// Request check for commands whose whole payload is one byte.
std::function<void(const Bytes&)> flag(std::uint8_t want)
{
    // The value is captured by copy because the returned function outlives this call. The braces
    // matter: Bytes{want} is one byte of that value, while Bytes(want) would be that many zero
    // bytes.
    return [want](const Bytes& p) { EXPECT_EQ(p, Bytes{want}); };
}

// The six values all differ, so two swapped fields cannot pass. The frequency, 2400000000, is
// above 2147483647 and would turn negative in a signed 32-bit field.
const protocol::file_metadata kWireMeta{1234567, 2400000000ull, 30720000, 2, 17, 1};
// The same metadata in the client's own type, copied from kWireMeta so that both ends are compared
// with one set of numbers.
StreamCask::metadata pc_meta()
{
    StreamCask::metadata m;
    m.nsamples = kWireMeta.nsamples;
    m.freq = kWireMeta.freq;
    m.sample_rate = kWireMeta.sample_rate;
    // The format is an enum in the client's type and a plain integer in the layout. The file_info
    // case casts it back to std::uint16_t for its comparison.
    m.format = static_cast<StreamCask::FILE_FORMAT>(kWireMeta.format);
    m.atten = kWireMeta.atten;
    m.monitor_in = kWireMeta.monitor_in;
    return m;
}

// Builds the table of cases. An empty reply means the instrument answers with the command's code
// and no payload. The order of the rows does not matter, since each test starts its own instrument
// and client.
std::vector<Case> cases()
{
    std::vector<Case> c;
    // ---- front end and streaming
    c.push_back({"rx_setup",
                 command::rx_setup,
                 {},
                 [](Interface& i) { i.rxSetup(true, 42); },
                 [](const Bytes& p) {
                     // A request layout holds the switch as a number, so true must arrive as 1.
                     EXPECT_EQ(decoded<protocol::receive_setting>(p), (protocol::receive_setting{1, 42}));
                 }});
    c.push_back({"tx_setup",
                 command::tx_setup,
                 {},
                 [](Interface& i) { i.txSetup(-20.005, 1.5); },
                 [](const Bytes& p) {
                     // The values travel as hundredths, cut toward zero: -20.005 becomes -2000.5
                     // and then -2000, and 1.5 becomes 150.
                     EXPECT_EQ(decoded<protocol::tx_setup_request>(p), (protocol::tx_setup_request{-2000, 150}));
                 }});
    // The eight bytes of the id all differ, so a wrong byte order or a lost upper half changes the
    // decoded value.
    c.push_back({"rx_start",
                 command::rx_start,
                 {},
                 [](Interface& i) { i.rxStart(0x1122334455667788ull); },
                 [](const Bytes& p) { EXPECT_EQ(decoded<protocol::file_request>(p).id, 0x1122334455667788ull); }});
    c.push_back({"tx_start",
                 command::tx_start,
                 {},
                 [](Interface& i) { i.txStart(7, 100, 200); },
                 [](const Bytes& p) {
                     // Three different numbers, so an exchange of the id and the two range fields
                     // is caught.
                     EXPECT_EQ(decoded<protocol::file_range_request>(p), (protocol::file_range_request{7, 100, 200}));
                 }});
    c.push_back({"rx_cancel", command::rx_cancel, {}, [](Interface& i) { i.rxCancel(); }, none});
    c.push_back({"tx_cancel", command::tx_cancel, {}, [](Interface& i) { i.txCancel(); }, none});
    c.push_back({"agc", command::agc, {}, [](Interface& i) { i.agc(true); }, flag(1)});
    // The reply carries the period back as a word. Only the request is compared here; the call's
    // result is not looked at.
    c.push_back({"env_message_period", command::env_message_period, encoded(protocol::word_payload{25}),
                 [](Interface& i) { i.setEnvMessagePeriod(25); },
                 [](const Bytes& p) { EXPECT_EQ(decoded<protocol::word_payload>(p).value, 25u); }});
    c.push_back({"sample_message_period", command::sample_message_period, encoded(protocol::word_payload{3}),
                 [](Interface& i) { i.setSampleMessagePeriod(3); },
                 [](const Bytes& p) { EXPECT_EQ(decoded<protocol::word_payload>(p).value, 3u); }});
    // ---- storage
    {
        // The header announces a total of 2 and a count of 2, so this single reply completes the
        // list. The layout covers the two numbers only, and the ids are appended behind it as
        // 64-bit values.
        Bytes list = encoded(protocol::file_list_reply_header{2, 2});
        protocol::byte_writer ids;
        ids.u64(5).u64(9);
        const Bytes tail = ids.take();
        list.insert(list.end(), tail.begin(), tail.end());
        c.push_back({"file_list", command::file_list, list,
                     [](Interface& i) {
                         // The ids must come back in the order they had in the reply.
                         EXPECT_EQ(i.listFiles(), (std::vector<std::uint64_t>{5, 9}));
                     },
                     [](const Bytes& p) { EXPECT_EQ(decoded<protocol::file_list_request>(p).from, 0u); }});
    }
    c.push_back({"file_create", command::file_create, encoded(protocol::file_request{77}),
                 [](Interface& i) { EXPECT_EQ(i.createFile(4096, pc_meta(), "take one"), 77u); },
                 [](const Bytes& p) {
                     // The fixed part is followed by the name with no terminator: "take one" adds
                     // exactly 8 bytes, hence kSize + 8.
                     const auto q = decoded<protocol::file_create_request>(p, protocol::file_create_request::kSize + 8);
                     EXPECT_EQ(q.blocks, 4096u);
                     EXPECT_EQ(q.meta, kWireMeta);
                     EXPECT_EQ(q.name, "take one");
                 }});
    c.push_back({"file_delete",
                 command::file_delete,
                 {},
                 [](Interface& i) { i.deleteFile(12); },
                 [](const Bytes& p) { EXPECT_EQ(decoded<protocol::file_request>(p).id, 12u); }});
    c.push_back({"file_rename",
                 command::file_rename,
                 {},
                 [](Interface& i) { i.renameFile(12, "new name"); },
                 [](const Bytes& p) {
                     // 8 bytes of id and the 8 characters of "new name". The name again runs to
                     // the end of the payload without a terminator.
                     const auto q = decoded<protocol::file_rename_request>(p, 8 + 8);
                     EXPECT_EQ(q.id, 12u);
                     EXPECT_EQ(q.name, "new name");
                 }});
    c.push_back({"disk_info", command::disk_info, encoded(protocol::disk_info_reply{1000000, 250000, 4096}),
                 [](Interface& i) {
                     const auto d = i.diskInfo();
                     EXPECT_EQ(d.total_blocks, 1000000u);
                     EXPECT_EQ(d.free_blocks, 250000u);
                     EXPECT_EQ(d.block_size, 4096u);
                 },
                 none});
    // The reply joins the metadata, the block and fragment numbers and the name. The distinct
    // values 321, 3 and 45 show which number landed in which field.
    c.push_back({"file_info", command::file_info,
                 encoded(protocol::file_info_reply{kWireMeta, 321, 3, 45, "a recording"}),
                 [](Interface& i) {
                     const auto f = i.fileInfo(12);
                     EXPECT_EQ(f.meta.nsamples, kWireMeta.nsamples);
                     EXPECT_EQ(f.meta.freq, kWireMeta.freq);
                     EXPECT_EQ(f.meta.sample_rate, kWireMeta.sample_rate);
                     EXPECT_EQ(static_cast<std::uint16_t>(f.meta.format), kWireMeta.format);
                     EXPECT_EQ(f.meta.atten, kWireMeta.atten);
                     EXPECT_EQ(f.meta.monitor_in, kWireMeta.monitor_in);
                     EXPECT_EQ(f.blocks, 321u);
                     EXPECT_EQ(f.frags, 3u);
                     EXPECT_EQ(f.min_frag, 45u);
                     EXPECT_EQ(f.name, "a recording");
                 },
                 [](const Bytes& p) { EXPECT_EQ(decoded<protocol::file_request>(p).id, 12u); }});
    // The reply is raw file data without a layout, so the client must return the 64 bytes as they
    // are, with no header left in front.
    c.push_back({"file_read", command::file_read, Bytes(64, 0x5A),
                 [](Interface& i) { EXPECT_EQ(i.readFile(12, 8, 2), Bytes(64, 0x5A)); },
                 [](const Bytes& p) {
                     EXPECT_EQ(decoded<protocol::file_read_request>(p), (protocol::file_read_request{12, 8, 2}));
                 }});
    c.push_back({"file_write",
                 command::file_write,
                 {},
                 [](Interface& i) {
                     const Bytes data(32, 0x33);
                     bool done = false;
                     std::promise<void> written;
                     // The callback refers to done and written, which are locals of this function.
                     // The wait below keeps them alive until it has run.
                     i.writeFile(12, 6, data, [&] {
                         // Set before the promise, so that the wait, once it returns, also makes
                         // this plain bool safe to read from the test's thread.
                         done = true;
                         written.set_value();
                     });
                     written.get_future().wait();
                     EXPECT_TRUE(done);
                 },
                 [](const Bytes& p) {
                     // The reader is used directly because decoded() demands that nothing is left
                     // over, while here the file data follows the header.
                     protocol::byte_reader r(p);
                     EXPECT_EQ(protocol::file_write_header::decode(r), (protocol::file_write_header{12, 6}));
                     const auto rest = r.rest();
                     EXPECT_EQ(Bytes(rest.begin(), rest.end()), Bytes(32, 0x33));
                 }});
    c.push_back({"file_read_async",
                 command::file_read_async,
                 {},
                 [](Interface& i) { i.readFileAsync(12, 3, 9); },
                 [](const Bytes& p) {
                     EXPECT_EQ(decoded<protocol::file_read_request>(p), (protocol::file_read_request{12, 3, 9}));
                 }});
    c.push_back({"file_read_async_cancel",
                 command::file_read_async_cancel,
                 {},
                 [](Interface& i) { i.readFileAsyncCancel(); },
                 none});
    // Sends false, where the agc case sends true, so both values of a one-byte switch are covered.
    c.push_back({"host_happiness", command::host_happiness, {}, [](Interface& i) { i.hostHappiness(false); }, flag(0)});
    {
        protocol::correction_record record;
        // Word k is k * 0x1111, for example 0x3333 for k = 3, so a table shifted by one word does
        // not compare equal.
        for (std::size_t k = 0; k < record.words.size(); ++k) record.words[k] = static_cast<std::uint32_t>(k * 0x1111);
        // -7.25 has an exact binary form, so the check can ask for equality instead of a
        // tolerance.
        record.full_scale_dbm = -7.25f;
        c.push_back({"get_fir", command::get_fir, encoded(record),
                     [record](Interface& i) {
                         const auto cal = i.getFir(false, 63);
                         for (std::size_t k = 0; k < record.words.size(); ++k) EXPECT_EQ(cal.words[k], record.words[k]);
                         EXPECT_EQ(cal.full_scale_dbm, -7.25f);
                     },
                     [](const Bytes& p) {
                         EXPECT_EQ(decoded<protocol::receive_setting>(p), (protocol::receive_setting{0, 63}));
                     }});
    }
    // ---- identity and settings (the device program's and the launcher's)
    c.push_back({"features", command::features,
                 encoded(protocol::features_reply{3, 0x01020362, 0x20240101, 0x123456, 0, "Linux 6.1 : Tessiv30 V2"}),
                 [](Interface& i) {
                     const auto f = i.features();
                     EXPECT_EQ(f.application, 3u);
                     EXPECT_EQ(f.fpgaVersion, 0x01020362u);
                     EXPECT_EQ(f.fpgaDate, 0x20240101u);
                     EXPECT_EQ(f.fpgaTime, 0x123456u);
                     // The space before the colon stays with the system version, while the one
                     // after it is dropped from the firmware. modelName() then yields "Tessiv30"
                     // from "Tessiv30 V2".
                     EXPECT_EQ(f.systemVersion, "Linux 6.1 ");
                     EXPECT_EQ(f.firmware, "Tessiv30 V2");
                     EXPECT_EQ(TessivInterface::modelName(f), "Tessiv30");
                 },
                 none});
    // The name comes with a closing zero byte, which must not become part of the returned string.
    c.push_back({"friendly_name", command::friendly_name, Bytes{'b', 'e', 'n', 'c', 'h', 0},
                 [](Interface& i) { EXPECT_EQ(i.friendlyName(), "bench"); }, none});
    c.push_back({"serial_number", command::serial_number, encoded(protocol::word_payload{0x00ABCDEF}),
                 [](Interface& i) { EXPECT_EQ(i.serialNumber(), 0x00ABCDEFu); }, none});
    c.push_back({"host_name", command::host_name, Bytes{'t', 's', 'v', 0},
                 [](Interface& i) { EXPECT_EQ(i.hostName(), "tsv"); }, none});
    // The inner braces are the stored setting and the three values after them are the ones in use.
    // They differ throughout, so a mix-up of stored and current values shows.
    const protocol::network_reply network{{1, 0xC0A80102, 0xFFFFFF00, 0xC0A80101}, 0x7F000009, 0xFF000000, 0x7FFFFFFF};
    c.push_back({"network", command::network, encoded(network),
                 [](Interface& i) {
                     const auto n = i.network();
                     EXPECT_TRUE(n.dhcp);
                     EXPECT_EQ(n.address, 0xC0A80102u);
                     EXPECT_EQ(n.mask, 0xFFFFFF00u);
                     EXPECT_EQ(n.gateway, 0xC0A80101u);
                     EXPECT_EQ(n.currentAddress, 0x7F000009u);
                     EXPECT_EQ(n.currentMask, 0xFF000000u);
                     EXPECT_EQ(n.currentGateway, 0x7FFFFFFFu);
                 },
                 none});
    // The reply has the full layout of the network command, but the request carries only the
    // stored setting. One current field is enough here to show that the reply is decoded, as the
    // network case checks them all.
    c.push_back({"set_network", command::set_network, encoded(network),
                 [](Interface& i) {
                     EXPECT_EQ(i.writeNetwork(true, 0xC0A80102, 0xFFFFFF00, 0xC0A80101).currentAddress, 0x7F000009u);
                 },
                 [](const Bytes& p) {
                     EXPECT_EQ(decoded<protocol::network_setting>(p),
                               (protocol::network_setting{1, 0xC0A80102, 0xFFFFFF00, 0xC0A80101}));
                 }});
    // The request includes the closing zero. "lab bench" has 9 characters, so the length 10 is
    // given explicitly; a string built from the literal alone would stop before the zero.
    c.push_back({"set_friendly_name",
                 command::set_friendly_name,
                 {},
                 [](Interface& i) { i.writeFriendlyName("lab bench"); },
                 [](const Bytes& p) { EXPECT_EQ(std::string(p.begin(), p.end()), std::string("lab bench", 10)); }});
    // Both directions end in a zero byte: 4 characters and the terminator make the 5 bytes
    // compared below.
    c.push_back({"set_host_name", command::set_host_name, Bytes{'t', 's', 'v', '2', 0},
                 [](Interface& i) { EXPECT_EQ(i.writeHostName("tsv2"), "tsv2"); },
                 [](const Bytes& p) { EXPECT_EQ(std::string(p.begin(), p.end()), std::string("tsv2", 5)); }});
    c.push_back({"set_clock",
                 command::set_clock,
                 {},
                 [](Interface& i) { i.setClock(1700000000); },
                 [](const Bytes& p) { EXPECT_EQ(decoded<protocol::word_payload>(p).value, 1700000000u); }});
    // uploadApplication() sends more commands than this one. They get empty replies, and the
    // end_upload case checks another of them.
    c.push_back({"start_transfer",
                 command::start_transfer,
                 {},
                 [](Interface& i) { i.uploadApplication(Bytes(5000, 0x42)); },
                 [](const Bytes& p) {
                     const auto q = decoded<protocol::transfer_request>(p);
                     EXPECT_EQ(q.size, 5000u);
                     // The checksum covers the whole 5000-byte image, and the request already
                     // carries it before the transfer is done.
                     EXPECT_EQ(q.crc, checksum::crc32(Bytes(5000, 0x42)));
                 }});
    // This case and the next call the same method and pick different commands out of it. Here the
    // second argument, 1, must arrive in select_target; below, 0 must arrive in program_image.
    c.push_back(
        {"select_target", command::select_target, {}, [](Interface& i) { i.programImage(Bytes(10, 1), 1); }, flag(1)});
    c.push_back(
        {"program_image", command::program_image, {}, [](Interface& i) { i.programImage(Bytes(10, 1), 0); }, flag(0)});
    c.push_back({"end_upload", command::end_upload, {}, [](Interface& i) { i.uploadApplication(Bytes(3, 1)); }, none});
    c.push_back({"run_application", command::run_application, {}, [](Interface& i) { i.runApplication(); }, none});
    c.push_back({"finish_update", command::finish_update, {}, [](Interface& i) { i.finishFirmwareUpdate(); }, none});
    c.push_back({"reset", command::reset, {}, [](Interface& i) { i.resetInstrument(); }, none});
    return c;
}

// Holds no state: the instrument and the client are made in the test body, so no request can leak
// from one case into another.
class RoundTrip : public ::testing::TestWithParam<Case> {};

TEST_P(RoundTrip, PcEncoderToInstrumentDecoderAndBack)
{
    const Case& c = GetParam();
    fake::Instrument inst;
    // The handler refers to c, which is the test's parameter and outlives the instrument. Requests
    // with another code are answered with that code and no payload, which lets methods that send
    // several commands run to their end.
    inst.set_handler([&](const fake::Request& q) {
        return fake::Answer{q.code, q.code == protocol::code(c.code) ? c.reply : Bytes{}};
    });
    {
        // A worker client sends no exit command when it is destroyed, so the record holds only
        // what the call sent. The inner scope ends the client before the record is read.
        Interface client{linklib::connect(inst.address_text()), Interface::Worker{}};
        c.call(client);
    }
    // Kept in a named variable because last points into it.
    const auto sent = inst.requests();
    const fake::Request* last = nullptr;
    // When a command was sent more than once, the loop ends with its last request, and that is the
    // one decoded.
    for (const auto& q : sent)
        if (q.code == protocol::code(c.code)) last = &q;
    // Has to be an ASSERT: it leaves the test before the null pointer would be dereferenced.
    ASSERT_NE(last, nullptr) << "the client never sent " << c.name;
    c.decode(last->payload);
}

// The names become part of the test names, so they must be unique and consist of letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Commands, RoundTrip, ::testing::ValuesIn(cases()),
                         [](const auto& info) { return info.param.name; });

} // namespace
