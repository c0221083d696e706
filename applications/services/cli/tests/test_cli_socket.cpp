// The shell's TCP server over lwIP's loopback interface inside the firmware, with lwIP socket
// clients in the test thread. The loopback is no trusted interface: the access mode decides.
#include "nk_loopback.h"
#include "web_access.h"

#include <cli/cli_registry.h>
#include <services/cli/cli_socket.h>
#include <services/network/network.h>

#include <gtest/gtest.h>
#include <lwip/api.h>
extern "C" {
#include <lwip/priv/sockets_priv.h> // the header names its debug look-up without C linkage
}
#include <lwip/priv/tcp_priv.h>
#include <lwip/sockets.h>
#include <lwip/stats.h>
#include <lwip/tcp.h>
#include <vuxo/core/kernel.h>
#include <vuxo/core/record.h>
#include <vuxo/core/semaphore.h>
#include <vuxo/core/thread.h>

#include <stdio.h>
#include <memory>
#include <string>

namespace {

constexpr const char* kPrompt = ">: ";
constexpr size_t kFlood = 60000;

VuxoSemaphore* g_release;

char pattern(size_t i) {
    return char('a' + (i * 7) % 26);
}

// Reads nothing until released, then exactly kFlood bytes, checked.
void command_sink(PipeSide* pipe, VuxoString* args, void* context) {
    (void)args, (void)context;
    // Test code is host code: its printf is not the thread's output.
    pipe_send(pipe, "ready\r\n", 7);
    vuxo_semaphore_acquire(g_release, VuxoWaitForever);
    size_t good = 0, got = 0;
    char buf[512];
    while(got < kFlood) {
        const size_t n = pipe_receive(pipe, buf, std::min(sizeof(buf), kFlood - got));
        if(n == 0) break;
        for(size_t i = 0; i < n; i++) good += buf[i] == pattern(got + i);
        got += n;
    }
    char line[64];
    const int n = snprintf(line, sizeof(line), "sink %zu %zu\r\n", got, good);
    pipe_send(pipe, line, size_t(n));
}

void set_mode(ApiAccessMode mode) {
    web_access_acquire()->mode = mode;
    web_access_release();
}

void server_up() {
    static bool up = false;
    if(up) return;
    nk_test_stack_up();
    g_release = vuxo_semaphore_alloc(1, 0);
    CliRegistry* registry = cli_registry_alloc();
    cli_registry_add_command(registry, "sink", CliCommandFlagDefault, command_sink, nullptr);
    vuxo_record_create(RECORD_CLI, registry);
    // The shell holds the loader's record while a command runs.
    static int network = 0, loader = 0;
    vuxo_record_create(RECORD_NETWORK, &network);
    vuxo_record_create("loader", &loader);
    cli_socket_on_system_start();
    up = true;
}

struct Client {
    int fd;
    Client() {
        sys_arch_netconn_sem_alloc();
        fd = lwip_socket(AF_INET, SOCK_STREAM, 0);
        struct sockaddr_in sa = nk_test_loopback(CLI_SOCKET_PORT);
        // The listener comes up in the stack's thread after the hook returns.
        for(int i = 0; i < 200; i++) {
            if(lwip_connect(fd, reinterpret_cast<struct sockaddr*>(&sa), sizeof(sa)) == 0) break;
            lwip_close(fd);
            vuxo_delay_ms(10);
            fd = lwip_socket(AF_INET, SOCK_STREAM, 0);
        }
        struct timeval tv {
            10, 0
        };
        lwip_setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    }
    ~Client() { lwip_close(fd); }
    std::string read_until(const std::string& needle) {
        std::string out;
        char buf[1024];
        while(out.find(needle) == std::string::npos) {
            const ssize_t n = lwip_recv(fd, buf, sizeof(buf), 0);
            if(n <= 0) break;
            out.append(buf, size_t(n));
        }
        return out;
    }
    std::string read_all() { return read_until(std::string(1, '\0')); }
    void send(const std::string& s) { ASSERT_EQ(lwip_send(fd, s.data(), s.size(), 0), ssize_t(s.size())); }
};

// The window the server advertises, as the client's end of the connection knows it.
u32_t peer_window(int fd) {
    LOCK_TCPIP_CORE();
    const u32_t window = lwip_socket_dbg_get_socket(fd)->conn->pcb.tcp->snd_wnd;
    UNLOCK_TCPIP_CORE();
    return window;
}

class CliSocketTest : public testing::Test {
protected:
    void SetUp() override {
        server_up();
        set_mode(ApiAccessEnabled);
    }
};

// The stack's heap in use, once it is back at `at_most` (or the wait ran out).
mem_size_t stack_heap_used(mem_size_t at_most) {
    mem_size_t used = 0;
    for(int i = 0; i < 2000; i++) {
        LOCK_TCPIP_CORE();
        used = lwip_stats.mem.used;
        UNLOCK_TCPIP_CORE();
        if(used <= at_most) break;
        vuxo_delay_ms(5);
    }
    return used;
}

TEST_F(CliSocketTest, UnreadInputClosesTheWindowAndArrivesWholeOnceRead) {
    const mem_size_t before = stack_heap_used(~mem_size_t(0));
    auto client = std::make_unique<Client>();
    Client& c = *client;
    ASSERT_NE(c.read_until(kPrompt).find(kPrompt), std::string::npos);
    c.send("sink\r");
    const std::string ready = c.read_until("ready\r\n");
    ASSERT_NE(ready.find("ready"), std::string::npos) << ready;
    std::string flood(kFlood, '\0');
    for(size_t i = 0; i < kFlood; i++) flood[i] = pattern(i);
    // The shell reads nothing: the pipe fills, what comes after waits unacknowledged in the
    // stack, and the server's window closes before the sender is through.
    size_t sent = 0;
    for(int i = 0; i < 2000 && sent < kFlood && peer_window(c.fd) > 0; i++) {
        const ssize_t n = lwip_send(c.fd, flood.data() + sent, flood.size() - sent, MSG_DONTWAIT);
        if(n > 0) sent += size_t(n);
        vuxo_delay_ms(5);
    }
    EXPECT_EQ(peer_window(c.fd), 0u);
    EXPECT_LT(sent, kFlood);
    vuxo_semaphore_release(g_release);
    c.send(flood.substr(sent));
    const std::string out = c.read_until(kPrompt);
    EXPECT_NE(out.find("sink 60000 60000"), std::string::npos) << out;
    c.send("exit\r");
    c.read_all();
    // Every received buffer went back to the stack (a closed connection keeps a few bytes of its
    // own while it waits out TIME_WAIT; one buffer kept would be a segment's worth).
    client.reset();
    constexpr mem_size_t kSlack = 256;
    EXPECT_LE(stack_heap_used(before + kSlack), before + kSlack);
}

TEST_F(CliSocketTest, DisabledModeRefusesTheLoopback) {
    set_mode(ApiAccessDisabled);
    Client c;
    const std::string out = c.read_all();
    EXPECT_NE(out.find("Shell access is disabled on this interface"), std::string::npos) << out;
    EXPECT_EQ(out.find(kPrompt), std::string::npos);
}

} // namespace
