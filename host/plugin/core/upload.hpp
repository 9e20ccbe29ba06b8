#pragma once
// Uploading a PC file to a file on the instrument: the bytes go unchanged
// (the user made them in the chosen format), as asynchronous writes of whole
// blocks just under 64 KiB, with up to 64 MiB in flight so that the
// instrument's disk never waits for the PC.
#include <QIODevice>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "plugin/interface/streamcask_interface.hpp"
#include "plugin/interface/streamcask_types.hpp"

namespace StreamCask {

// The bytes one whole number of samples of `format` takes: 3 for 12-bit
// (two samples), 2 for 16-bit, 4 for complex 16-bit.
std::uint64_t uploadSampleBytes(FILE_FORMAT format);
// Fails with ExceptionFormat naming `label`, its size and the multiple when
// `size` bytes are not a whole number of samples of `format` (or none).
void checkUploadSize(const std::string& label, std::uint64_t size, FILE_FORMAT format);

// The metadata of an uploaded file of `size` bytes: its sample count in
// `format`, freq 0, 200 MS/s, atten 0, monitor_in 0.
metadata uploadMetadata(std::uint64_t size, FILE_FORMAT format);

// The name an upload's file has on the instrument until its last write is
// confirmed: an upload that ends any other way (cancelled, failed, the PC
// program killed, the cable pulled, the instrument switched off) leaves it so.
std::string partialName(const std::string& name);

// Sends `source` to the instrument's file `fd` (`blocks` blocks of
// `blockSize` bytes), the last block padded with zeros. Runs on a worker
// thread; reports progress (0...1) as it goes. Once every write has been
// accepted, reads the last block back: the instrument answers only after
// the writes queued before it are on its disk, so the file is complete when
// that block holds what was sent. Then the file, created as
// partialName(finalName), is renamed `finalName`. Returns then, or at once
// when `cancel` is set (the file keeps what was written, and its partial
// name). A write the instrument refuses or that the transport loses, a
// source that cannot be read or a last block that reads back wrong ends the
// upload with ExceptionFormat "Upload failed: {}" (the error's own message);
// writes still in flight then complete harmlessly.
void runUpload(Interface& client, std::uint64_t fd, QIODevice& source, std::uint64_t blocks, std::uint32_t blockSize,
               const std::atomic<bool>& cancel, const std::function<void(double)>& progress,
               const std::string& finalName);

} // namespace StreamCask
