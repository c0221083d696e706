// Costs of the kernel's basic operations on this host (make bench).
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "kernel/kernel.h"

namespace {

struct Request {
    KrnQueue* reply;
};

// The answering side of a blocking service call.
struct Server {
    KrnQueueBuffer queue_buffer;
    Request* slots[4];
    // Set up before the constructor body creates the task, which uses the queue at once if the
    // scheduler runs. The queue carries pointers, so a request must stay in place until it is
    // answered.
    KrnQueue* queue = krn_queue_create_static(4, sizeof(Request*), reinterpret_cast<uint8_t*>(slots), &queue_buffer);
    KrnTaskBuffer tcb;
    uint32_t stack[1024];
    KrnTask* task = nullptr;

    Server() {
        task = krn_task_create_static(
            &tcb,
            [](void* self) {
                auto* s = static_cast<Server*>(self);
                for(;;) {
                    Request* r = nullptr;
                    krn_queue_receive(s->queue, &r, KRN_WAIT_FOREVER);
                    krn_semaphore_give(r->reply);
                }
            },
            "server", 1024, this, 16, stack);
    }
    ~Server() {
        // The task goes first: it normally sits blocked on the queue, and deleting a queue that a
        // task waits on asserts. The call returns once the thread is gone, so the storage can then
        // go too.
        krn_task_delete(task);
        krn_queue_delete(queue);
    }
};

// Request through a queue, answer through a binary semaphore: what a blocking service call costs.
void BM_QueueRequestSemaphoreAnswer(benchmark::State& state) {
    Server server;
    KrnQueueBuffer reply_buffer;
    Request r{krn_semaphore_create_binary_static(&reply_buffer)};
    Request* p = &r;
    for(auto _ : state) {
        // The binary semaphore starts empty, so the take below waits until the server has answered
        // this request.
        krn_queue_send(server.queue, &p, KRN_WAIT_FOREVER, KrnQueueBack);
        krn_semaphore_take(r.reply, KRN_WAIT_FOREVER);
    }
    krn_queue_delete(r.reply);
}
// Part of the work runs on another thread, which this thread's CPU time would leave out, so wall
// time is measured.
BENCHMARK(BM_QueueRequestSemaphoreAnswer)->UseRealTime();

void BM_NotifyPingPong(benchmark::State& state) {
    struct Peer {
        KrnTaskBuffer tcb;
        uint32_t stack[1024];
        KrnTask* back;
    } peer;
    // Filled in before the peer exists, because it may run and answer as soon as it is created.
    peer.back = krn_task_current();
    KrnTask* other = krn_task_create_static(
        &peer.tcb,
        [](void* p) {
            auto* self = static_cast<Peer*>(p);
            for(;;) {
                krn_notify_wait(1, 0, ~0u, nullptr, KRN_WAIT_FOREVER);
                krn_notify(self->back, 1, 1, KrnNotifySetBits, nullptr);
            }
        },
        "peer", 1024, &peer, 16, peer.stack);
    for(auto _ : state) {
        krn_notify(other, 1, 1, KrnNotifySetBits, nullptr);
        // A notification that arrives before this wait is remembered in slot 1, and the wait then
        // returns at once, so no answer is lost.
        krn_notify_wait(1, 0, ~0u, nullptr, KRN_WAIT_FOREVER);
    }
    // The peer's control block and stack are in this frame, so the task must be gone before the
    // function returns.
    krn_task_delete(other);
}
BENCHMARK(BM_NotifyPingPong)->UseRealTime();

void BM_SemaphoreGiveTakeUncontended(benchmark::State& state) {
    KrnQueueBuffer buffer;
    KrnQueue* s = krn_semaphore_create_binary_static(&buffer);
    for(auto _ : state) {
        krn_semaphore_give(s);
        // Cannot time out, since the give just filled it; this leaves it empty for the next round.
        krn_semaphore_take(s, 0);
    }
    krn_queue_delete(s);
}
BENCHMARK(BM_SemaphoreGiveTakeUncontended);

void BM_CriticalSection(benchmark::State& state) {
    for(auto _ : state) {
        krn_enter_critical();
        krn_exit_critical();
    }
}
BENCHMARK(BM_CriticalSection);

void BM_RunInIsr(benchmark::State& state) {
    // Returns only after the dispatcher thread has run the empty function, so the hand-over both
    // ways is measured.
    for(auto _ : state) krn_run_in_isr([](void*) {}, nullptr, 40);
}
BENCHMARK(BM_RunInIsr)->UseRealTime();

KrnTaskBuffer runner_tcb;
uint32_t runner_stack[4096];

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if(benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    // Benchmarks call the kernel, so they run in a task.
    krn_task_create_static(
        &runner_tcb,
        [](void*) {
            benchmark::RunSpecifiedBenchmarks();
            benchmark::Shutdown();
            // Ends the process from inside the task, as krn_start never returns to main.
            std::exit(0);
        },
        "bench", 4096, nullptr, 16, runner_stack);
    // The benchmark task waits at the start gate until this call opens it.
    krn_start();
}
