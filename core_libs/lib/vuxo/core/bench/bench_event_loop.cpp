// Events through an event loop (a queue in, a callback out) and the cost of publishing on a hub.
#include <benchmark/benchmark.h>

#include <vuxo/core/event_loop.h>
#include <vuxo/core/message_queue.h>
#include <vuxo/core/pubsub.h>
#include <vuxo/core/semaphore.h>
#include <vuxo/core/thread.h>

#include <atomic>

namespace {

// Lives on the benchmark's stack and is shared with the consumer thread, so the benchmark must
// join that thread before it returns.
struct Consumer {
    VuxoMessageQueue* queue;
    VuxoSemaphore* ready;
    VuxoEventLoop* loop;
    uint32_t received;
};

void on_message(void* object, void* context) {
    auto* consumer = static_cast<Consumer*>(context);
    uint32_t value = 0;
    // Drains the queue without waiting, so one wake may account for many messages.
    while(vuxo_message_queue_get(static_cast<VuxoMessageQueue*>(object), &value, 0) == VuxoStatusOk) {
        consumer->received++;
        // Zero is the stop message. Stopping just raises a flag, so the drain goes on and the loop
        // ends at its next wake.
        if(value == 0) vuxo_event_loop_stop(consumer->loop);
    }
}

// The loop is allocated, run and freed here because those calls must come from the one thread that
// owns it.
int32_t consumer_thread(void* context) {
    auto* consumer = static_cast<Consumer*>(context);
    consumer->loop = vuxo_event_loop_alloc();
    vuxo_event_loop_subscribe_message_queue(consumer->loop, consumer->queue, VuxoEventLoopEventIn, on_message,
                                            consumer);
    // Released after the subscription is in place, which keeps the set-up out of the measured
    // time.
    vuxo_semaphore_release(consumer->ready);
    vuxo_event_loop_run(consumer->loop);
    // Must come before the free, which crashes while a subscription is left.
    vuxo_event_loop_unsubscribe(consumer->loop, consumer->queue);
    vuxo_event_loop_free(consumer->loop);
    return 0;
}

void BM_EventLoopQueueToCallback(benchmark::State& state) {
    Consumer consumer{vuxo_message_queue_alloc(64, sizeof(uint32_t)), vuxo_semaphore_alloc(1, 0), nullptr, 0};
    VuxoThread* thread = vuxo_thread_alloc_ex("Consumer", 4096, consumer_thread, &consumer);
    vuxo_thread_start(thread);
    vuxo_semaphore_acquire(consumer.ready, VuxoWaitForever);
    const uint32_t one = 1;
    // Once 64 messages are queued the put blocks, so the consumer's speed limits the measured
    // rate.
    for(auto _ : state) vuxo_message_queue_put(consumer.queue, &one, VuxoWaitForever);
    const uint32_t stop = 0;
    vuxo_message_queue_put(consumer.queue, &stop, VuxoWaitForever);
    vuxo_thread_join(thread);
    vuxo_thread_free(thread);
    // Read after the join, when the consumer no longer writes it. The stop message is counted as
    // well.
    state.SetItemsProcessed(static_cast<int64_t>(consumer.received));
    vuxo_message_queue_free(consumer.queue);
    vuxo_semaphore_free(consumer.ready);
}
BENCHMARK(BM_EventLoopQueueToCallback)->UseRealTime();

std::atomic<uint32_t> delivered{0};

void BM_PubSubPublish(benchmark::State& state) {
    VuxoPubSub* hub = vuxo_pubsub_alloc();
    // Room for eight, the largest argument registered below; a larger one needs a larger array.
    VuxoPubSubSubscription* subs[8];
    const int count = static_cast<int>(state.range(0));
    for(int i = 0; i < count; i++) {
        subs[i] = vuxo_pubsub_subscribe(
            hub, [](const void*, void*) { delivered.fetch_add(1, std::memory_order_relaxed); }, nullptr);
    }
    uint32_t message = 0;
    for(auto _ : state) vuxo_pubsub_publish(hub, &message);
    for(int i = 0; i < count; i++) vuxo_pubsub_unsubscribe(hub, subs[i]);
    vuxo_pubsub_free(hub);
}
BENCHMARK(BM_PubSubPublish)->Arg(1)->Arg(8);

} // namespace
