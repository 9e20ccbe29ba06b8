#pragma once
// The plug-in's client of the device program: file system, recording,
// playback, radio settings, file transfer and calibration commands, the
// decoding of data-channel messages, and the start of the device program
// through the instrument's launcher. No GUI.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/protocol/data_messages.hpp"
#include "streamcask_types.hpp"
#include "zellib/reply_reader.hpp"
#include "zellib/tessiv_interface.hpp"

namespace StreamCask {

class Interface : public TessivInterface {
public:
    // Takes over the transport handle.
    explicit Interface(TessivTransport&& transport);
    // A client for a worker thread on a copy of a running session's handle:
    // it never sends the exit command (the session's own client does).
    struct Worker {};
    Interface(TessivTransport&& transport, Worker);
    // Sends the exit command (0xFE) unless the device program never started,
    // ignoring any failure, then releases the handle.
    ~Interface() override;

    // Starts the device program: features query and set clock on a copy of
    // the transport, the archive for the instrument's model (readArchive
    // gets "<model>_StreamCask.zelapp") uploaded and run, then a features
    // query through this client; an application number of 0 fails. On any
    // failure the exit command is no longer sent by the destructor.
    void startDeviceProgram(const std::function<std::vector<std::uint8_t>(const std::string&)>& readArchive);

    void rxSetup(bool monitorIn, std::uint8_t atten);
    void txSetup(double power, double gain);
    void rxStart(std::uint64_t fd);
    void txStart(std::uint64_t fd, std::uint64_t start, std::uint64_t count);
    void txStartLoop(std::uint64_t fd) { txStart(fd, 0, ~std::uint64_t{0}); }
    void rxCancel();
    void txCancel();
    void agc(bool enable);
    void setEnvMessagePeriod(std::uint32_t period);
    void setSampleMessagePeriod(std::uint32_t period);
    std::vector<std::uint64_t> listFiles();
    std::uint64_t createFile(std::uint64_t blocks, const metadata& meta, const std::string& name);
    void deleteFile(std::uint64_t fd);
    void renameFile(std::uint64_t fd, const std::string& name);
    disk_info diskInfo();
    // Disk commands of transfers that failed on the instrument since its
    // program started (0x3A; each one is also on its error queue).
    std::uint64_t diskErrors();
    void fileInfo(std::uint64_t fd, std::function<void(file)> callback);
    // The same query, waiting for the answer.
    file fileInfo(std::uint64_t fd);
    // The records of many files, in the order of `fds`, with up to `window`
    // queries in flight at once (the device program answers them in order,
    // so a listing costs one round trip per window, not per file). A file
    // the instrument no longer knows (deleted since it was listed) is left
    // out; a transport failure or malformed reply throws once every query
    // sent has ended.
    std::vector<std::pair<std::uint64_t, file>> fileInfos(std::span<const std::uint64_t> fds,
                                                          std::size_t window = kInfoWindow);
    static constexpr std::size_t kInfoWindow = 64;
    // A recording's gap list, waiting for the answer. Only this system's
    // device program answers it (an older one fails the command).
    recording_gaps fileGaps(std::uint64_t fd);
    // The same query answered on a transport thread; a failed one never
    // calls back.
    void fileGaps(std::uint64_t fd, std::function<void(recording_gaps)> callback);
    // What File Information shows of them: "gap-free", "2 gaps, 1000
    // samples"; empty when not known.
    static std::string gapText(const recording_gaps& gaps);
    // "incomplete: N samples recorded" for a recording cut before its end
    // (N a lower bound); empty for any other file.
    static std::string incompleteText(const recording_gaps& gaps);
    std::vector<std::uint8_t> readFile(std::uint64_t fd, std::uint64_t block, std::uint32_t count);
    void writeFile(std::uint64_t fd, std::uint64_t block, std::span<const std::uint8_t> data,
                   std::function<void()> callback);
    // The same, with a callback for a write that failed (refused, transport
    // failure, short reply), so that a caller counting outstanding writes
    // learns of it instead of waiting for ever.
    void writeFile(std::uint64_t fd, std::uint64_t block, std::span<const std::uint8_t> data,
                   std::function<void()> callback, ErrorFn onError);
    // A FILE_WRITE request for `bytes` bytes of data from block `block` of
    // file `fd`, whose data the caller fills in at writeData (as the upload
    // reads its file straight into it) and sends with writeFile: the data is
    // never copied on the way.
    static std::vector<std::uint8_t> writeRequest(std::uint64_t fd, std::uint64_t block, std::size_t bytes);
    static std::uint8_t* writeData(std::vector<std::uint8_t>& request) { return request.data() + 16; }
    void writeFile(std::vector<std::uint8_t> request, std::function<void()> callback, ErrorFn onError);
    void readFileAsync(std::uint64_t fd, std::uint64_t block, std::uint32_t count);
    void readFileAsyncCancel();
    void hostHappiness(bool happy);
    calibration getFir(bool monitorIn, std::uint8_t atten);

    // Encoders and decoders, for the methods above and tests.
    static void encodeMetadata(RequestWriter& w, const metadata& m);
    static metadata decodeMetadata(ReplyReader& r);
    static file decodeFileInfo(std::span<const std::uint8_t> reply);
    static disk_info decodeDiskInfo(std::span<const std::uint8_t> reply);
    static calibration decodeFir(std::span<const std::uint8_t> reply);
    // One reply of FILESYSTEM_LIST: the total number of files and the ids of
    // this page.
    struct ListPage {
        std::uint32_t total = 0;
        std::vector<std::uint64_t> ids;
    };
    static ListPage decodeListPage(std::span<const std::uint8_t> reply);
    static std::vector<std::uint8_t> encodeTxSetup(double power, double gain);

private:
    bool sendExit_ = true;
};

// Data-channel messages: the header word (type << 24 | payload words), then
// the payload. Each decoder fails with "Unexpected end of buffer" on a
// message too short for what it reads.
namespace data {

// The types of the protocol's data messages (common/protocol/data_messages.hpp).
inline constexpr std::uint8_t kFileData = protocol::code(protocol::data_type::file_data);
inline constexpr std::uint8_t kFileDataLast = protocol::code(protocol::data_type::file_data_last);
inline constexpr std::uint8_t kFileReadEnd = protocol::code(protocol::data_type::file_read_end);
inline constexpr std::uint8_t kPlaybackEnded = protocol::code(protocol::data_type::playback_ended);
inline constexpr std::uint8_t kRecordingEnded = protocol::code(protocol::data_type::recording_ended);
inline constexpr std::uint8_t kProgress = protocol::code(protocol::data_type::progress);
inline constexpr std::uint8_t kSamples = protocol::code(protocol::data_type::samples);
inline constexpr std::uint8_t kAgc = protocol::code(protocol::data_type::agc);

struct Header {
    std::uint8_t type = 0;
    std::uint32_t words = 0; // payload length in 32-bit words
};

Header header(std::span<const std::uint8_t> message);
// File data of a streamed read: length x 4 bytes after the header.
std::span<const std::uint8_t> fileData(std::span<const std::uint8_t> message);
// The progress report (protocol::decode_progress, the one decoder of 0xC1).
progress decodeProgress(std::span<const std::uint8_t> message);
// The same for the data callback: nullopt instead of an exception.
std::optional<progress> parseProgress(std::span<const std::uint8_t> message) noexcept;
// The 1536 bytes of packed samples, or nothing when the length field is not
// 384 (such a message is ignored).
std::optional<std::span<const std::uint8_t>> samples(std::span<const std::uint8_t> message);
// The new receive attenuation (0.5 dB steps).
std::uint8_t agcAttenuation(std::span<const std::uint8_t> message);

} // namespace data

} // namespace StreamCask
