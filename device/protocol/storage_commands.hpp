#pragma once
// Commands over the disk: the file list and file operations, block reads and
// writes, streamed downloads, recording and playback.
#include <chrono>
#include <cstdint>

#include "common/protocol/layouts.hpp"
#include "protocol/commands.hpp"

class filesystem;

// The file system the commands below work on (the device program's, or a
// test's); it must outlive their use. Until then they see an unmounted one.
void use_filesystem(filesystem& fs);

int DoRxStart(payload_t);             // 0x03
int DoTxStart(payload_t);             // 0x04
int DoRxCancel(payload_t);            // 0x05
int DoTxCancel(payload_t);            // 0x06
int DoFilesystemList(payload_t);      // 0x28
int DoFilesystemCreate(payload_t);    // 0x29
int DoFilesystemDelete(payload_t);    // 0x2A
int DoFilesystemRename(payload_t);    // 0x2B
int DoFilesystemMetadata(payload_t);  // 0x2C
int DoFilesystemTruncate(payload_t);  // 0x2D
int DoDiskInfo(payload_t);            // 0x32
int DoFilesystemInfo(payload_t);      // 0x33
int DoFileRead(payload_t);            // 0x34
int DoFileWrite(payload_t);           // 0x35
int DoFileReadAsync(payload_t);       // 0x37
int DoFileReadAsyncCancel(payload_t); // 0x38
int DoFileFir(payload_t);             // 0x36
// u64: disk commands of recordings, playbacks, downloads and file-system
// transfers that failed since start-up (each also queued on the error queue).
int DoDiskErrors(payload_t); // 0x3A
int DoGetFir(payload_t);     // 0x3C
int DoFileGaps(payload_t);   // 0x3D

// Called by the control loop on every pass: at most once an interval it
// writes into each running recording's record how much of it is on disk
// (when that grew by kRecordingRecordBytes),
// and settles the records of recordings that have ended.
inline constexpr std::chrono::milliseconds kRecordingRecordInterval{1000};
inline constexpr std::uint64_t kRecordingRecordBytes = 1u << 20; // and not before 1 MiB more is on disk
void KeepRecordingRecords();

// Longest name kept by create and rename, so that FILESYSTEM_INFO's reply
// (44 bytes + name) always fits a reply frame.
inline constexpr std::size_t kMaxNameBytes = protocol::file_create_request::kMaxName;
