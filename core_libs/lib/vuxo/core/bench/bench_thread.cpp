// Cost of a blocking round trip between two threads: a request, the other thread wakes and
// answers, the requester wakes.
#include <benchmark/benchmark.h>

#include <vuxo/core/message_queue.h>
#include <vuxo/core/thread.h>

namespace {

// Request and answer may share bit 0 because each is set on a different thread's flags.
constexpr uint32_t kRequest = 0x1;
constexpr uint32_t kStop = 0x2;
constexpr uint32_t kAnswer = 0x1;

// Stays on the benchmark's stack, so the answering thread must be joined before the benchmark
// returns.
struct Peer {
    VuxoThreadId requester;
    VuxoMessageQueue* queue; // NULL: requests come as thread flags
};

int32_t answer_flags(void* context) {
    auto* peer = static_cast<Peer*>(context);
    for(;;) {
        uint32_t flags = vuxo_thread_flags_wait(kRequest | kStop, VuxoFlagWaitAny, VuxoWaitForever);
        // Stop is tested first: if both bits arrive in one wake, the thread ends without an
        // answer.
        if(flags & kStop) return 0;
        vuxo_thread_flags_set(peer->requester, kAnswer);
    }
}

int32_t answer_queue(void* context) {
    auto* peer = static_cast<Peer*>(context);
    for(;;) {
        uint32_t request = 0;
        vuxo_message_queue_get(peer->queue, &request, VuxoWaitForever);
        // A message is a whole value, compared for equality, unlike the flags above, which can
        // arrive merged.
        if(request == kStop) return 0;
        vuxo_thread_flags_set(peer->requester, kAnswer);
    }
}

void BM_RoundTripThreadFlags(benchmark::State& state) {
    Peer peer{vuxo_thread_get_current_id(), nullptr};
    VuxoThread* thread = vuxo_thread_alloc_ex("Answer", 2048, answer_flags, &peer);
    vuxo_thread_start(thread);
    const VuxoThreadId id = vuxo_thread_get_id(thread);
    for(auto _ : state) {
        vuxo_thread_flags_set(id, kRequest);
        // Waiting for the answer before the next request keeps one request in flight, so two
        // requests cannot merge into one flag.
        benchmark::DoNotOptimize(vuxo_thread_flags_wait(kAnswer, VuxoFlagWaitAny, VuxoWaitForever));
    }
    vuxo_thread_flags_set(id, kStop);
    vuxo_thread_join(thread);
    vuxo_thread_free(thread);
}
// Real time is used because half of the round trip runs on the other thread.
BENCHMARK(BM_RoundTripThreadFlags)->UseRealTime();

void BM_RoundTripQueueThenFlags(benchmark::State& state) {
    // Four slots are ample: each request is answered before the next is put, so the measured put
    // finds room.
    Peer peer{vuxo_thread_get_current_id(), vuxo_message_queue_alloc(4, sizeof(uint32_t))};
    VuxoThread* thread = vuxo_thread_alloc_ex("Answer", 2048, answer_queue, &peer);
    vuxo_thread_start(thread);
    const uint32_t request = kRequest;
    for(auto _ : state) {
        vuxo_message_queue_put(peer.queue, &request, VuxoWaitForever);
        benchmark::DoNotOptimize(vuxo_thread_flags_wait(kAnswer, VuxoFlagWaitAny, VuxoWaitForever));
    }
    const uint32_t stop = kStop;
    vuxo_message_queue_put(peer.queue, &stop, VuxoWaitForever);
    vuxo_thread_join(thread);
    vuxo_thread_free(thread);
    // Freed after the join, since the answering thread blocks on this queue until it reads the
    // stop message.
    vuxo_message_queue_free(peer.queue);
}
BENCHMARK(BM_RoundTripQueueThenFlags)->UseRealTime();

} // namespace
