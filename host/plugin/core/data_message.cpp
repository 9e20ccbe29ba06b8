#include "data_message.hpp"

#include <cstdio>

#include "common/protocol/data_messages.hpp"
#include "plugin/interface/streamcask_interface.hpp"

namespace StreamCask {

bool DataMessage::endsStream() const
{
    return kind == Kind::FileDataLast || kind == Kind::FileReadEnd || (kind == Kind::Malformed && type == 0x11);
}

DataMessage parseDataMessage(std::span<const std::uint8_t> message) noexcept
{
    DataMessage m;
    const auto header = protocol::decode_data_header(message);
    if (!header) {
        m.kind = DataMessage::Kind::Malformed;
        return m;
    }
    m.type = header->type;
    const std::size_t claimed = header->payload_bytes();
    const std::span<const std::uint8_t> body = message.subspan(protocol::kDataHeader);
    // Every type the plug-in reads must carry what its length field says.
    const bool known = m.type == 0x10 || m.type == 0x11 || m.type == 0x12 || m.type == 0xA1 || m.type == 0xA2 ||
                       m.type == 0xC1 || m.type == 0xC2 || m.type == 0xC3;
    if (!known) return m;
    if (claimed > body.size()) {
        // An end notice carries nothing we read: a wrong length field
        // still ends its activity (else it would seem to run for ever).
        m.kind = m.type == 0xA1   ? DataMessage::Kind::PlaybackEnded
                 : m.type == 0xA2 ? DataMessage::Kind::RecordingEnded
                                  : DataMessage::Kind::Malformed;
        return m;
    }
    switch (m.type) {
    case 0x10:
    case 0x11:
        m.kind = m.type == 0x10 ? DataMessage::Kind::FileData : DataMessage::Kind::FileDataLast;
        m.payload = body.first(claimed);
        break;
    case 0x12: m.kind = DataMessage::Kind::FileReadEnd; break;
    case 0xA1: m.kind = DataMessage::Kind::PlaybackEnded; break;
    case 0xA2: m.kind = DataMessage::Kind::RecordingEnded; break;
    case 0xC1:
        if (auto status = data::parseProgress(message)) {
            m.kind = DataMessage::Kind::Progress;
            m.status = *status;
        } else {
            m.kind = DataMessage::Kind::Malformed;
        }
        break;
    case 0xC2:
        if (claimed != 1536) break; // another length: ignored
        m.kind = DataMessage::Kind::Samples;
        m.payload = body.first(1536);
        break;
    case 0xC3:
        if (body.empty()) {
            m.kind = DataMessage::Kind::Malformed;
            break;
        }
        m.kind = DataMessage::Kind::Agc;
        m.atten = body[0];
        break;
    default: break;
    }
    return m;
}

void DroppedMessages::drop(const DataMessage& m, std::size_t size) noexcept
{
    if (count_.fetch_add(1) == 0)
        std::fprintf(
            stderr,
            "StreamCask: dropped a malformed data message (type 0x%02X, %zu bytes); later ones are only counted\n",
            m.type, size);
}

} // namespace StreamCask
