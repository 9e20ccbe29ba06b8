#pragma once
// The host-side client of the instrument's control protocol: operations in,
// command codes and payloads out, replies decoded with a bounds-checked
// reader. It does not care whether the device program or the instrument's
// launcher answers.
//
// Sync methods block and return the decoded value, throwing what the
// transport throws (CmdInvalidResponse for a refused command) or
// ExceptionFormat for a reply that is too short. Async methods return at
// once; later exactly one of the two callbacks runs, on a transport library
// thread (a reply that does not decode goes to the error callback).
#include <cstdint>
#include <exception>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "common/protocol/layouts.hpp"
#include "exception_format.hpp"
#include "linklib/linklib.hpp"

class TessivInterface : public TessivTransport {
public:
    using ErrorFn = std::function<void(std::exception_ptr)>;

    struct Features {
        std::uint32_t application = 0; // 0 while no application runs
        std::uint32_t fpgaVersion = 0; // low byte identifies the model
        std::uint32_t fpgaDate = 0;
        std::uint32_t fpgaTime = 0;
        std::uint32_t word5 = 0;
        std::string systemVersion; // text before the first ": "
        std::string firmware;      // text after it
    };

    struct Network {
        bool dhcp = false;
        std::uint32_t address = 0, mask = 0, gateway = 0;                      // configured
        std::uint32_t currentAddress = 0, currentMask = 0, currentGateway = 0; // in use
    };

    explicit TessivInterface(TessivTransport&& transport);
    ~TessivInterface() override;
    TessivInterface(TessivInterface&&) noexcept = default;

    // Identity.
    void features(std::function<void(Features)> onResult, ErrorFn onError);
    Features features();
    std::string friendlyName();
    void friendlyName(std::function<void(std::string)> onResult, ErrorFn onError);
    void manufacturingString(std::function<void(std::string)> onResult, ErrorFn onError);
    std::uint32_t serialNumber();
    Network network();
    std::string hostName();
    void macAddress(std::function<void(std::vector<std::uint8_t>)> onResult, ErrorFn onError);

    // Settings, written in two steps: the selector 0x64 first, then the write.
    void writeFriendlyName(const std::string& name);
    std::string writeHostName(const std::string& name);
    Network writeNetwork(bool dhcp, std::uint32_t address, std::uint32_t mask, std::uint32_t gateway);

    // Maintenance.
    void programImage(std::span<const std::uint8_t> image, std::uint8_t target);
    void finishFirmwareUpdate();
    void resetInstrument();
    // 0xFE. Once it returns the running device program has ended its
    // connection (the instrument restarts); the launcher refuses it.
    void exitApplication();

    // Application start (the plug-in's part).
    void setClock(std::uint32_t secondsSince1970);
    void setClock(); // the PC's current time
    // The instrument's refusals carry no text, so a refusal of the upload's
    // end (0x63) or of the run (0x66) names the likely reasons in its
    // message (still CmdInvalidResponse, with the command and reply code).
    void uploadApplication(std::span<const std::uint8_t> archive);
    void runApplication();

    // Reply decoders and request encoders, for the methods above and tests.
    static Features decodeFeatures(std::span<const std::uint8_t> reply);
    static Network decodeNetwork(std::span<const std::uint8_t> reply);
    static std::string decodeString(std::span<const std::uint8_t> reply);
    static std::uint32_t decodeSerial(std::span<const std::uint8_t> reply);
    // The bytes of a name cut to `limit` bytes, then one NUL.
    static std::vector<std::uint8_t> encodeName(const std::string& name, std::size_t limit);
    // The model name in a features reply: the firmware text up to its first
    // space.
    static std::string modelName(const Features& features);

    static constexpr std::size_t kChunk = protocol::transfer_request::kMaxChunk;
    // Chunks in flight at once over the network (the link has 255 tags).
    static constexpr std::size_t kChunkWindow = 64;
    static constexpr std::size_t kFriendlyNameLimit = protocol::kFriendlyNameLimit;
    static constexpr std::size_t kHostNameLimit = protocol::kHostNameLimit;

protected:
    // Sends the image transfer 0x60 (size, CRC) and the 0x61 chunks.
    void transferImage(std::span<const std::uint8_t> image);
    // Runs a sync command whose reply is not read.
    void send(std::uint8_t code, std::vector<std::uint8_t> payload = {});

    template <typename T, typename Decode>
    void async(std::uint8_t code, std::function<void(T)> onResult, ErrorFn onError, Decode decode)
    {
        _asyncCommand(
            code, {},
            [onResult, onError, decode](const std::vector<std::uint8_t>& reply) {
                T value;
                try {
                    value = decode(reply);
                } catch (...) {
                    if (onError) onError(std::current_exception());
                    return;
                }
                if (onResult) onResult(std::move(value));
            },
            onError);
    }
};
