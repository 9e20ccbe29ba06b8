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

// Sends `source` to the instrument's file `fd` (`blocks` blocks of
// `blockSize` bytes), the last block padded with zeros. Runs on a worker
// thread; reports progress (0...1) as it goes. Returns when every write has
// completed or, at once, when `cancel` is set (the file keeps what was
// written). A write the instrument refuses or that the transport loses, or a
// source that cannot be read, ends the upload at once with ExceptionFormat
// "Upload failed: {}" (the error's own message); writes still in flight
// then complete harmlessly.
void runUpload(Interface& client, std::uint64_t fd, QIODevice& source, std::uint64_t blocks, std::uint32_t blockSize,
               const std::atomic<bool>& cancel, const std::function<void(double)>& progress);

} // namespace StreamCask
