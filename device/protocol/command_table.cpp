// The dispatch table, built once before main.
#include "protocol/commands.hpp"
#include "protocol/control.hpp"
#include "protocol/storage_commands.hpp"

const std::unordered_map<std::uint8_t, command_handler> commands = {
    {0x03, DoRxStart},
    {0x04, DoTxStart},
    {0x05, DoRxCancel},
    {0x06, DoTxCancel},
    {0x21, DoEnvMsgPeriod},
    {0x22, DoSampleMsgPeriod},
    {0x28, DoFilesystemList},
    {0x29, DoFilesystemCreate},
    {0x2A, DoFilesystemDelete},
    {0x2B, DoFilesystemRename},
    {0x2C, DoFilesystemMetadata},
    {0x2D, DoFilesystemTruncate},
    {0x32, DoDiskInfo},
    {0x33, DoFilesystemInfo},
    {0x34, DoFileRead},
    {0x35, DoFileWrite},
    {0x37, DoFileReadAsync},
    {0x38, DoFileReadAsyncCancel},
    {0x74, DoClearErrors},
    {0xA1, DoEnvMsgPeriodQuery},
    {0xF3, DoReadErrors},
    {0xFE, DoAppExit},
    {0xFF, DoReset},
};
