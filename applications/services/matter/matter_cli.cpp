// The "matter" shell command: a sub-shell on the caller's pipe with its own commands. Matter
// events are printed above the edited line by a thread of the command: the service thread that
// publishes them never waits for the shell, which may itself be waiting for the service.
#include "matter_i.h"

#include <cli/cli.h>
#include <cli/cli_shell.h>

#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <vuxo/core/message_queue.h>
#include <vuxo/core/record.h>
#include <vuxo/core/thread.h>

namespace {

constexpr uint32_t kNotifierStack = 1024;
constexpr uint32_t kEventQueueSize = 8;
// Lies outside the event types the service publishes (0 and 1), so it cannot be mistaken for a
// real event.
constexpr uint8_t kEventStop = 0xFF;
// Ends in a carriage return; the printf calls that use it add the line feed.
constexpr const char* kRestartHint = "Done. Please do a manual hardware reset of both chips.\r";

// Lives on the stack of matter_cli_command and is shared by the sub-shell, the notifier and the
// service thread's on_event, so all three must be done with it before that function returns.
struct MatterCli {
    MatterSrv* matter;
    CliShell* shell;
    VuxoMessageQueue* events;
};

void print_switch_state(MatterSrv* matter) {
    bool state = false;
    if(matter_get_switch_state(matter, &state))
        printf("  switch is %s\r\n", state ? "ON" : "OFF");
    else
        printf("  service unavailable\r\n");
}

void motd(void* context) {
    auto* cli = static_cast<MatterCli*>(context);
    printf("\r\n");
    printf("\33[30m\33[107m   ↓  Matter  \33[0m\r\n");
    printf("\33[30m\33[107m  ↗ ↖ CLI     \33[0m\r\n");
    printf("\r\n");
    // Goes through the service like any other request, so the banner may wait here for its turn.
    print_switch_state(cli->matter);
}

// ---- Notifications ----

void on_event(const void* message, void* context) {
    // In the service thread: a full queue loses the line rather than stall the service.
    vuxo_message_queue_put(static_cast<MatterCli*>(context)->events, message, 0);
}

// The thread that turns queued events into lines. It sleeps on the queue, reuses one string for
// all its texts and ends at the stop mark.
int32_t notifier(void* context) {
    auto* cli = static_cast<MatterCli*>(context);
    VuxoString* text = vuxo_string_alloc();
    MatterEvent event;
    while(vuxo_message_queue_get(cli->events, &event, VuxoWaitForever) == VuxoStatusOk) {
        // Must be tested first: the else branch below takes everything that is not a switch event
        // for a commissioning status.
        if(event.type == kEventStop) break;
        if(event.type == MatterEventTypeSwitchState) {
            vuxo_string_printf(text, "Switch: %s%s%s", event.value ? "\x1b[32m" : "\x1b[31m",
                               event.value ? "ON" : "OFF", "\033[0m");
        } else {
            // The name is NULL for NeverStarted and for values of 4 or more, which are shown as
            // "unknown".
            const char* name = matter_commissioning_status_name(event.status);
            vuxo_string_printf(text, "Commissioning status: %s", name ? name : "unknown");
        }
        cli_shell_notification_print(cli->shell, text);
    }
    vuxo_string_free(text);
    return 0;
}

// ---- Sub-commands (in the sub-shell's thread) ----

MatterSrv* matter_of(void* context) {
    // The context is the MatterCli given with each command when it was registered.
    return static_cast<MatterCli*>(context)->matter;
}

void command_switch(PipeSide*, VuxoString* args, void* context) {
    const char* arg = vuxo_string_get_cstr(args);
    // The whole argument text has to match, in any letter case; anything else, an empty argument
    // included, prints the usage.
    if(strcasecmp(arg, "ON") == 0 || strcasecmp(arg, "OFF") == 0) {
        matter_set_switch_state(matter_of(context), strcasecmp(arg, "ON") == 0);
        return;
    }
    printf("Usage: switch <state>\r\n");
    printf("  state: on|off\r\n");
}

void command_startup(PipeSide*, VuxoString* args, void* context) {
    // The position is the value sent: "toggle" is found at 2, which is
    // MatterSwitchStartupModeToggle. The order must follow MatterSwitchStartupModeValues.
    static constexpr const char* kModes[] = {"OFF", "ON", "TOGGLE", "LAST"};
    const char* arg = vuxo_string_get_cstr(args);
    for(size_t i = 0; i < VUXO_COUNT_OF(kModes); i++) {
        if(strcasecmp(arg, kModes[i]) == 0) {
            matter_set_switch_startup_mode(matter_of(context), static_cast<MatterSwitchStartupMode>(i));
            return;
        }
    }
    printf("Usage: startup <mode>\r\n");
    printf("  mode: off|on|toggle|last\r\n");
}

void command_reset(PipeSide*, VuxoString*, void* context) {
    matter_factory_reset(matter_of(context));
    printf("%s\n", kRestartHint);
}

void command_comm(PipeSide*, VuxoString*, void* context) {
    // The service fills these strings from its own thread, so both must exist before the call.
    // They are freed on either outcome.
    VuxoString* qr_code = vuxo_string_alloc();
    VuxoString* manual_code = vuxo_string_alloc();
    // Blocks this shell until the co-processor gives the codes or the service stops waiting. 0
    // seconds means failure, with both strings empty.
    const size_t seconds = matter_enable_commissioning(matter_of(context), qr_code, manual_code);
    if(seconds) {
        printf("Manual pairing code : %s\r\n", vuxo_string_get_cstr(manual_code));
        printf("QR code payload     : %s\r\n", vuxo_string_get_cstr(qr_code));
        printf("Ready to pair for   : %zu seconds\r\n", seconds);
    } else {
        printf("\033[31mfailed to enable commissioning\r\n\033[0m");
    }
    vuxo_string_free(qr_code);
    vuxo_string_free(manual_code);
}

void command_fabrics(PipeSide*, VuxoString*, void* context) {
    // The count the co-processor last reported; it is 0 as well before any report has come.
    const MatterCommissionedFabrics fabrics = matter_commissioned_fabrics(matter_of(context));
    if(fabrics.count)
        printf("device is commissioned to %zu fabrics\r\n", fabrics.count);
    else
        printf("device is not commissioned to any fabric\r\n");
}

void command_cd(PipeSide*, VuxoString* args, void* context) {
    MatterSrv* matter = matter_of(context);
    // With an argument the command only writes the selection file. The lists below show what was
    // read and sent at start, so after "cd dev" the old name still shows until both chips restart.
    if(!vuxo_string_empty(args)) {
        if(matter_set_wanted_cd_selection(matter, vuxo_string_get_cstr(args)))
            printf("%s\n", kRestartHint);
        else
            printf("Failed to set configuration\r\n");
        return;
    }
    const char* wanted = matter_get_wanted_cd_selection(matter);
    const char* active = matter_get_de_facto_cd_selection(matter);
    // A missing selection is an empty string here, whereas a missing active declaration is NULL,
    // hence the two different tests.
    printf("configured CD      : %s\r\n", *wanted ? wanted : "<not set>");
    printf("de facto active CD : %s\r\n", active ? active : "<none>");
    printf("\r\nuse `cd <certificate_name>` to configure new CD\r\n");
    printf("\r\navailable CDs:\r\n");
    // These three names must stay the same as the entries of cd_certificates, which the selection
    // is compared with at start.
    printf("  dev: for in-house development and testing\r\n");
    printf("  certification: for performing certification testing\r\n");
    printf("  production: for end users\r\n");
}

struct SubCommand {
    const char* name;
    CliCommandExecuteCallback callback;
};
constexpr SubCommand kSubCommands[] = {
    {"switch", command_switch}, {"startup", command_startup}, {"reset", command_reset},
    {"comm", command_comm},     {"fabrics", command_fabrics}, {"cd", command_cd},
};

} // namespace

// Builds the sub-shell, blocks until it ends, then takes everything down in an order that leaves
// no thread using a freed object.
extern "C" void matter_cli_command(PipeSide* pipe, VuxoString* args, void* context) {
    (void)args, (void)context;
    MatterCli cli{};
    cli.matter = static_cast<MatterSrv*>(vuxo_record_open(RECORD_MATTER));
    cli.events = vuxo_message_queue_alloc(kEventQueueSize, sizeof(MatterEvent));
    CliRegistry* registry = cli_registry_alloc();
    const auto flags = static_cast<CliCommandFlag>(CliCommandFlagParallelSafe | CliCommandFlagUseShellThread);
    // All commands share the one MatterCli. Its shell member is still NULL here and is set just
    // below, before the sub-shell starts.
    for(const SubCommand& c : kSubCommands) cli_registry_add_command(registry, c.name, flags, c.callback, &cli);

    cli.shell = cli_shell_alloc(motd, &cli, pipe, registry, nullptr);
    cli_shell_set_prompt(cli.shell, "matter");
    // Created after cli.shell is set, because the notifier prints through it, and started before
    // subscribing, so that events find a reader.
    VuxoThread* thread = vuxo_thread_alloc_ex("MatterCliNotify", kNotifierStack, notifier, &cli);
    vuxo_thread_start(thread);
    VuxoPubSubSubscription* subscription = vuxo_pubsub_subscribe(matter_get_pubsub(cli.matter), on_event, &cli);
    cli_shell_start(cli.shell);
    // Returns when the sub-shell has ended; until then this thread only waits, and the commands
    // and the notifier do the work.
    cli_shell_join(cli.shell);

    // Comes before the queue is emptied, so that no new events follow the stop mark.
    vuxo_pubsub_unsubscribe(matter_get_pubsub(cli.matter), subscription);
    // The shell no longer prints: events still waiting are dropped, not handed to it. The stop mark
    // waits for room: it must reach the notifier.
    vuxo_message_queue_reset(cli.events);
    MatterEvent stop{};
    stop.type = kEventStop;
    vuxo_message_queue_put(cli.events, &stop, VuxoWaitForever);
    // The notifier uses the shell and the queue up to its last event, so neither may be freed
    // before it has ended.
    vuxo_thread_join(thread);
    vuxo_thread_free(thread);
    cli_shell_free(cli.shell);
    // Freed after the shell, which was given this registry to find its commands.
    cli_registry_free(registry);
    vuxo_message_queue_free(cli.events);
    vuxo_record_close(RECORD_MATTER);
}
