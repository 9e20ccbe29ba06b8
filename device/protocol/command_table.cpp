// The dispatch table, built once before main: the device program's codes
// of the protocol's one command list (common/protocol/commands.hpp).
#include "protocol/commands.hpp"
#include "protocol/control.hpp"
#include "protocol/frontend_commands.hpp"
#include "protocol/identity_commands.hpp"
#include "protocol/storage_commands.hpp"

using protocol::code;
using protocol::command;

const std::unordered_map<std::uint8_t, command_handler> commands = {
    {code(command::rx_setup), DoRxSetup},
    {code(command::tx_setup), DoTxSetup},
    {code(command::rx_start), DoRxStart},
    {code(command::tx_start), DoTxStart},
    {code(command::rx_cancel), DoRxCancel},
    {code(command::tx_cancel), DoTxCancel},
    {code(command::agc), DoAgc},
    {code(command::dio_volts), DoDIOVolts},
    {code(command::env_message_period), DoEnvMsgPeriod},
    {code(command::sample_message_period), DoSampleMsgPeriod},
    {code(command::file_list), DoFilesystemList},
    {code(command::file_create), DoFilesystemCreate},
    {code(command::file_delete), DoFilesystemDelete},
    {code(command::file_rename), DoFilesystemRename},
    {code(command::file_set_metadata), DoFilesystemMetadata},
    {code(command::file_truncate), DoFilesystemTruncate},
    {code(command::disk_info), DoDiskInfo},
    {code(command::file_info), DoFilesystemInfo},
    {code(command::file_read), DoFileRead},
    {code(command::file_write), DoFileWrite},
    {code(command::file_fir), DoFileFir},
    {code(command::file_read_async), DoFileReadAsync},
    {code(command::file_read_async_cancel), DoFileReadAsyncCancel},
    {code(command::host_happiness), DoHostHappiness},
    {code(command::disk_errors), DoDiskErrors},
    {code(command::get_fir), DoGetFir},
    {code(command::file_gaps), DoFileGaps},
    {code(command::clear_errors), DoClearErrors},
    {code(command::power_down), DoPwrDn},
    {code(command::time), DoTime},
    {code(command::dio_volts_query), DoDIOVoltsQuery},
    {code(command::env_message_period_query), DoEnvMsgPeriodQuery},
    {code(command::features), DoFeatures},
    {code(command::friendly_name), DoFriendlyName},
    {code(command::serial_number), DoSerialNumber},
    {code(command::manufacturing_string), DoManufacturingString},
    {code(command::read_errors), DoReadErrors},
    {code(command::network), DoNetwork},
    {code(command::exit_application), DoAppExit},
    {code(command::reset), DoReset},
};
