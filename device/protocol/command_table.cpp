// The dispatch table, built once before main.
#include "protocol/commands.hpp"
#include "protocol/control.hpp"
#include "protocol/frontend_commands.hpp"
#include "protocol/identity_commands.hpp"
#include "protocol/storage_commands.hpp"

const std::unordered_map<std::uint8_t, command_handler> commands = {
    {0x01, DoRxSetup},
    {0x02, DoTxSetup},
    {0x03, DoRxStart},
    {0x04, DoTxStart},
    {0x05, DoRxCancel},
    {0x06, DoTxCancel},
    {0x07, DoAgc},
    {0x11, DoDIOVolts},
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
    {0x36, DoFileFir},
    {0x37, DoFileReadAsync},
    {0x38, DoFileReadAsyncCancel},
    {0x39, DoHostHappiness},
    {0x3A, DoDiskErrors},
    {0x3C, DoGetFir},
    {0x74, DoClearErrors},
    {0x7D, DoPwrDn},
    {0x8F, DoTime},
    {0x91, DoDIOVoltsQuery},
    {0xA1, DoEnvMsgPeriodQuery},
    {0xC0, DoFeatures},
    {0xE7, DoFriendlyName},
    {0xE8, DoSerialNumber},
    {0xEE, DoManufacturingString},
    {0xF3, DoReadErrors},
    {0xFC, DoNetwork},
    {0xFE, DoAppExit},
    {0xFF, DoReset},
};
