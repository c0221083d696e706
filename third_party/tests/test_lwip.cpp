// lwIP on the core runtime: the operating-system layer's objects, the core-locking check, the
// diagnostic log, and TCP through the loopback interface with lwIP's sockets.
#include "third_party_test.h"

#include <lwip/api.h>
#include <lwip/init.h>
#include <lwip/sockets.h>
#include <lwip/stats.h>
#include <lwip/sys.h>
#include <lwip/tcpip.h>
#include <lwip/udp.h>

#include <test_support/worker.h>
#include <vuxo/core/kernel.h>
#include <vuxo/core/log.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// Checks the port from below, through the sys_ calls, and from above, through sockets. Each
// fixture test first goes through start_stack, which starts the stack once per process and waits
// on a semaphore that the init callback signals, and then gives its own thread a netconn
// semaphore. A worker thread that uses sockets has to do the latter for itself. Statistics are
// shared by the process, so they are compared with a value read beforehand.
void start_stack() {
    static bool started = false;
    if(started) return;
    sys_sem_t done = nullptr;
    ASSERT_EQ(sys_sem_new(&done, 0), ERR_OK);
    tcpip_init([](void* sem) { sys_sem_signal(static_cast<sys_sem_t*>(sem)); }, &done);
    // A timeout of 0 waits without limit. `done` lives in this frame and the callback holds its
    // address, so nothing may leave here before the signal came.
    ASSERT_EQ(sys_arch_sem_wait(&done, 0), 1u);
    sys_sem_free(&done);
    started = true;
}

class Lwip : public testing::Test {
protected:
    void SetUp() override {
        start_stack();
        netconn_thread_init();
    }
};

// Runs before the stack's thread exists in the death-test child: raw calls need no lock yet.
TEST(LwipBeforeStack, RawCallPassesBeforeTheStackThread) {
    // What the child learns is lost to the parent except its exit code, so the result of udp_new
    // leaves as 0 or 1. _Exit skips the destructors and exit handlers.
    EXPECT_EXIT(
        {
            lwip_init();
            udp_pcb* pcb = udp_new();
            udp_remove(pcb);
            std::_Exit(pcb ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

TEST_F(Lwip, SemaphoreWaitTimesOutAndBlocksUntilSignalled) {
    sys_sem_t sem = nullptr;
    // Other semaphores exist already, such as this thread's netconn one, so the count is taken
    // relative to now.
    const auto used = lwip_stats.sys.sem.used;
    ASSERT_EQ(sys_sem_new(&sem, 0), ERR_OK);
    EXPECT_EQ(lwip_stats.sys.sem.used, used + 1);
    EXPECT_EQ(sys_arch_sem_wait(&sem, 1), SYS_ARCH_TIMEOUT);

    // Read before the signaller starts, so its whole 30 ms delay lies inside the measured time.
    const uint32_t start = sys_now();
    tazu_test::Worker signaller([&] {
        vuxo_delay_ms(30);
        sys_sem_signal(&sem);
    });
    EXPECT_EQ(sys_arch_sem_wait(&sem, 0), 1u);
    EXPECT_GE(sys_now() - start, 30u);
    // The signaller uses `sem` by reference, so it has to end before the semaphore is freed.
    signaller.join();

    sys_sem_free(&sem);
    EXPECT_EQ(sem, nullptr);
    EXPECT_EQ(lwip_stats.sys.sem.used, used);
}

TEST_F(Lwip, MailboxFullAndEmpty) {
    sys_mbox_t mbox = nullptr;
    // Room for two: `a` and `b` fill it, `c` is then refused and counted as one error. The
    // blocking sys_mbox_post would wait for room instead.
    ASSERT_EQ(sys_mbox_new(&mbox, 2), ERR_OK);
    int a = 1, b = 2, c = 3;
    sys_mbox_post(&mbox, &a);
    EXPECT_EQ(sys_mbox_trypost(&mbox, &b), ERR_OK);
    const auto errors = lwip_stats.sys.mbox.err;
    EXPECT_EQ(sys_mbox_trypost(&mbox, &c), ERR_MEM);
    EXPECT_EQ(lwip_stats.sys.mbox.err, errors + 1);

    void* msg = nullptr;
    EXPECT_EQ(sys_arch_mbox_fetch(&mbox, &msg, 0), 1u);
    EXPECT_EQ(msg, &a);
    EXPECT_EQ(sys_arch_mbox_fetch(&mbox, nullptr, 5), 1u); // dropped
    // Set to something other than NULL before each fetch from the empty mailbox, so the NULL seen
    // afterwards must have been stored by the fetch.
    msg = &c;
    EXPECT_EQ(sys_arch_mbox_fetch(&mbox, &msg, 1), SYS_ARCH_TIMEOUT);
    EXPECT_EQ(msg, nullptr);
    msg = &c;
    EXPECT_EQ(sys_arch_mbox_tryfetch(&mbox, &msg), SYS_MBOX_EMPTY);
    EXPECT_EQ(msg, nullptr);
    sys_mbox_post(&mbox, &c);
    // Success is 0 here, where the waiting fetch above gives 1.
    EXPECT_EQ(sys_arch_mbox_tryfetch(&mbox, &msg), 0u);
    EXPECT_EQ(msg, &c);
    sys_mbox_free(&mbox);
}

TEST_F(Lwip, MisuseHalts) {
    sys_sem_t sem = nullptr;
    // Each death statement runs in a child process, so `sem` and `mbox` stay NULL here and need no
    // free.
    EXPECT_DEATH(sys_sem_new(&sem, 2), "vuxo_check failed");
    sys_mbox_t mbox = nullptr;
    EXPECT_DEATH(sys_mbox_new(&mbox, 0), "vuxo_check failed");
    sys_mutex_t mutex = nullptr;
    ASSERT_EQ(sys_mutex_new(&mutex), ERR_OK);
    EXPECT_DEATH(sys_mutex_new(&mutex), "vuxo_check failed");
    sys_mutex_free(&mutex);
    // tcpip_init has run sys_init already, so this is a second call.
    EXPECT_DEATH(sys_init(), "vuxo_check failed");
}

TEST_F(Lwip, RawCallNeedsTheCoreLock) {
    // The worker is not the stack's thread and holds no lock. Its destructor waits for it, so the
    // child cannot leave the statement before the check has fired.
    EXPECT_DEATH({ tazu_test::Worker worker([] { udp_new(); }); }, "Function called without core lock");
    LOCK_TCPIP_CORE();
    udp_pcb* pcb = udp_new();
    ASSERT_NE(pcb, nullptr);
    udp_remove(pcb);
    UNLOCK_TCPIP_CORE();
}

TEST_F(Lwip, NetconnSemaphoreIsPerThread) {
    sys_sem_t* mine = sys_arch_netconn_sem_get();
    ASSERT_NE(mine, nullptr);
    sys_arch_netconn_sem_alloc(); // already there: kept
    EXPECT_EQ(sys_arch_netconn_sem_get(), mine);
    // A new thread starts with an empty slot. The destructor joins it at the end of the test,
    // while `mine` still exists.
    tazu_test::Worker worker([&] {
        EXPECT_EQ(sys_arch_netconn_sem_get(), nullptr);
        netconn_thread_init();
        sys_sem_t* theirs = sys_arch_netconn_sem_get();
        EXPECT_NE(theirs, nullptr);
        EXPECT_NE(theirs, mine);
        netconn_thread_cleanup();
        EXPECT_EQ(sys_arch_netconn_sem_get(), nullptr);
    });
}

TEST_F(Lwip, DiagnosticLogTrimsLineEnds) {
    const VuxoLogLevel level = vuxo_log_get_level();
    vuxo_log_set_level(VuxoLogLevelDebug);
    // Drops what was logged earlier, so the text taken below holds the output of these two calls.
    third_party_test::take_log();
    lwip_glue_log("\r\npbuf %d short\r\n", 7);
    // Nothing is left after trimming, so this call must print no line; the second search below
    // proves it.
    lwip_glue_log("\r\n");
    vuxo_log_set_level(level);
    const std::string text = third_party_test::take_log();
    EXPECT_NE(text.find("[D][LwipGlue] \033[0mpbuf 7 short\r\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("LwipGlue", text.find("LwipGlue") + 1), std::string::npos) << text; // one line
}

TEST_F(Lwip, TcpEchoOverLoopback) {
    constexpr uint16_t kPort = 7007;
    const int listener = lwip_socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in address = {};
    address.sin_len = sizeof address;
    address.sin_family = AF_INET;
    address.sin_port = lwip_htons(kPort);
    address.sin_addr.s_addr = lwip_htonl(INADDR_LOOPBACK);
    ASSERT_EQ(lwip_bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // Listening before the client exists lets its connection wait in the backlog, whether or not
    // the server thread has reached accept.
    ASSERT_EQ(lwip_listen(listener, 2), 0);

    tazu_test::Worker server([&] {
        netconn_thread_init();
        const int peer = lwip_accept(listener, nullptr, nullptr);
        EXPECT_GE(peer, 0);
        char buffer[512];
        for(;;) {
            const ssize_t n = lwip_recv(peer, buffer, sizeof buffer, 0);
            // 0 means that the client closed its side, which is the normal end of the echo.
            if(n <= 0) break;
            EXPECT_EQ(lwip_send(peer, buffer, static_cast<size_t>(n), 0), n);
        }
        lwip_close(peer);
        netconn_thread_cleanup();
    });

    const int client = lwip_socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(client, 0);
    ASSERT_EQ(lwip_connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    std::vector<uint8_t> sent(20000);
    // The second term keeps the pattern from repeating every 256 bytes: byte 0 is 0, byte 256 is
    // 1792 + 1, so 1. A lost or swapped block then shows in the compare.
    for(size_t i = 0; i < sent.size(); i++) sent[i] = static_cast<uint8_t>(i * 7 + i / 251);
    std::vector<uint8_t> received;
    size_t at = 0;
    // Sending and reading take turns, so the echo drains while data still goes out: 20000 bytes
    // are more than one window (5840) and one send buffer (11680) hold together.
    while(received.size() < sent.size()) {
        if(at < sent.size()) {
            const size_t chunk = std::min<size_t>(1500, sent.size() - at);
            const ssize_t n = lwip_send(client, sent.data() + at, chunk, 0);
            ASSERT_GT(n, 0);
            at += static_cast<size_t>(n);
        }
        uint8_t buffer[2048];
        // While there is more to send, an empty receive must not block. After the last chunk only
        // the echo is awaited, so blocking is right.
        const ssize_t n = lwip_recv(client, buffer, sizeof buffer, at < sent.size() ? MSG_DONTWAIT : 0);
        if(n > 0)
            received.insert(received.end(), buffer, buffer + n);
        else
            ASSERT_TRUE(n < 0 && errno == EWOULDBLOCK) << n;
    }
    EXPECT_EQ(received, sent);
    lwip_close(client);
    // The close above ends the server's receive loop; joining before it would wait forever.
    server.join();
    lwip_close(listener);
}

} // namespace
