// The web server's unit tests (host code): raw HTTP clients on lwIP's loopback and the server
// polled in a thread of the web server's application id.
#pragma once

#include "nk_loopback.h"
#include "web_srv_i.h"

#include <vuxo/core/kernel.h>
#include <vuxo/core/thread.h>

#include <atomic>
#include <stdlib.h>
#include <string>

namespace web_srv_test {

// Sends hand-built HTTP requests over lwIP's loopback to a web server polled in its own thread,
// and splits the answer into status, head and body. A TestServer must exist before a request goes
// out: its constructor waits until the server thread has tried to listen, and its destructor stops
// and joins that thread. request() builds a normal closing request on top of raw_request(), which
// sends its bytes as given. A Reply whose code stays 0 means that no connection or no status line
// came back.
struct Reply {
    int code = 0;
    std::string head, body;
    int count = 0; // responses seen on the connection
};

// Sends raw bytes on a fresh connection and reads to the server's close (bounded).
inline Reply raw_request(uint16_t port, const std::string& bytes) {
    Reply r;
    const int fd = lwip_socket(AF_INET, SOCK_STREAM, 0);
    struct timeval tv {
        10, 0
    };
    // Each receive waits at most 10 seconds, so a server that keeps the connection open ends the
    // read loop instead of hanging the test.
    lwip_setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    struct sockaddr_in sa = nk_test_loopback(port);
    if(lwip_connect(fd, reinterpret_cast<struct sockaddr*>(&sa), sizeof(sa)) != 0) {
        lwip_close(fd);
        return r;
    }
    lwip_send(fd, bytes.data(), bytes.size(), 0);
    std::string all;
    char buf[1024];
    for(;;) {
        const int n = lwip_recv(fd, buf, sizeof(buf), 0);
        if(n <= 0) break;
        all.append(buf, size_t(n));
    }
    lwip_close(fd);
    for(size_t at = 0; (at = all.find("HTTP/1.1 ", at)) != std::string::npos; at++) r.count++;
    const size_t end = all.find("\r\n\r\n");
    // In "HTTP/1.1 404 Not Found" the number starts at offset 9 and atoi stops at the space,
    // giving 404.
    if(all.size() > 12) r.code = atoi(all.c_str() + 9);
    if(end != std::string::npos) {
        r.head = all.substr(0, end);
        r.body = all.substr(end + 4);
    }
    return r;
}

// Each line in headers must end with its own CRLF, because the text is joined as it is.
inline Reply request(uint16_t port, const std::string& method, const std::string& uri, const std::string& headers = "",
                     const std::string& body = "") {
    std::string text = method + " " + uri + " HTTP/1.1\r\nHost: d\r\nConnection: close\r\n" + headers;
    if(!body.empty()) text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    return raw_request(port, text + "\r\n" + body);
}

inline constexpr char kUpgrade[] = "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                                   "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";

// The server polled in a thread of the web server's application id (its "/data" is its own).
class TestServer {
public:
    explicit TestServer(uint16_t port) : port_(port) {
        thread_ = vuxo_thread_alloc_ex("WebSrv", 8192, run, this);
        vuxo_thread_set_appid(thread_, "web_server");
        vuxo_thread_start(thread_);
        while(!ready_) vuxo_delay_ms(1);
    }
    ~TestServer() {
        stop_ = true;
        vuxo_thread_join(thread_);
        vuxo_thread_free(thread_);
    }
    uint16_t port() const { return port_; }
    bool listening() const { return listening_; }

private:
    static int32_t run(void* context) {
        auto* self = static_cast<TestServer*>(context);
        sys_arch_netconn_sem_alloc();
        WebServer server{};
        const std::string url = "http://0.0.0.0:" + std::to_string(self->port_);
        // Written before the atomic ready_ is set, so the thread that waited for ready_ reads the
        // final value through listening().
        self->listening_ = web_srv_init(&server, url.c_str());
        self->ready_ = true;
        while(!self->stop_) nk_mgr_poll(server.mgr, 20);
        // The list reset frees only the nodes, so the route contexts have to be freed first, while
        // the list still leads to them.
        for(HttpHandlerInstance* i = server.handlers.head; i; i = i->next) {
            if(i->handler->type == HttpHandlerCustom && i->handler->custom.ctx_free)
                i->handler->custom.ctx_free(i->context);
        }
        http_handlers_list_reset(&server.handlers);
        nk_mgr_free(server.mgr);
        return 0;
    }
    uint16_t port_;
    VuxoThread* thread_;
    std::atomic<bool> ready_{false}, stop_{false};
    bool listening_ = false;
};

} // namespace web_srv_test
