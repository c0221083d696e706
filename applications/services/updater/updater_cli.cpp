// The shell command "updater": checks and installations for people and tests at the shell, and
// the automatic update's run now (its period skipped; the window read from the clock).
#include "updater_i.h"

#include <cli/cli.h>
#include <vuxo/core/check.h>
#include <vuxo/core/kernel.h>
#include <vuxo/core/record.h>

#include <stdio.h>
#include <string.h>

namespace {

// Used in two ways: check() spends it as the total time for its polling, while install() applies
// it afresh to each wait for an event, so a long installation may run past it as long as events
// keep coming.
constexpr uint32_t kWaitMs = 120000; // an installation step over the slowest test link

void print_usage() {
    printf("Usage:\r\n");
    printf("updater <cmd> <args>\r\n");
    printf("Cmd list:\r\n");
    printf("\tcheck\t - Look for an update in the update directory\r\n");
    printf("\tinstall [<url> [<sha256>]]\t - Install the update found, or the bundle at url\r\n");
    printf("\tabort\t - Stop the running download\r\n");
    printf("\tautoupdate\t - Run the automatic update now\r\n");
    printf("\tstatus\t - Show the update and check states\r\n");
}

// The result is used as an index, so the order of the texts must follow the values of the check
// results. A value of 4 or more gives "?" instead of reading past the table.
const char* check_result_text(uint8_t result) {
    static const char* const texts[] = {"available", "not available", "failed", "none"};
    return result < 4 ? texts[result] : "?";
}

void check(Updater* u) {
    const UpdaterStatus status = updater_check_for_update(u);
    if(status != UpdaterStatusOk) {
        printf("Check not started: %s\r\n", updater_get_status_string(status));
        return;
    }
    UpdaterCheckState state;
    // At most 120000 / 50 = 2400 polls. The state is declared outside the loop because the last
    // copy read supplies the result printed below.
    for(uint32_t waited = 0; waited < kWaitMs; waited += 50) {
        vuxo_state_get(updater_get_check_state(u), &state);
        if(state.event == UpdaterCheckEventStop) break;
        vuxo_delay_ms(50);
    }
    VuxoString* version = vuxo_string_alloc();
    // Only the version is asked for. The string belongs to this function and must outlive the
    // printing, so it is freed last.
    UpdaterCheckerInfo info{nullptr, nullptr, version, nullptr, nullptr};
    updater_get_check_info(u, &info);
    printf("Check: %s", check_result_text(state.result));
    if(state.result == UpdaterCheckResultAvailable) printf(" %s", vuxo_string_get_cstr(version));
    printf("\r\n");
    vuxo_string_free(version);
}

// Each step's result as it is published, until the session ends (or the device restarts).
struct Follow {
    // Borrowed: install() allocates the queue and frees it after unsubscribing.
    VuxoMessageQueue* events;
};

// Other events are dropped here so that they don't use up the 16 places in the queue. The put has
// a timeout of 0, so publishing a state never waits for the shell to print.
void on_update_state(const void* item, void* context) {
    const auto* s = static_cast<const UpdaterUpdateState*>(item);
    if(s->event != UpdaterUpdateEventActionDone && s->event != UpdaterUpdateEventSessionStart &&
       s->event != UpdaterUpdateEventSessionStop) {
        return;
    }
    // Three bytes, the item size given when the queue is allocated; install() reads them back in
    // this order as event[0], event[1] and event[2].
    const uint8_t event[3] = {s->event, s->action, s->status};
    vuxo_message_queue_put(static_cast<Follow*>(context)->events, event, 0);
}

void install(Updater* u, VuxoString* args) {
    VuxoString* url = vuxo_string_alloc();
    VuxoString* sha = vuxo_string_alloc();
    args_read_string_and_trim(args, url);
    args_read_string_and_trim(args, sha);
    // The first word always goes to url, so an empty url means that no hash was typed either, and
    // both are taken from the last check.
    if(vuxo_string_empty(url)) {
        UpdaterCheckerInfo info{url, nullptr, nullptr, sha, nullptr};
        updater_get_check_info(u, &info);
    }
    // Subscribed first: the state at hand (a past session's end) is skipped until this one starts.
    Follow follow{vuxo_message_queue_alloc(16, 3)};
    VuxoStateSub* sub = vuxo_state_subscribe(updater_get_update_state(u), on_update_state, &follow);
    // With no url the session is not started at all, so none is left open. The failure value is
    // only a filler then, as the empty url is tested first below.
    const UpdaterStatus started = vuxo_string_empty(url) ? UpdaterStatusUnknownFailure : updater_session_start(u);
    if(vuxo_string_empty(url)) {
        printf("Nothing to install: no update found\r\n");
    } else if(started != UpdaterStatusOk) {
        printf("Update not allowed: %s\r\n", updater_get_status_string(started));
    } else {
        // Indexed by the action number of the event, so the order matters: action 2 prints
        // "unpack", and 5 or more prints "?".
        static const char* const actions[] = {"download", "verify", "unpack", "prepare", "apply"};
        updater_install_from_url(u, vuxo_string_get_cstr(url),
                                 vuxo_string_empty(sha) ? nullptr : vuxo_string_get_cstr(sha));
        printf("Installing %s\r\n", vuxo_string_get_cstr(url));
        uint8_t event[3];
        // For a queue holding stop, start, done (action 0), stop: the first stop is skipped, start
        // sets the flag, done prints "Step download", and the second stop ends the loop.
        bool ours = false;
        while(vuxo_message_queue_get(follow.events, event, vuxo_ms_to_ticks(kWaitMs)) == VuxoStatusOk) {
            if(event[0] == UpdaterUpdateEventSessionStart) ours = true;
            if(!ours) continue;
            if(event[0] == UpdaterUpdateEventSessionStop) break;
            if(event[0] != UpdaterUpdateEventActionDone) continue;
            printf("Step %s: %s\r\n", event[1] < 5 ? actions[event[1]] : "?",
                   updater_get_status_string(static_cast<UpdaterStatus>(event[2])));
        }
    }
    // Must come before the queue is freed and before the return: the callback writes to that queue
    // through follow, which lives on this stack.
    vuxo_state_unsubscribe(sub);
    vuxo_message_queue_free(follow.events);
    printf("Installation ended\r\n");
    vuxo_string_free(url);
    vuxo_string_free(sha);
}

// The two states are copied one after the other and the allowance is asked for while printing, so
// the lines may describe slightly different moments.
void status(Updater* u) {
    UpdaterUpdateState s;
    vuxo_state_get(updater_get_update_state(u), &s);
    UpdaterCheckState c;
    vuxo_state_get(updater_get_check_state(u), &c);
    printf("Update: event %u action %u status %s; received %llu of %llu\r\n", s.event, s.action,
           updater_get_status_string(static_cast<UpdaterStatus>(s.status)),
           static_cast<unsigned long long>(s.as_download.received_size),
           static_cast<unsigned long long>(s.as_download.total_size));
    printf("Check: %s, event %u; allowed: %s\r\n", check_result_text(c.result), c.event,
           updater_get_status_string(updater_get_allowance_status(u)));
}

} // namespace

// Reading the command word takes it off args, which leaves install() just the url and hash. Each
// branch falls through to the end, where the string is freed and the record closed; an early
// return would skip both.
extern "C" void updater_cli_command(PipeSide* pipe, VuxoString* args, void* context) {
    (void)pipe;
    (void)context;
    auto* u = static_cast<Updater*>(vuxo_record_open(RECORD_UPDATER));
    VuxoString* command = vuxo_string_alloc();
    args_read_string_and_trim(args, command);
    if(vuxo_string_cmp_str(command, "check") == 0) {
        check(u);
    } else if(vuxo_string_cmp_str(command, "install") == 0) {
        install(u, args);
    } else if(vuxo_string_cmp_str(command, "abort") == 0) {
        updater_abort_download(u);
        printf("Abort requested\r\n");
    } else if(vuxo_string_cmp_str(command, "autoupdate") == 0) {
        updater_autoupdate_now(u);
        printf("Autoupdate run\r\n");
    } else if(vuxo_string_cmp_str(command, "status") == 0) {
        status(u);
    } else {
        print_usage();
    }
    vuxo_string_free(command);
    vuxo_record_close(RECORD_UPDATER);
}
