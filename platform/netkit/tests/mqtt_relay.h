// A byte relay from lwIP's loopback to a TCP port of the host (a broker there), for tests and
// benchmarks of netkit's MQTT client: one connection after the other; a connection the host port
// refuses (the broker is down) is closed at once.
#pragma once

#include "mosquitto_peer.h"
#include "nk_loopback.h"

#include <lwip/sockets.h>

#include <test_support/worker.h>
#include <vuxo/core/kernel.h>

#include <atomic>
#include <memory>
#include <string>

extern "C" void sys_arch_netconn_sem_free(void);

namespace tazu_test {

inline uint16_t next_port() {
    static uint16_t port = 8600;
    return port++;
}

// A non-blocking listener on lwIP's 127.0.0.1:port.
inline int loopback_listener(uint16_t port) {
    const int l = lwip_socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in sa = nk_test_loopback(port);
    if(lwip_bind(l, reinterpret_cast<struct sockaddr*>(&sa), sizeof(sa)) != 0 || lwip_listen(l, 2) != 0) {
        lwip_close(l);
        return -1;
    }
    lwip_fcntl(l, F_SETFL, O_NONBLOCK);
    return l;
}

// lwIP's 127.0.0.1:port to the host's broker, one connection after the other; a connection the
// broker refuses (it is down) is closed at once.
class Relay {
public:
    explicit Relay(uint16_t broker_port) : broker_(broker_port), port_(next_port()) {
        listener_ = loopback_listener(port_);
        worker_ = std::make_unique<Worker>([this] { run(); }, "MqttRelay");
    }
    ~Relay() {
        stop_ = true;
        worker_.reset();
        lwip_close(listener_);
    }
    std::string url() const { return "mqtt://127.0.0.1:" + std::to_string(port_); }

private:
    void run() {
        sys_arch_netconn_sem_alloc();
        while(!stop_) {
            const int fd = lwip_accept(listener_, nullptr, nullptr);
            if(fd < 0) {
                vuxo_delay_ms(2);
                continue;
            }
            pump(fd);
            lwip_close(fd);
        }
        sys_arch_netconn_sem_free();
    }
    void pump(int fd) {
        const int host = host_connect(broker_);
        if(host < 0) return;
        lwip_fcntl(fd, F_SETFL, O_NONBLOCK);
        const int one = 1;
        lwip_setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        char buf[4096];
        while(!stop_) {
            bool idle = true;
            const ssize_t n = lwip_recv(fd, buf, sizeof(buf), 0);
            if(n == 0 || (n < 0 && errno != EWOULDBLOCK && errno != EAGAIN)) break;
            if(n > 0) {
                idle = false;
                if(host_send(host, buf, size_t(n)) < 0) break;
            }
            const long h = host_recv(host, buf, sizeof(buf));
            if(h == 0 || h == -2) break;
            if(h > 0) {
                idle = false;
                for(long done = 0; done < h;) {
                    const ssize_t s = lwip_send(fd, buf + done, size_t(h - done), 0);
                    if(s < 0 && errno != EWOULDBLOCK && errno != EAGAIN) goto out;
                    if(s > 0) done += s;
                    if(s <= 0) vuxo_delay_ms(1);
                }
            }
            if(idle) vuxo_delay_ms(1);
        }
    out:
        host_close(host);
    }
    uint16_t broker_;
    uint16_t port_;
    int listener_ = -1;
    std::atomic<bool> stop_{false};
    std::unique_ptr<Worker> worker_;
};

} // namespace tazu_test
