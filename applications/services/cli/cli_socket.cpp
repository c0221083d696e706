// The shell on TCP port 23, on lwIP's raw API. lwIP's callbacks run in the IP stack's thread
// under the core lock and only move received bytes into the pipe or raise event bits; the client
// thread takes the core lock for everything else it does with its connection. Received data is
// acknowledged only once it is in the pipe, so a shell that does not read closes the peer's
// window; output goes out one batch per acknowledgement.
#include <services/cli/cli_commands.h>
#include <services/cli/cli_socket.h>

#include <cli/cli_shell.h>
#include <netkit/netkit.h>
#include <services/network/network.h>
#include <services/websrv/web_access_policy.h>

#include <lwip/ip4_addr.h>
#include <lwip/netif.h>
#include <lwip/pbuf.h>
#include <lwip/tcp.h>
#include <lwip/tcpip.h>
#include <tazu_lwip_hooks.h>

#include <vuxo/core/check.h>
#include <vuxo/core/event_flag.h>
#include <vuxo/core/kernel.h>
#include <vuxo/core/log.h>
#include <vuxo/core/record.h>
#include <vuxo/core/thread.h>

#include <algorithm>
#include <atomic>
#include <stdlib.h>
#include <string.h>

#define TAG_SERVER "CliSocketServer"
#define TAG_CLIENT "CliSocketClient"

namespace {

constexpr size_t kPipeSize = 8192;
constexpr size_t kCopyBufSize = 256;
constexpr uint32_t kClientStackSize = 2048;
constexpr u8_t kBacklog = 32;
// The key prompt: how long a client may take, and the longest line taken as a key.
constexpr uint32_t kKeyWaitMs = 30000;
constexpr size_t kMaxKeyLength = 32;
constexpr char kEndOfInput = 0x04;
// After the peer ended its input, how long the shell has to finish (a command or the
// co-processor's shell may not take the Ctrl+D) before the session ends as on a disconnection.
constexpr uint32_t kInputEndedGraceMs = 5000;

constexpr const char kTooManyClients[] = "Too many shell sessions, at most 2 at once: try again later\r\n";
constexpr const char kRefused[] = "Shell access is disabled on this interface\r\n";
constexpr const char kKeyPrompt[] = "Access key: ";
constexpr const char kWrongKey[] = "\r\nWrong access key\r\n";

enum CliSocketClientEvent : uint32_t {
    CliSocketClientEventTcpTxDone = 1,
    CliSocketClientEventDisconnected = 2,
    CliSocketClientEventShellExit = 4,
    CliSocketClientEventInputEnded = 8,
    CliSocketClientEventAll = 15,
};

struct CliSocketClient {
    tcp_pcb* socket; // under the core lock; null once lwIP freed it or we closed it
    VuxoEventLoop* event_loop;
    PipeSide* own_pipe;
    PipeSide* shell_pipe; // ours until a shell takes it
    CliRegistry* main_registry;
    CliShell* shell;
    VuxoEventFlag* event_flag;
    VuxoEventLoopTimer* grace_timer; // runs once the peer ended its input
    pbuf* pending; // under the core lock: received, not yet in the pipe (the head's payload starts at the next byte)
    bool eot_due;  // under the core lock: the peer ended its input; the shell gets an EOT after the rest
    bool tx_outstanding;
    bool shell_exited;
    size_t held; // bytes of copy_buf taken from the pipe that lwIP did not take yet
    char netif[NK_CONN_NETIF_SIZE];
    NkAddr loc, rem;
    char peer[IP4ADDR_STRLEN_MAX];
    uint16_t peer_port;
    uint8_t copy_buf[kCopyBufSize];
};

std::atomic<int> g_clients{0};

/* ---- IP stack thread ---- */

void raise(CliSocketClient* cl, uint32_t bits) {
    vuxo_event_flag_set(cl->event_flag, bits);
}

// Drops the head buffer of the chain, keeping the rest: the head's hold on it passes to the caller,
// as in lwIP's own pbuf_free_header.
pbuf* drop_head(pbuf* p) {
    pbuf* rest = p->next;
    p->next = nullptr;
    p->tot_len = p->len;
    pbuf_free(p);
    return rest;
}

// Under the core lock: pending data into the pipe while it has room; the window grows by what
// went in.
void copy_pending(CliSocketClient* cl) {
    size_t copied = 0;
    while(cl->pending) {
        pbuf* head = cl->pending;
        if(head->len == 0) {
            cl->pending = drop_head(head);
            continue;
        }
        const size_t space = std::min(pipe_spaces_available(cl->own_pipe), kPipeSize);
        if(space == 0) break;
        const size_t offer = std::min<size_t>(head->len, space);
        const size_t put = pipe_send(cl->own_pipe, head->payload, offer);
        copied += put;
        cl->pending = put == head->len ? drop_head(head) : pbuf_free_header(head, u16_t(put));
        if(put < offer) break;
    }
    // The peer's end of input reads as Ctrl+D once everything before it is in: the shell runs
    // what it was sent, then exits, and its output still goes out on the half-open connection.
    if(!cl->pending && cl->eot_due && pipe_spaces_available(cl->own_pipe) > 0) {
        const char eot = kEndOfInput;
        if(pipe_send(cl->own_pipe, &eot, 1) == 1) cl->eot_due = false;
    }
    while(copied > 0 && cl->socket) {
        const u16_t n = u16_t(std::min<size_t>(copied, 0xFFFF));
        tcp_recved(cl->socket, n);
        copied -= n;
    }
}

err_t on_recv(void* arg, tcp_pcb* pcb, pbuf* p, err_t err) {
    (void)pcb, (void)err;
    auto* cl = static_cast<CliSocketClient*>(arg);
    if(!cl) {
        if(p) pbuf_free(p);
        return ERR_OK;
    }
    if(!p) {
        cl->eot_due = true;
        copy_pending(cl);
        raise(cl, CliSocketClientEventInputEnded);
        return ERR_OK;
    }
    if(cl->pending) {
        pbuf_cat(cl->pending, p);
        return ERR_OK;
    }
    cl->pending = p;
    copy_pending(cl);
    return ERR_OK;
}

err_t on_sent(void* arg, tcp_pcb* pcb, u16_t len) {
    (void)pcb, (void)len;
    if(arg) raise(static_cast<CliSocketClient*>(arg), CliSocketClientEventTcpTxDone);
    return ERR_OK;
}

// The pcb is already gone.
void on_error(void* arg, err_t err) {
    (void)err;
    auto* cl = static_cast<CliSocketClient*>(arg);
    if(!cl) return;
    cl->socket = nullptr;
    raise(cl, CliSocketClientEventDisconnected);
}

// A connection turned away with one line. ERR_ABRT when it had to be aborted.
err_t refuse(tcp_pcb* pcb, const char* line) {
    tcp_arg(pcb, nullptr);
    tcp_write(pcb, line, u16_t(strlen(line)), TCP_WRITE_FLAG_COPY);
    tcp_output(pcb);
    if(tcp_close(pcb) != ERR_OK) {
        tcp_abort(pcb);
        return ERR_ABRT;
    }
    return ERR_OK;
}

int32_t client_thread(void* context);

void client_thread_state(VuxoThread* thread, VuxoThreadState state, void* context) {
    (void)context;
    if(state == VuxoThreadStateStopped) vuxo_thread_free(thread);
}

void netif_name_of(tcp_pcb* pcb, char* out) {
    out[0] = '\0';
    const int index = tazu_lwip_input_netif(pcb);
    if(index <= 0 || index > 255) return;
    if(struct netif* n = netif_get_by_index(u8_t(index))) {
        out[0] = n->name[0];
        out[1] = n->name[1];
        out[2] = '\0';
    }
}

err_t on_accept(void* arg, tcp_pcb* pcb, err_t err) {
    (void)arg;
    if(err != ERR_OK || !pcb) {
        VUXO_LOG_E(TAG_SERVER, "Error accepting connection: %d", static_cast<int>(err));
        return err != ERR_OK ? err : err_t(ERR_VAL);
    }
    char peer[IP4ADDR_STRLEN_MAX];
    ip4addr_ntoa_r(ip_2_ip4(&pcb->remote_ip), peer, sizeof(peer));
    VUXO_LOG_I(TAG_SERVER, "Accepted %s:%d", peer, static_cast<int>(pcb->remote_port));
    // Each client costs a thread, a shell and two pipe buffers: the cap keeps connections alone
    // from exhausting the heap.
    if(g_clients.load() >= CLI_SOCKET_MAX_CLIENTS) {
        VUXO_LOG_W(TAG_SERVER, "Refused %s:%d: %d clients already", peer, static_cast<int>(pcb->remote_port),
                   CLI_SOCKET_MAX_CLIENTS);
        return refuse(pcb, kTooManyClients);
    }
    g_clients++;
    auto* cl = static_cast<CliSocketClient*>(calloc(1, sizeof(CliSocketClient)));
    cl->socket = pcb;
    memcpy(cl->peer, peer, sizeof(peer));
    cl->peer_port = pcb->remote_port;
    netif_name_of(pcb, cl->netif);
    cl->loc = NkAddr{ip4_addr_get_u32(ip_2_ip4(&pcb->local_ip)), pcb->local_port};
    cl->rem = NkAddr{ip4_addr_get_u32(ip_2_ip4(&pcb->remote_ip)), pcb->remote_port};
    const PipeSideBundle pipe = pipe_alloc(kPipeSize, 1);
    cl->own_pipe = pipe.alices_side;
    cl->shell_pipe = pipe.bobs_side;
    cl->event_flag = vuxo_event_flag_alloc();
    // At once: data that arrives before the client thread runs waits in the pipe.
    tcp_arg(pcb, cl);
    tcp_recv(pcb, on_recv);
    tcp_sent(pcb, on_sent);
    tcp_err(pcb, on_error);
    VuxoThread* thread = vuxo_thread_alloc_ex("CliSocketClient", kClientStackSize, client_thread, cl);
    vuxo_thread_set_state_callback(thread, client_thread_state);
    vuxo_thread_start(thread);
    return ERR_OK;
}

void cli_socket_init_callback(void* context) {
    (void)context;
    tcp_pcb* pcb = tcp_new_ip_type(IPADDR_TYPE_V4);
    vuxo_check(pcb);
    // Before listening, so that every connection knows the interface it came in by.
    tazu_lwip_record_input_netif(pcb);
    if(tcp_bind(pcb, IP4_ADDR_ANY, CLI_SOCKET_PORT) != ERR_OK) vuxo_crash("Cannot bind the shell's port");
    tcp_pcb* listener = tcp_listen_with_backlog(pcb, kBacklog);
    vuxo_check(listener);
    tcp_accept(listener, on_accept);
    VUXO_LOG_I(TAG_SERVER, "Started");
}

/* ---- Client thread ---- */

// Under the core lock: one batch of the shell's output, when none is awaiting its acknowledgement.
void shell_to_tcp_locked(CliSocketClient* cl) {
    tcp_pcb* pcb = cl->socket;
    if(!pcb) {
        VUXO_LOG_E(TAG_CLIENT, "Socket is null, not copying sh->cl");
        return;
    }
    // CLOSE_WAIT: the peer has only ended its input and still reads.
    if(pcb->state != ESTABLISHED && pcb->state != CLOSE_WAIT) {
        VUXO_LOG_E(TAG_CLIENT, "%s:%d not established: %d", cl->peer, static_cast<int>(cl->peer_port),
                   static_cast<int>(pcb->state));
        return;
    }
    const size_t in_pipe = cl->held + pipe_bytes_available(cl->own_pipe);
    const size_t to_send = std::min<size_t>(tcp_sndbuf(pcb), in_pipe);
    if(to_send == 0 || cl->tx_outstanding) return;
    cl->tx_outstanding = true;
    size_t left = to_send;
    while(left > 0) {
        if(cl->held == 0) {
            cl->held = pipe_receive(cl->own_pipe, cl->copy_buf, std::min(left, kCopyBufSize));
            if(cl->held == 0) break;
        }
        const size_t n = std::min(cl->held, left);
        const bool more = left > n || in_pipe > to_send;
        const err_t err =
            tcp_write(pcb, cl->copy_buf, u16_t(n), TCP_WRITE_FLAG_COPY | (more ? TCP_WRITE_FLAG_MORE : 0));
        if(err != ERR_OK) {
            // What lwIP did not take stays in copy_buf for the next batch.
            VUXO_LOG_E(TAG_CLIENT, "tcp_write error");
            break;
        }
        memmove(cl->copy_buf, cl->copy_buf + n, cl->held - n);
        cl->held -= n;
        left -= n;
    }
    const err_t err = tcp_output(pcb);
    if(err != ERR_OK) VUXO_LOG_W(TAG_CLIENT, "tcp_output error: %d (data still queued)", static_cast<int>(err));
}

void shell_to_tcp(CliSocketClient* cl) {
    LOCK_TCPIP_CORE();
    shell_to_tcp_locked(cl);
    UNLOCK_TCPIP_CORE();
}

// The shell has ended: once its last output is out, so is the client.
void finish_if_done(CliSocketClient* cl) {
    if(cl->shell_exited && cl->held == 0 && pipe_bytes_available(cl->own_pipe) == 0)
        vuxo_event_loop_stop(cl->event_loop);
}

void on_pipe_data(PipeSide* pipe, void* context) {
    (void)pipe;
    shell_to_tcp(static_cast<CliSocketClient*>(context));
}

void on_pipe_space(PipeSide* pipe, void* context) {
    (void)pipe;
    auto* cl = static_cast<CliSocketClient*>(context);
    LOCK_TCPIP_CORE();
    if(cl->pending) copy_pending(cl);
    UNLOCK_TCPIP_CORE();
}

void on_pipe_broken(PipeSide* pipe, void* context) {
    (void)pipe;
    raise(static_cast<CliSocketClient*>(context), CliSocketClientEventShellExit);
}

void on_event_flag(void* object, void* context) {
    auto* cl = static_cast<CliSocketClient*>(context);
    const uint32_t bits =
        vuxo_event_flag_wait(static_cast<VuxoEventFlag*>(object), CliSocketClientEventAll, VuxoFlagWaitAny, 0);
    if(bits & VuxoFlagError) return;
    if(bits & CliSocketClientEventDisconnected) {
        vuxo_event_loop_stop(cl->event_loop);
        return;
    }
    if((bits & CliSocketClientEventInputEnded) && !vuxo_event_loop_timer_is_running(cl->grace_timer))
        vuxo_event_loop_timer_start(cl->grace_timer, kInputEndedGraceMs);
    if(bits & CliSocketClientEventShellExit) cl->shell_exited = true;
    if(bits & (CliSocketClientEventTcpTxDone | CliSocketClientEventShellExit)) {
        LOCK_TCPIP_CORE();
        if(bits & CliSocketClientEventTcpTxDone) cl->tx_outstanding = false;
        if(cl->held + pipe_bytes_available(cl->own_pipe) > 0) shell_to_tcp_locked(cl);
        UNLOCK_TCPIP_CORE();
    }
    finish_if_done(cl);
}

// A short text straight to the connection, before any shell runs.
void write_text(CliSocketClient* cl, const char* text) {
    LOCK_TCPIP_CORE();
    if(cl->socket) {
        tcp_write(cl->socket, text, u16_t(strlen(text)), TCP_WRITE_FLAG_COPY);
        tcp_output(cl->socket);
    }
    UNLOCK_TCPIP_CORE();
}

bool disconnected(CliSocketClient* cl) {
    return vuxo_event_flag_get(cl->event_flag) & CliSocketClientEventDisconnected;
}

// Reads the key line (not echoed) from the shell's side of the pipe, within kKeyWaitMs. False
// when the client left, took too long or sent a longer line.
bool read_key(CliSocketClient* cl, char* key, size_t* length) {
    *length = 0;
    const uint32_t start = vuxo_get_tick();
    while(vuxo_get_tick() - start < kKeyWaitMs && !disconnected(cl)) {
        if(pipe_bytes_available(cl->shell_pipe) == 0) {
            vuxo_delay_ms(10);
            continue;
        }
        char ch = 0;
        pipe_receive(cl->shell_pipe, &ch, 1);
        if(ch == '\r' || ch == '\n') return true;
        if(ch == kEndOfInput) return false; // the client ended its input
        if(ch == 0x7F || ch == 0x08) {
            if(*length > 0) --*length;
            continue;
        }
        if(*length == kMaxKeyLength) return false;
        key[(*length)++] = ch;
    }
    return false;
}

// The access policy of the HTTP API, for this connection.
bool admit(CliSocketClient* cl) {
    const bool in_process = nk_peer_is_in_process(cl->netif, cl->loc, cl->rem);
    switch(web_access_verdict(cl->netif, in_process)) {
    case WebAccessVerdictAllow: return true;
    case WebAccessVerdictAskKey: {
        write_text(cl, kKeyPrompt);
        char key[kMaxKeyLength];
        size_t length = 0;
        const bool read = read_key(cl, key, &length);
        const bool ok = read && web_access_check_key(key, length);
        memset(key, 0, sizeof(key));
        if(ok) {
            write_text(cl, "\r\n");
            return true;
        }
        VUXO_LOG_W(TAG_CLIENT, "%s:%d: no valid access key", cl->peer, static_cast<int>(cl->peer_port));
        write_text(cl, kWrongKey);
        return false;
    }
    default:
        VUXO_LOG_W(TAG_CLIENT, "%s:%d refused on interface \"%s\"", cl->peer, static_cast<int>(cl->peer_port),
                   cl->netif);
        write_text(cl, kRefused);
        return false;
    }
}

void attach_own_side(CliSocketClient* cl) {
    pipe_attach_to_event_loop(cl->own_pipe, cl->event_loop);
    pipe_set_callback_context(cl->own_pipe, cl);
    pipe_set_data_arrived_callback(cl->own_pipe, on_pipe_data, VuxoEventLoopEventFlagEdge);
    pipe_set_space_freed_callback(cl->own_pipe, on_pipe_space, VuxoEventLoopEventFlagEdge);
    pipe_set_broken_callback(cl->own_pipe, on_pipe_broken, VuxoEventLoopEventFlagEdge);
}

void teardown(CliSocketClient* cl) {
    LOCK_TCPIP_CORE();
    if(cl->pending) pbuf_free(cl->pending);
    cl->pending = nullptr;
    if(tcp_pcb* pcb = cl->socket) {
        cl->socket = nullptr;
        tcp_arg(pcb, nullptr);
        tcp_recv(pcb, nullptr);
        tcp_sent(pcb, nullptr);
        tcp_err(pcb, nullptr);
        const err_t err = tcp_close(pcb);
        if(err != ERR_OK) {
            VUXO_LOG_W(TAG_CLIENT, "tcp_close failed with err %d, aborting", static_cast<int>(err));
            tcp_abort(pcb);
        }
    }
    UNLOCK_TCPIP_CORE();
    pipe_set_data_arrived_callback(cl->own_pipe, nullptr, static_cast<VuxoEventLoopEvent>(0));
    pipe_set_space_freed_callback(cl->own_pipe, nullptr, static_cast<VuxoEventLoopEvent>(0));
    pipe_set_broken_callback(cl->own_pipe, nullptr, static_cast<VuxoEventLoopEvent>(0));
    pipe_detach_from_event_loop(cl->own_pipe);
    // The shell sees its pipe broken: a running command and then the shell end.
    pipe_free(cl->own_pipe);
    if(cl->shell) {
        cli_shell_join(cl->shell);
        cli_shell_free(cl->shell);
        vuxo_record_close(RECORD_CLI);
    }
    if(cl->shell_pipe) pipe_free(cl->shell_pipe);
    vuxo_event_loop_timer_free(cl->grace_timer);
    vuxo_event_loop_unsubscribe(cl->event_loop, cl->event_flag);
    vuxo_event_flag_free(cl->event_flag);
    vuxo_event_loop_free(cl->event_loop);
}

int32_t client_thread(void* context) {
    auto* cl = static_cast<CliSocketClient*>(context);
    cl->event_loop = vuxo_event_loop_alloc();
    cl->grace_timer = vuxo_event_loop_timer_alloc(
        cl->event_loop, [](void* c) { vuxo_event_loop_stop(static_cast<CliSocketClient*>(c)->event_loop); },
        VuxoEventLoopTimerTypeOnce, cl);
    // Level-triggered: the connection may have failed before this thread ran.
    vuxo_event_loop_subscribe_event_flag(cl->event_loop, cl->event_flag, VuxoEventLoopEventIn, on_event_flag, cl);
    attach_own_side(cl);
    VUXO_LOG_D(TAG_CLIENT, "Started for %s:%d", cl->peer, static_cast<int>(cl->peer_port));
    if(admit(cl)) {
        cl->main_registry = static_cast<CliRegistry*>(vuxo_record_open(RECORD_CLI));
        cl->shell = cli_shell_alloc(cli_main_motd, nullptr, cl->shell_pipe, cl->main_registry, nullptr);
        cli_shell_free_pipe_on_exit(cl->shell);
        cl->shell_pipe = nullptr;
        cli_shell_start(cl->shell);
        vuxo_event_loop_run(cl->event_loop);
    } else {
        // The refusal's line goes out before the close.
        LOCK_TCPIP_CORE();
        if(cl->socket) tcp_output(cl->socket);
        UNLOCK_TCPIP_CORE();
    }
    LOCK_TCPIP_CORE();
    const bool gone = cl->socket == nullptr;
    UNLOCK_TCPIP_CORE();
    VUXO_LOG_D(TAG_CLIENT, "Stopped for %s:%d", gone ? "NULL" : cl->peer, gone ? 0 : static_cast<int>(cl->peer_port));
    teardown(cl);
    VUXO_LOG_I(TAG_CLIENT, "Closed %s:%d", cl->peer, static_cast<int>(cl->peer_port));
    free(cl);
    g_clients--;
    return 0;
}

} // namespace

extern "C" void cli_socket_on_system_start(void) {
    vuxo_record_open(RECORD_NETWORK);
    vuxo_check(tcpip_callback(cli_socket_init_callback, nullptr) == ERR_OK);
}
