// Races: blocking request/answer between tasks, many times over, in several ways at once.
// Meant to run under ThreadSanitizer (64-bit build of the kernel alone, tsan.sh); the data passed
// between the tasks is plain memory, so any missing ordering in the kernel shows up as a race.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <vector>

#include "helpers.h"

using namespace krn_test;

namespace {

uint32_t rounds() {
    const char* env = std::getenv("TAZU_KERNEL_STRESS_ROUNDS");
    return env != nullptr ? static_cast<uint32_t>(std::strtoul(env, nullptr, 10)) : 5000;
}

struct Request {
    uint32_t in;
    uint32_t out;
    KrnTask* client;
    KrnQueue* reply;
};

uint32_t answer(uint32_t in) {
    return in * 2654435761u + 1;
}

// A server answering through the request's own semaphore, or by notifying the client.
class QueueServer {
public:
    explicit QueueServer(bool by_notification)
        : queue_(krn_queue_create_static(4, sizeof(Request*), storage_, &buffer_)),
          task_(
              [this, by_notification] {
                  for(;;) {
                      Request* r = nullptr;
                      krn_queue_receive(queue_, &r, KRN_WAIT_FOREVER);
                      if(r == nullptr) return;
                      r->out = answer(r->in);
                      if(by_notification) {
                          krn_notify(r->client, 1, 0x1, KrnNotifySetBits, nullptr);
                      } else {
                          krn_semaphore_give(r->reply);
                      }
                  }
              },
              "server") {}
    ~QueueServer() {
        Request* stop = nullptr;
        krn_queue_send(queue_, &stop, KRN_WAIT_FOREVER, KrnQueueBack);
        task_.wait_done();
    }
    KrnQueue* queue() const { return queue_; }

private:
    KrnQueueBuffer buffer_;
    uint8_t storage_[4 * sizeof(Request*)];
    KrnQueue* queue_;
    TestTask task_;
};

TEST(Stress, RequestAnswerRoundTrips) {
    const uint32_t n = rounds();
    std::atomic<uint32_t> failures{0};
    QueueServer sem_server(false), notify_server(true);

    // Through a stream buffer, answered through an event group.
    KrnStreamBufferBuffer sb_buffer;
    uint8_t sb_storage[64];
    KrnStreamBuffer* sb = krn_stream_buffer_create_static(sizeof sb_storage, sizeof(uint32_t), sb_storage, &sb_buffer);
    KrnEventGroupBuffer eg_buffer;
    KrnEventGroup* eg = krn_event_group_create_static(&eg_buffer);
    uint32_t shared_answer = 0; // plain memory, ordered by the event group
    TestTask stream_server(
        [&] {
            for(uint32_t i = 0; i < n; ++i) {
                uint32_t in = 0;
                size_t got = 0;
                while(got < sizeof in) {
                    got += krn_stream_buffer_receive(sb, reinterpret_cast<uint8_t*>(&in) + got, sizeof in - got,
                                                     KRN_WAIT_FOREVER);
                }
                shared_answer = answer(in);
                krn_event_group_set_bits(eg, 0x1);
            }
        },
        "stream-server");

    // A counter under a mutex, each step acknowledged by a counting notification.
    KrnQueueBuffer mutex_buffer;
    KrnQueue* mutex = krn_mutex_create_static(&mutex_buffer);
    uint64_t counter = 0;
    KrnTask* counting_client = nullptr;
    std::atomic<bool> client_ready{false};

    std::vector<std::unique_ptr<TestTask>> clients;
    for(int c = 0; c < 2; ++c) {
        QueueServer* server = c == 0 ? &sem_server : &notify_server;
        clients.push_back(std::make_unique<TestTask>(
            [&, server, c] {
                KrnQueueBuffer reply_buffer;
                Request r{0, 0, krn_task_current(), krn_semaphore_create_binary_static(&reply_buffer)};
                for(uint32_t i = 0; i < n; ++i) {
                    r.in = i + static_cast<uint32_t>(c) * 1000003u;
                    Request* p = &r;
                    krn_queue_send(server->queue(), &p, KRN_WAIT_FOREVER, KrnQueueBack);
                    if(c == 0) {
                        krn_semaphore_take(r.reply, KRN_WAIT_FOREVER);
                    } else {
                        krn_notify_wait(1, 0, 0x1, nullptr, KRN_WAIT_FOREVER);
                    }
                    if(r.out != answer(r.in)) ++failures;
                }
                krn_queue_delete(r.reply);
            },
            "client"));
    }
    clients.push_back(std::make_unique<TestTask>(
        [&] {
            for(uint32_t i = 0; i < n; ++i) {
                const uint32_t in = i ^ 0x5A5A5A5Au;
                krn_stream_buffer_send(sb, &in, sizeof in, KRN_WAIT_FOREVER);
                krn_event_group_wait_bits(eg, 0x1, true, false, KRN_WAIT_FOREVER);
                if(shared_answer != answer(in)) ++failures;
            }
        },
        "stream-client"));
    clients.push_back(std::make_unique<TestTask>(
        [&] {
            counting_client = krn_task_current();
            client_ready = true;
            for(uint32_t i = 0; i < 2 * (n / 2); ++i) krn_notify_take(0, false, KRN_WAIT_FOREVER);
        },
        "counting-client"));
    ASSERT_TRUE(eventually([&] { return client_ready.load(); }));
    for(int w = 0; w < 2; ++w) {
        clients.push_back(std::make_unique<TestTask>(
            [&] {
                for(uint32_t i = 0; i < n / 2; ++i) {
                    krn_mutex_take(mutex, KRN_WAIT_FOREVER);
                    ++counter;
                    krn_mutex_give(mutex);
                    krn_notify(counting_client, 0, 0, KrnNotifyIncrement, nullptr);
                }
            },
            "counter"));
    }

    // Meanwhile, interrupts post to a semaphore a task keeps draining.
    KrnQueueBuffer isr_sem_buffer;
    KrnQueue* isr_sem = krn_semaphore_create_counting_static(1000, 0, &isr_sem_buffer);
    std::atomic<uint32_t> drained{0};
    std::atomic<bool> stop{false};
    TestTask drainer(
        [&] {
            while(!stop.load()) {
                if(krn_semaphore_take(isr_sem, 5)) ++drained;
            }
        },
        "drainer");
    uint32_t posted = 0;
    for(auto& client : clients) {
        while(!client->done()) {
            in_isr([&] { posted += krn_semaphore_give_from_isr(isr_sem, nullptr) ? 1 : 0; });
            krn_task_delay(1);
        }
    }
    while(drained.load() < posted) krn_task_delay(1);
    stop = true;
    drainer.wait_done();

    EXPECT_EQ(failures.load(), 0u);
    EXPECT_EQ(counter, 2u * (n / 2));
    EXPECT_EQ(drained.load(), posted);
    stream_server.wait_done();
    clients.clear();
    krn_queue_delete(isr_sem);
    krn_queue_delete(mutex);
    krn_event_group_delete(eg);
    krn_stream_buffer_delete(sb);
}

// Mutexes taken and given without the kernel lock while others wait on them: nested takes of a
// recursive mutex, and takes that time out and leave the wait list, must neither let two holders
// in nor leave a waiter asleep with the mutex free.
TEST(Stress, ContendedMutexes) {
    const uint32_t n = rounds();
    KrnQueueBuffer recursive_buffer, normal_buffer;
    KrnQueue* recursive = krn_mutex_create_recursive_static(&recursive_buffer);
    KrnQueue* normal = krn_mutex_create_static(&normal_buffer);
    uint64_t in_recursive = 0, in_normal = 0; // plain memory, ordered by the mutexes
    std::atomic<uint32_t> overlaps{0};
    std::vector<std::unique_ptr<TestTask>> tasks;
    for(uint32_t w = 0; w < 4; ++w) {
        tasks.push_back(std::make_unique<TestTask>(
            [&, w] {
                for(uint32_t i = 0; i < n; ++i) {
                    krn_mutex_take_recursive(recursive, KRN_WAIT_FOREVER);
                    krn_mutex_take_recursive(recursive, KRN_WAIT_FOREVER);
                    const uint64_t before = in_recursive;
                    if((i + w) % 8 == 0) krn_yield();
                    in_recursive = before + 1;
                    krn_mutex_give_recursive(recursive);
                    krn_mutex_give_recursive(recursive);
                    // Short timeouts: some waiters give up while the others queue behind them.
                    while(!krn_mutex_take(normal, (i + w) % 3)) {}
                    if(krn_mutex_holder(normal) != krn_task_current()) ++overlaps;
                    ++in_normal;
                    if(!krn_mutex_give(normal)) ++overlaps;
                }
            },
            "contender", 10 + w));
    }
    for(auto& t : tasks) t->wait_done();
    EXPECT_EQ(in_recursive, 4u * n);
    EXPECT_EQ(in_normal, 4u * n);
    EXPECT_EQ(overlaps.load(), 0u);
    EXPECT_EQ(krn_mutex_holder(recursive), nullptr);
    EXPECT_EQ(krn_mutex_holder(normal), nullptr);
    tasks.clear();
    krn_queue_delete(recursive);
    krn_queue_delete(normal);
}

// Tasks created and deleted while they block, delay or run; their storage freed at once.
TEST(Stress, CreateAndDeleteChurn) {
    KrnQueueBuffer sem_buffer;
    KrnQueue* sem = krn_semaphore_create_counting_static(100, 0, &sem_buffer);
    struct Storage {
        KrnTaskBuffer tcb;
        uint32_t stack[256];
        uint32_t touched;
    };
    const KrnTaskEntry entries[] = {
        [](void* s) {
            for(;;) krn_semaphore_take(static_cast<KrnQueue*>(s), KRN_WAIT_FOREVER);
        },
        [](void*) {
            for(;;) krn_task_delay(1);
        },
        [](void*) {
            for(;;) krn_yield();
        },
        [](void*) {
            for(;;) krn_task_suspend(nullptr);
        },
    };
    const uint32_t count = krn_task_count();
    for(uint32_t i = 0; i < 200; ++i) {
        auto storage = std::make_unique<Storage>();
        KrnTask* t = krn_task_create_static(&storage->tcb, entries[i % 4], "churn", 256, sem, 10, storage->stack);
        if(i % 3 == 0) krn_task_delay(1);
        if(i % 5 == 0) krn_semaphore_give(sem);
        krn_task_delete(t);
        storage->touched = i; // ours again
    }
    EXPECT_EQ(krn_task_count(), count);
    krn_queue_delete(sem);
}

// Timers started, stopped and deleted while their callbacks run; a timer's memory is freed right
// after its delete has been flushed, which is safe only if no callback can run any more.
TEST(Stress, TimerDeleteThenFree) {
    struct Owned {
        KrnTimerBuffer buffer;
        std::atomic<uint32_t> calls{0};
        uint32_t plain = 0; // touched only by the callback until the delete is flushed
    };
    for(int round = 0; round < 100; ++round) {
        std::vector<std::unique_ptr<Owned>> timers;
        for(int i = 0; i < 4; ++i) {
            auto o = std::make_unique<Owned>();
            KrnTimer* t = krn_timer_create_static(
                "churn", 1 + static_cast<KrnTick>(i), true, o.get(),
                [](KrnTimer* timer) {
                    auto* owned = static_cast<Owned*>(krn_timer_get_id(timer));
                    ++owned->plain;
                    ++owned->calls;
                },
                &o->buffer);
            krn_timer_start(t, KRN_WAIT_FOREVER);
            timers.push_back(std::move(o));
        }
        krn_task_delay(static_cast<KrnTick>(round % 4));
        for(auto& o : timers) {
            krn_timer_delete(reinterpret_cast<KrnTimer*>(&o->buffer), KRN_WAIT_FOREVER);
        }
        flush_timer_task();
        for(auto& o : timers) o->plain = 0;
        timers.clear();
    }
}

} // namespace
