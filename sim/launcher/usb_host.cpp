// The computer on the far end of the device's USB cable. The device is a USB network adapter
// with its own DHCP server, so this side is the host a cable would give it:
// - user mode (default): a libslirp network stack as the computer, with slirp's own DHCP server
//   off. Slirp takes the first address the device's DHCP server hands out (the device's address
//   + 1, .21 for the default 10.0.4.20/24) as its own, and forwards 127.0.0.1:8080 to the
//   device's port 80 and 127.0.0.1:2323 to its port 23 (plus --usb-forward HOST:DEVICE pairs).
//   Slirp runs restricted: the device reaches nothing through it, so nothing leaves the machine.
// - tap:NAME: the frames go to a TAP device, for tests with real peers in a network namespace
//   (needs CAP_NET_ADMIN); the peers' DHCP client takes its lease from the device.
// - none: the cable leads nowhere (frames are dropped).
// Everything slirp does happens in this file's own thread; the launcher's thread only changes the
// plug state, under the mutex, and wakes it.
#include "usb_host.h"

#include <board/usb_wire.h>

#include <arpa/inet.h>
#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <mutex>
#include <poll.h>
#include <slirp/libslirp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <thread>
#include <time.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

using board_json::Object;

enum class Mode { User, Tap, None };

struct Forward {
    int host_port;
    int device_port;
};

struct UsbHost {
    Mode mode = Mode::User;
    std::string tap_name;
    std::string device_ip = "10.0.4.20";
    std::string netmask = "255.255.255.0";
    std::vector<Forward> forwards{{8080, 80}, {2323, 23}};
    int wire_device = -1, wire_host = -1;
    int wake[2] = {-1, -1};
    int tap_fd = -1;
    std::thread thread;
    std::mutex mutex; // the fields below
    bool plugged = true; // `make run` has the cable in from the start
    bool suspended = false;
    bool connected = false; // the device's soft-connect (its Hello)
    bool stopping = false;
    uint64_t to_device = 0, from_device = 0, dropped = 0;
    uint32_t sent_state = 0xFFFFFFFFu;
} host;

void say(const char* format, ...) __attribute__((format(printf, 1, 2)));
void say(const char* format, ...) {
    va_list args;
    va_start(args, format);
    fprintf(stderr, "launcher: usb: ");
    vfprintf(stderr, format, args);
    fprintf(stderr, "\n");
    va_end(args);
}

int high_fd(int fd) {
    const int moved = fcntl(fd, F_DUPFD_CLOEXEC, 100);
    close(fd);
    return moved;
}

int64_t now_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// ---- The cable ----

uint32_t state_bits() {
    uint32_t bits = 0;
    if(host.plugged && host.connected) bits |= BOARD_USB_STATE_MOUNTED;
    if(host.plugged && host.suspended) bits |= BOARD_USB_STATE_SUSPENDED;
    return bits;
}

bool mounted() {
    std::lock_guard<std::mutex> g(host.mutex);
    return (state_bits() & BOARD_USB_STATE_MOUNTED) && !host.suspended;
}

void send_state(bool force) {
    uint32_t bits;
    {
        std::lock_guard<std::mutex> g(host.mutex);
        bits = state_bits();
        if(!force && bits == host.sent_state) return;
        host.sent_state = bits;
    }
    BoardUsbHeader h{};
    h.type = BoardUsbState;
    h.value = bits;
    send(host.wire_host, &h, sizeof h, MSG_NOSIGNAL | MSG_DONTWAIT);
}

void frame_to_device(const void* data, size_t size) {
    if(size == 0 || size > BOARD_USB_MAX_FRAME || !mounted()) {
        std::lock_guard<std::mutex> g(host.mutex);
        host.dropped++;
        return;
    }
    uint8_t message[sizeof(BoardUsbHeader) + BOARD_USB_MAX_FRAME];
    BoardUsbHeader h{};
    h.type = BoardUsbFrame;
    h.value = static_cast<uint32_t>(size);
    memcpy(message, &h, sizeof h);
    memcpy(message + sizeof h, data, size);
    // A full cable drops the frame, as a busy bus would; the protocols above retry.
    const bool sent = send(host.wire_host, message, sizeof h + size, MSG_NOSIGNAL | MSG_DONTWAIT) > 0;
    std::lock_guard<std::mutex> g(host.mutex);
    (sent ? host.to_device : host.dropped)++;
}

// ---- Slirp ----

struct Timer {
    SlirpTimerId id;
    void* cb_opaque;
    int64_t expire_ms = -1;
};

Slirp* slirp = nullptr;
std::vector<Timer*> timers;
std::vector<pollfd> slirp_fds;

ssize_t slirp_send_packet(const void* buf, size_t len, void*) {
    frame_to_device(buf, len);
    return static_cast<ssize_t>(len);
}
void slirp_guest_error(const char* msg, void*) { say("slirp: %s", msg); }
int64_t slirp_clock_ns(void*) { return now_ns(); }
void* slirp_timer_new_opaque(SlirpTimerId id, void* cb_opaque, void*) {
    auto* t = new Timer{id, cb_opaque};
    timers.push_back(t);
    return t;
}
void slirp_timer_free(void* timer, void*) {
    auto* t = static_cast<Timer*>(timer);
    std::erase(timers, t);
    delete t;
}
void slirp_timer_mod(void* timer, int64_t expire_ms, void*) { static_cast<Timer*>(timer)->expire_ms = expire_ms; }
void slirp_register_fd(int, void*) {}
void slirp_unregister_fd(int, void*) {}
void slirp_notify(void*) {}

int slirp_add_poll(int fd, int events, void*) {
    short e = 0;
    if(events & SLIRP_POLL_IN) e |= POLLIN;
    if(events & SLIRP_POLL_OUT) e |= POLLOUT;
    if(events & SLIRP_POLL_PRI) e |= POLLPRI;
    slirp_fds.push_back({fd, e, 0});
    return static_cast<int>(slirp_fds.size() - 1);
}

int slirp_get_revents(int index, void*) {
    const short r = slirp_fds[static_cast<size_t>(index)].revents;
    int e = 0;
    if(r & POLLIN) e |= SLIRP_POLL_IN;
    if(r & POLLOUT) e |= SLIRP_POLL_OUT;
    if(r & POLLPRI) e |= SLIRP_POLL_PRI;
    if(r & POLLERR) e |= SLIRP_POLL_ERR;
    if(r & POLLHUP) e |= SLIRP_POLL_HUP;
    return e;
}

const SlirpCb slirp_callbacks = [] {
    SlirpCb cb{};
    cb.send_packet = slirp_send_packet;
    cb.guest_error = slirp_guest_error;
    cb.clock_get_ns = slirp_clock_ns;
    cb.timer_free = slirp_timer_free;
    cb.timer_mod = slirp_timer_mod;
    cb.register_poll_fd = slirp_register_fd;
    cb.unregister_poll_fd = slirp_unregister_fd;
    cb.notify = slirp_notify;
    cb.timer_new_opaque = slirp_timer_new_opaque;
    return cb;
}();

bool slirp_start() {
    in_addr device{}, mask{};
    if(inet_pton(AF_INET, host.device_ip.c_str(), &device) != 1 || inet_pton(AF_INET, host.netmask.c_str(), &mask) != 1) {
        say("bad device address %s/%s", host.device_ip.c_str(), host.netmask.c_str());
        return false;
    }
    // The computer takes the first address of the device's lease table: the device's + 1.
    in_addr self{};
    self.s_addr = htonl(ntohl(device.s_addr) + 1);
    in_addr network{};
    network.s_addr = device.s_addr & mask.s_addr;
    SlirpConfig cfg{};
    cfg.version = 4;
    cfg.restricted = 1; // no way out: the device only answers what is forwarded to it
    cfg.in_enabled = true;
    cfg.vnetwork = network;
    cfg.vnetmask = mask;
    cfg.vhost = self;
    cfg.vdhcp_start = device; // unused: slirp's DHCP server is off
    cfg.vnameserver = self;
    cfg.if_mtu = 1500;
    cfg.if_mru = 1500;
    cfg.disable_host_loopback = true;
    cfg.disable_dhcp = true;
    slirp = slirp_new(&cfg, &slirp_callbacks, nullptr);
    if(!slirp) {
        say("libslirp did not start");
        return false;
    }
    in_addr loopback{};
    loopback.s_addr = htonl(INADDR_LOOPBACK);
    for(const Forward& f : host.forwards) {
        if(slirp_add_hostfwd(slirp, 0, loopback, f.host_port, device, f.device_port) < 0) {
            say("cannot forward 127.0.0.1:%d to the device's port %d: %s", f.host_port, f.device_port, strerror(errno));
        }
    }
    char self_text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &self, self_text, sizeof self_text);
    say("computer on the cable at %s, device %s", self_text, host.device_ip.c_str());
    return true;
}

// ---- TAP ----

bool tap_open() {
    host.tap_fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
    if(host.tap_fd < 0) {
        say("cannot open /dev/net/tun: %s", strerror(errno));
        return false;
    }
    ifreq ifr{};
    ifr.ifr_flags = IFF_TAP | IFF_NO_PI;
    snprintf(ifr.ifr_name, IFNAMSIZ, "%s", host.tap_name.c_str());
    if(ioctl(host.tap_fd, TUNSETIFF, &ifr) != 0) {
        say("cannot attach to the TAP device %s: %s", host.tap_name.c_str(), strerror(errno));
        close(host.tap_fd);
        host.tap_fd = -1;
        return false;
    }
    say("the cable leads to the TAP device %s", ifr.ifr_name);
    return true;
}

// ---- The thread ----

void from_wire() {
    uint8_t buffer[sizeof(BoardUsbHeader) + BOARD_USB_MAX_FRAME + 64];
    for(;;) {
        const ssize_t n = recv(host.wire_host, buffer, sizeof buffer, MSG_DONTWAIT | MSG_TRUNC);
        if(n < static_cast<ssize_t>(sizeof(BoardUsbHeader))) return;
        BoardUsbHeader h;
        memcpy(&h, buffer, sizeof h);
        const size_t size = static_cast<size_t>(n) - sizeof h;
        if(h.type == BoardUsbHello) {
            {
                std::lock_guard<std::mutex> g(host.mutex);
                host.connected = h.value & BOARD_USB_HELLO_CONNECTED;
            }
            send_state(true); // a new firmware process, or the device (dis)connected itself
        } else if(h.type == BoardUsbFrame && size > 0 && size <= BOARD_USB_MAX_FRAME) {
            {
                std::lock_guard<std::mutex> g(host.mutex);
                host.from_device++;
            }
            if(!mounted()) continue;
            if(slirp) slirp_input(slirp, buffer + sizeof h, static_cast<int>(size));
            else if(host.tap_fd >= 0 && write(host.tap_fd, buffer + sizeof h, size) < 0) {
            }
        }
    }
}

void from_tap() {
    uint8_t frame[65536];
    for(;;) {
        const ssize_t n = read(host.tap_fd, frame, sizeof frame);
        if(n <= 0) return;
        frame_to_device(frame, static_cast<size_t>(n));
    }
}

void thread_main() {
    if(host.mode == Mode::User && !slirp_start()) host.mode = Mode::None;
    if(host.mode == Mode::Tap && !tap_open()) host.mode = Mode::None;
    for(;;) {
        {
            std::lock_guard<std::mutex> g(host.mutex);
            if(host.stopping) break;
        }
        send_state(false);
        slirp_fds.clear();
        slirp_fds.push_back({host.wake[0], POLLIN, 0});
        slirp_fds.push_back({host.wire_host, POLLIN, 0});
        if(host.tap_fd >= 0) slirp_fds.push_back({host.tap_fd, POLLIN, 0});
        uint32_t timeout = 1000;
        if(slirp) slirp_pollfds_fill(slirp, &timeout, slirp_add_poll, nullptr);
        const int64_t now_ms = now_ns() / 1000000;
        for(const Timer* t : timers) {
            if(t->expire_ms < 0) continue;
            const int64_t left = t->expire_ms - now_ms;
            timeout = static_cast<uint32_t>(std::min<int64_t>(timeout, std::max<int64_t>(left, 0)));
        }
        const int n = poll(slirp_fds.data(), slirp_fds.size(), static_cast<int>(timeout));
        if(slirp_fds[0].revents & POLLIN) {
            char scrap[64];
            while(read(host.wake[0], scrap, sizeof scrap) > 0) {
            }
        }
        if(slirp_fds[1].revents & (POLLIN | POLLHUP | POLLERR)) from_wire();
        if(host.tap_fd >= 0 && (slirp_fds[2].revents & POLLIN)) from_tap();
        if(slirp) {
            slirp_pollfds_poll(slirp, n < 0, slirp_get_revents, nullptr);
            const int64_t at = now_ns() / 1000000;
            for(size_t i = 0; i < timers.size(); i++) {
                Timer* t = timers[i];
                if(t->expire_ms >= 0 && t->expire_ms <= at) {
                    t->expire_ms = -1;
                    slirp_handle_timer(slirp, t->id, t->cb_opaque);
                }
            }
        }
    }
    if(slirp) slirp_cleanup(slirp);
    slirp = nullptr;
    if(host.tap_fd >= 0) close(host.tap_fd);
}

void wake() {
    if(host.wake[1] >= 0 && write(host.wake[1], "w", 1) < 0) {
    }
}

} // namespace

bool usb_host_option(const std::string& name, const std::string& value) {
    if(name == "--usb") {
        if(value == "user") host.mode = Mode::User;
        else if(value == "none") host.mode = Mode::None;
        else if(value.rfind("tap:", 0) == 0 && value.size() > 4 && value.size() - 4 < IFNAMSIZ) {
            host.mode = Mode::Tap;
            host.tap_name = value.substr(4);
        } else if(value.rfind("user:", 0) == 0) {
            host.mode = Mode::User; // user:DEVICE_IP[/NETMASK], when the device's settings move it
            std::string rest = value.substr(5);
            const size_t slash = rest.find('/');
            host.device_ip = rest.substr(0, slash);
            if(slash != std::string::npos) host.netmask = rest.substr(slash + 1);
            in_addr probe{};
            if(inet_pton(AF_INET, host.device_ip.c_str(), &probe) != 1 || inet_pton(AF_INET, host.netmask.c_str(), &probe) != 1) return false;
        } else return false;
        return true;
    }
    if(name == "--usb-forward") {
        int h = 0, d = 0;
        char extra = 0;
        if(sscanf(value.c_str(), "%d:%d%c", &h, &d, &extra) != 2 || h <= 0 || h > 65535 || d <= 0 || d > 65535) return false;
        host.forwards.push_back({h, d});
        return true;
    }
    if(name == "--usb-unplugged") {
        host.plugged = false;
        return true;
    }
    return false;
}

void usb_host_setup() {
    int pair[2];
    if(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, pair) != 0 || pipe(host.wake) != 0) {
        say("cannot make the USB cable: %s", strerror(errno));
        return;
    }
    host.wire_device = high_fd(pair[0]);
    host.wire_host = high_fd(pair[1]);
    // Room for a burst of full frames in each direction.
    const int room = 1 << 20;
    setsockopt(host.wire_host, SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
    setsockopt(host.wire_device, SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
    fcntl(host.wake[0], F_SETFL, O_NONBLOCK);
    fcntl(host.wake[0], F_SETFD, FD_CLOEXEC);
    fcntl(host.wake[1], F_SETFD, FD_CLOEXEC);
    host.thread = std::thread(thread_main);
}

void usb_host_wire_into_firmware(int fd) {
    if(host.wire_device < 0) return;
    dup2(host.wire_device, fd);
    setenv("TAZU_WIRE_USB", std::to_string(fd).c_str(), 1);
}

std::string usb_host_command(const Object& request) {
    Object reply;
    {
        std::lock_guard<std::mutex> g(host.mutex);
        if(request.has("plug")) host.plugged = request.boolean("plug");
        if(request.has("suspend")) host.suspended = request.boolean("suspend");
        const uint32_t bits = state_bits();
        reply.set("ok", host.wire_host >= 0)
            .set("mode", host.mode == Mode::User ? "user" : host.mode == Mode::Tap ? "tap" : "none")
            .set("plugged", host.plugged)
            .set("suspended", host.plugged && host.suspended)
            .set("connected", host.connected)
            .set("mounted", (bits & BOARD_USB_STATE_MOUNTED) != 0)
            .set("device_ip", host.device_ip)
            .set("frames_to_device", static_cast<unsigned long long>(host.to_device))
            .set("frames_from_device", static_cast<unsigned long long>(host.from_device))
            .set("frames_dropped", static_cast<unsigned long long>(host.dropped));
    }
    wake();
    return reply.dump();
}

void usb_host_stop() {
    if(!host.thread.joinable()) return;
    {
        std::lock_guard<std::mutex> g(host.mutex);
        host.stopping = true;
    }
    wake();
    host.thread.join();
}
