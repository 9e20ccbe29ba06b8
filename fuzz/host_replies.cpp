// Fuzz target: what the PC side decodes from an instrument it does not
// trust: command replies (zellib's TessivInterface and the plug-in's
// StreamCask::Interface decoders), data-channel messages, reply framing and
// discovery answers (linklib's wire format).
//
// Input: one selector byte, then the bytes to decode. A decoder may refuse
// with ExceptionFormat ("Unexpected end of buffer" and the like); anything
// else it throws, and any crash or sanitizer report, is a finding.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <span>

#include "linklib/wire.hpp"
#include "plugin/core/data_message.hpp"
#include "plugin/interface/streamcask_interface.hpp"
#include "zellib/exception_format.hpp"
#include "zellib/tessiv_interface.hpp"

namespace {

using Bytes = std::span<const std::uint8_t>;
using SC = StreamCask::Interface;

volatile std::uint64_t sink; // keeps decoded values alive

void decode(std::uint8_t selector, Bytes b)
{
    switch (selector % 16) {
    case 0: {
        auto f = TessivInterface::decodeFeatures(b);
        sink = f.application + f.systemVersion.size() + f.firmware.size() + TessivInterface::modelName(f).size();
        break;
    }
    case 1: sink = TessivInterface::decodeNetwork(b).currentAddress; break;
    case 2: sink = TessivInterface::decodeString(b).size(); break;
    case 3: sink = TessivInterface::decodeSerial(b); break;
    case 4: {
        auto f = SC::decodeFileInfo(b);
        sink = f.blocks + f.name.size() + f.meta.nsamples;
        break;
    }
    case 5: sink = SC::decodeDiskInfo(b).free_bytes(); break;
    case 6: sink = SC::decodeFir(b).words[19]; break;
    case 7: sink = SC::decodeListPage(b).ids.size(); break;
    case 8: {
        ReplyReader r(b);
        sink = SC::decodeMetadata(r).freq;
        break;
    }
    case 9: sink = StreamCask::data::header(b).words; break;
    case 10: sink = StreamCask::data::fileData(b).size(); break;
    case 11: {
        // The progress report as the plug-in's data callback reads it (the
        // one decoder of 0xC1, which decodeProgress shares), and every
        // other data message type with it.
        const StreamCask::DataMessage m = StreamCask::parseDataMessage(b);
        sink = m.status.rx_position + m.payload.size() + m.atten;
        if (m.kind == StreamCask::DataMessage::Kind::Progress &&
            StreamCask::data::decodeProgress(b).rx_position != m.status.rx_position)
            std::abort();
        break;
    }
    case 12: {
        auto s = StreamCask::data::samples(b);
        sink = s ? s->size() : 0;
        break;
    }
    case 13: sink = StreamCask::data::agcAttenuation(b); break;
    case 14: {
        // Replies as the transport cuts them (never the extended form).
        wire::FrameParser parser(false);
        parser.append(b.data(), b.size());
        while (auto f = parser.next())
            sink = f->payload_length;
        break;
    }
    case 15: {
        auto a = wire::decode_answer(b);
        sink = a ? a->serial : 0;
        break;
    }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return -1;
    try {
        decode(data[0], Bytes(data + 1, size - 1));
    } catch (const ExceptionFormat&) {
        // A refusal, in the decoders' own words.
    } catch (const std::exception& e) {
        std::fprintf(stderr, "host reply fuzz: decoder %u threw: %s\n", data[0] % 16u, e.what());
        std::abort();
    }
    return 0;
}
