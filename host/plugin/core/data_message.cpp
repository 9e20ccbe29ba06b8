#include "data_message.hpp"

#include <cstdio>

namespace StreamCask {

namespace {

std::uint64_t le64(const std::uint8_t* p)
{
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v |= std::uint64_t{p[i]} << (8 * i);
    return v;
}

} // namespace

bool DataMessage::endsStream() const
{
    return kind == Kind::FileDataLast || kind == Kind::FileReadEnd || (kind == Kind::Malformed && type == 0x11);
}

DataMessage parseDataMessage(std::span<const std::uint8_t> message) noexcept
{
    DataMessage m;
    if (message.size() < 4) {
        m.kind = DataMessage::Kind::Malformed;
        return m;
    }
    const std::uint32_t word = std::uint32_t{message[0]} | std::uint32_t{message[1]} << 8 |
                               std::uint32_t{message[2]} << 16 | std::uint32_t{message[3]} << 24;
    m.type = static_cast<std::uint8_t>(word >> 24);
    const std::size_t claimed = std::size_t{word & 0xFFFFFF} * 4;
    const std::span<const std::uint8_t> body = message.subspan(4);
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
        if (body.size() < 40) {
            m.kind = DataMessage::Kind::Malformed;
            break;
        }
        m.kind = DataMessage::Kind::Progress;
        m.status.first = le64(body.data());
        m.status.rx_position = le64(body.data() + 8);
        m.status.rx_total = le64(body.data() + 16);
        m.status.tx_position = le64(body.data() + 24);
        m.status.tx_total = le64(body.data() + 32);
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
        std::fprintf(stderr, "StreamCask: dropped a malformed data message (type 0x%02X, %zu bytes); later ones are only counted\n",
                     m.type, size);
}

} // namespace StreamCask
