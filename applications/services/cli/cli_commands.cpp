// The system's command registry: the commands of the generated table and the bridge to the
// co-processor's shell.
#include <services/cli/cli_commands.h>
#include <services/cli/cli_intercom.h>

#include <cli/cli_registry.h>
#include <services/audio/audio.h>
#include <services/light/light_sensor.h>
#include <zembrik.h>

#include <vuxo/core/log.h>
#include <vuxo/core/record.h>
#include <vuxo/core/thread.h>

#include <stdio.h>

#include <iterator>

#define TAG "Cli"

namespace {

// The shell's pipe goes over to the co-processor's shell until that connection ends. Another
// user of the bridge (a second shell, a diagnostic application) makes this one wait its turn.
void cli_command_sl_cli(PipeSide* pipe, VuxoString* args, void* context) {
    (void)args, (void)context;
    if(!vuxo_record_exists(RECORD_CLI_INTERCOM)) {
        printf("The co-processor's shell is not available\r\n");
        return;
    }
    auto* bridge = static_cast<CliIntercom*>(vuxo_record_open(RECORD_CLI_INTERCOM));
    vuxo_thread_stdout_flush();
    const CliIntercomSpawnStatus status = cli_intercom_spawn(bridge, pipe, false);
    if(status == CliIntercomSpawnStatusOk) {
        cli_intercom_join(bridge);
        printf("\r\nCo-processor shell closed\r\n");
    } else {
        printf("The co-processor's shell is %s\r\n",
               status == CliIntercomSpawnStatusChannelTaken ? "in use" : "not answering");
    }
    vuxo_record_close(RECORD_CLI_INTERCOM);
}

// The device commands of the services, run beside other commands.
struct DeviceCommand {
    const char* name;
    CliCommandExecuteCallback callback;
};
constexpr DeviceCommand kDeviceCommands[] = {
    {"light_sensor", light_sensor_cli_command},
    {"audio", audio_cli_command},
};

} // namespace

void cli_on_system_start(void) {
    CliRegistry* registry = cli_registry_alloc();
    for(const DeviceCommand& c : kDeviceCommands) {
        cli_registry_add_command_ex(registry, c.name, CliCommandFlagParallelSafe, c.callback, nullptr, 4096);
    }
    cli_registry_add_command_ex(registry, "sl_cli",
                                static_cast<CliCommandFlag>(CliCommandFlagParallelSafe | CliCommandFlagExclusive),
                                cli_command_sl_cli, nullptr, 4096);
    for(size_t i = 0; i < ZEMBRIK_CLI_COMMANDS_COUNT; i++) {
        const ZembrikInternalCommandApplication& row = ZEMBRIK_CLI_COMMANDS[i];
        cli_registry_add_command_ex(registry, row.name, static_cast<CliCommandFlag>(row.flags), row.callback, nullptr,
                                    row.stack_size);
    }
    vuxo_record_create(RECORD_CLI, registry);
    VUXO_LOG_D(TAG, "%u commands", static_cast<unsigned>(ZEMBRIK_CLI_COMMANDS_COUNT + std::size(kDeviceCommands) + 1));
}
