// The shell command "input": watch the hub, or put one event on it.
#include <services/input/input.h>

#include <cli/cli.h>
#include <stdio.h>
#include <toolbox/pipe.h>
#include <vuxo/core/message_queue.h>
#include <vuxo/core/record.h>
#include <vuxo/core/string.h>

namespace {

constexpr uint32_t kDumpQueueLength = 8;
constexpr uint32_t kDumpPollMs = 100;

void print_usage() {
    printf("Usage: input <command>\r\n");
    printf("Commands:\r\n");
    printf("\tdump - Dumps incoming input events\r\n");
    printf("\tsend <key> <type> - Inject input\r\n");
}

struct Dump {
    VuxoMessageQueue* queue;
    volatile bool stopping;
};

// In the input thread: the hub waits while the dump is behind. Once the dump stops, events are
// dropped: a publisher held on a full queue would otherwise keep the hub, and the
// unsubscription, waiting for ever.
void dump_callback(const void* message, void* context) {
    auto* dump = static_cast<Dump*>(context);
    while(!__atomic_load_n(&dump->stopping, __ATOMIC_ACQUIRE)) {
        if(vuxo_message_queue_put(dump->queue, message, kDumpPollMs) == VuxoStatusOk) return;
    }
}

void dump(PipeSide* pipe, VuxoPubSub* hub) {
    Dump dump{vuxo_message_queue_alloc(kDumpQueueLength, sizeof(InputEvent)), false};
    VuxoPubSubSubscription* subscription = vuxo_pubsub_subscribe(hub, dump_callback, &dump);
    printf("Press CTRL+C to stop\r\n");
    while(!cli_is_pipe_broken_or_is_etx_next_char(pipe)) {
        InputEvent event;
        if(vuxo_message_queue_get(dump.queue, &event, kDumpPollMs) == VuxoStatusOk) {
            printf("key: %s type: %s\r\n", input_get_key_name(event.key), input_get_type_name(event.type));
        }
    }
    __atomic_store_n(&dump.stopping, true, __ATOMIC_RELEASE);
    vuxo_pubsub_unsubscribe(hub, subscription);
    vuxo_message_queue_free(dump.queue);
}

// Straight onto the hub: no timers, no switch state, number 0.
void send(VuxoString* args, VuxoPubSub* hub) {
    VuxoString* word = vuxo_string_alloc();
    InputEvent event{};
    const bool valid = args_read_string_and_trim(args, word) &&
        input_key_from_name(vuxo_string_get_cstr(word), &event.key) && args_read_string_and_trim(args, word) &&
        input_type_from_name(vuxo_string_get_cstr(word), &event.type);
    vuxo_string_free(word);
    if(!valid) {
        print_usage();
        return;
    }
    vuxo_pubsub_publish(hub, &event);
}

} // namespace

extern "C" void input_cli_command(PipeSide* pipe, VuxoString* args, void* context) {
    (void)context;
    VuxoString* command = vuxo_string_alloc();
    args_read_string_and_trim(args, command);
    auto* hub = static_cast<VuxoPubSub*>(vuxo_record_open(RECORD_INPUT_EVENTS));
    if(vuxo_string_cmp_str(command, "dump") == 0) {
        dump(pipe, hub);
    } else if(vuxo_string_cmp_str(command, "send") == 0) {
        send(args, hub);
    } else {
        print_usage();
    }
    vuxo_record_close(RECORD_INPUT_EVENTS);
    vuxo_string_free(command);
}
