#pragma once
// Reading one message of the data channel without ever throwing or reading
// past it, for the data callback (which runs on a transport thread, where an
// exception would only be logged and the message lost anyway).
//
// A message shorter than its 4-byte header, or whose length field claims
// more payload than it carries, is malformed: the callback drops it, except
// that a malformed last-data message (0x11) still ends the stream, so that a
// download never waits for an end that has already gone by, and a malformed
// end notice (0xA1, 0xA2, which carry nothing the plug-in reads) is read as
// the notice, so that playback or recording never seems to run on.
#include <atomic>
#include <cstdint>
#include <span>

#include "plugin/interface/streamcask_types.hpp"

namespace StreamCask {

struct DataMessage {
    enum class Kind {
        FileData,       // 0x10: payload = file data
        FileDataLast,   // 0x11: payload = file data; the stream ends
        FileReadEnd,    // 0x12: the stream ends without data
        PlaybackEnded,  // 0xA1
        RecordingEnded, // 0xA2
        Progress,       // 0xC1: progress
        Samples,        // 0xC2 with 384 words: payload = the 1536 packed bytes
        Agc,            // 0xC3: atten
        Ignored,        // another type, or 0xC2 of another length
        Malformed,      // too short for its header or its length field
    };
    Kind kind = Kind::Ignored;
    std::uint8_t type = 0; // the header's type byte (0 when there is no header)
    std::span<const std::uint8_t> payload;
    progress status;
    std::uint8_t atten = 0;

    // Whether a download's stream ends here (0x11, 0x12, or a malformed 0x11).
    bool endsStream() const;
};

DataMessage parseDataMessage(std::span<const std::uint8_t> message) noexcept;

// Counts dropped malformed messages and logs the first one (to stderr).
class DroppedMessages {
public:
    void drop(const DataMessage& m, std::size_t size) noexcept;
    std::uint64_t count() const { return count_.load(); }

private:
    std::atomic<std::uint64_t> count_{0};
};

} // namespace StreamCask
