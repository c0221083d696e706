// The computer on the far end of the device's USB cable. The device is a USB network adapter
// with its own DHCP server, so this side is the host a cable would give it. When the cable is in
// and the device is on the bus, it resets the bus and enumerates the device as a computer does
// (device descriptor, address, configuration, strings, qualifier and other-speed configuration,
// BOS with its WebUSB and Microsoft OS 2.0 requests, configuration, NTB parameters, the data
// interface's alternate setting 1), checking every answer; frames flow only after that. A device
// whose answers are missing or malformed is logged and left unmounted.
// - user mode (default): a libslirp network stack as the computer, with slirp's own DHCP server
//   off. Slirp takes the first address the device's DHCP server hands out (the device's address
//   + 1, .21 for the default 10.0.4.20/24) as its own, and forwards 127.0.0.1:8080 to the
//   device's port 80 and 127.0.0.1:2323 to its port 23 (--http-port and --shell-port move them,
//   0 drops them; plus --usb-forward HOST:DEVICE pairs). A port it cannot listen on stops the
//   launcher: a second device on the machine must be given ports of its own.
//   Slirp runs restricted: the device reaches nothing through it, so nothing leaves the machine.
// - tap:NAME: the frames go to a TAP device, for tests with real peers in a network namespace
//   (needs CAP_NET_ADMIN); the peers' DHCP client takes its lease from the device.
// - none: the cable leads nowhere (frames are dropped).
// Everything slirp does happens in this file's own thread; the launcher's thread only changes the
// plug state, under the mutex, and wakes it.
#include "usb_host.h"

#include <sim_wire/usb_wire.h>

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

using sim_json::Object;

enum class Mode { User, Tap, None };

struct Forward {
    int host_port; // 0: not forwarded
    int device_port;
    const char* option; // the option that names it
};

struct UsbHost {
    Mode mode = Mode::User;
    std::string tap_name;
    std::string device_ip = "10.0.4.20";
    std::string netmask = "255.255.255.0";
    // The option names double as keys: usb_host_option() finds the entry to change by comparing
    // them with the option it was given.
    std::vector<Forward> forwards{{8080, 80, "--http-port"}, {2323, 23, "--shell-port"}};
    // The two ends of the socket pair that stands for the cable: the firmware gets a duplicate of
    // the first, the host thread works on the second.
    int wire_device = -1, wire_host = -1;
    // A pipe that ends the host thread's poll() early; wake() writes to it after a change made by
    // another thread.
    int wake[2] = {-1, -1};
    int tap_fd = -1;
    std::thread thread;
    std::mutex mutex;    // the fields below
    bool plugged = true; // `make run` has the cable in from the start
    bool suspended = false;
    bool connected = false; // the device's soft-connect (its Hello)
    bool stopping = false;
    uint64_t to_device = 0, from_device = 0, dropped = 0;
    // Starts unlike the 0 that state_bits() gives before a Hello, so the first drive_bus() sends
    // the state even though nothing has happened yet.
    uint32_t sent_state = 0xFFFFFFFFu;
    // The host thread's view of the bus; `bus_up` false makes it reset and enumerate again.
    bool bus_up = false;
    bool configured = false; // enumeration succeeded: frames flow
    uint32_t tag = 0;
    // Runs from 1 to 127 and then starts again at 1; address 0 belongs to a device that has just
    // been reset.
    uint8_t next_address = 1;
    // What the last enumeration read.
    bool enumerated = false;
    unsigned enumerations = 0; // successful ones since the launcher started
    // Why the last enumeration failed, empty after a success. The fields below keep the values of
    // the last successful one.
    std::string error;
    unsigned vid = 0, pid = 0, max_segment = 0, bulk_packet = 0;
    std::string manufacturer, product, serial, mac, landing_page, ms_compatible_id;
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

// Moves a descriptor to the lowest free number from 100 up, which leaves the low numbers to
// callers that need a fixed one. The old number is closed in either case, so a failure returns -1
// and the descriptor is gone. The duplicate is closed on exec.
int high_fd(int fd) {
    const int moved = fcntl(fd, F_DUPFD_CLOEXEC, 100);
    close(fd);
    return moved;
}

// Monotonic, so a change of the wall clock cannot stretch or cut a transfer's deadline or a slirp
// timer.
int64_t now_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// ---- The cable ----

uint32_t state_bits() {
    // The caller holds the mutex. Without the cable both bits stay clear, whatever the device or
    // the suspend flag says.
    uint32_t bits = 0;
    if(host.plugged && host.connected) bits |= BOARD_USB_STATE_ATTACHED;
    if(host.plugged && host.suspended) bits |= BOARD_USB_STATE_SUSPENDED;
    return bits;
}

// The caller holds the mutex. Frames pass only while this holds: enumeration succeeded, the device
// is attached and the bus is not suspended.
bool mounted_locked() {
    return host.configured && (state_bits() & BOARD_USB_STATE_ATTACHED) && !host.suspended;
}

bool mounted() {
    std::lock_guard<std::mutex> g(host.mutex);
    return mounted_locked();
}

// Does not wait when the cable is full, so the host thread is not held up by a firmware that has
// stopped reading.
void send_state_bits(uint32_t bits) {
    BoardUsbHeader h{};
    h.type = BoardUsbState;
    h.value = bits;
    send(host.wire_host, &h, sizeof h, MSG_NOSIGNAL | MSG_DONTWAIT);
}

void frame_to_device(const void* data, size_t size) {
    unsigned max_segment;
    {
        // Copied in a scope of its own because mounted() takes the same mutex, which is not
        // recursive.
        std::lock_guard<std::mutex> g(host.mutex);
        max_segment = host.max_segment;
    }
    // Before the first successful enumeration max_segment is 0, so a frame of whatever size is
    // dropped and counted here.
    if(size == 0 || size > BOARD_USB_MAX_FRAME || size > max_segment || !mounted()) {
        std::lock_guard<std::mutex> g(host.mutex);
        host.dropped++;
        return;
    }
    // Header and frame go out in one send(), since the socket keeps message boundaries and the
    // reader expects one frame per message.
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
    // A timer slirp asked for. The time is absolute, in milliseconds of the clock slirp_clock_ns()
    // gives; -1 means it is not running.
    SlirpTimerId id;
    void* cb_opaque;
    int64_t expire_ms = -1;
};

Slirp* slirp = nullptr;
std::vector<Timer*> timers;
// The poll set, rebuilt on each pass of the thread. Slirp holds indexes into it between
// slirp_add_poll() and slirp_get_revents(), so entries must not move in that time.
std::vector<pollfd> slirp_fds;

// Reports the full length even when the frame was dropped, so slirp sees a loss on the wire and
// not a send error.
ssize_t slirp_send_packet(const void* buf, size_t len, void*) {
    frame_to_device(buf, len);
    return static_cast<ssize_t>(len);
}
void slirp_guest_error(const char* msg, void*) {
    say("slirp: %s", msg);
}
int64_t slirp_clock_ns(void*) {
    return now_ns();
}
// The pointer is slirp's handle for the timer. The list beside it lets thread_main() find the next
// expiry and the timers that are due.
void* slirp_timer_new_opaque(SlirpTimerId id, void* cb_opaque, void*) {
    auto* t = new Timer{id, cb_opaque};
    timers.push_back(t);
    return t;
}
// Takes the timer off the list before deleting it; thread_main() would otherwise read freed memory
// on its next pass.
void slirp_timer_free(void* timer, void*) {
    auto* t = static_cast<Timer*>(timer);
    std::erase(timers, t);
    delete t;
}
void slirp_timer_mod(void* timer, int64_t expire_ms, void*) {
    static_cast<Timer*>(timer)->expire_ms = expire_ms;
}
// Slirp's descriptors are collected anew before each poll(), so there is nothing to keep when it
// registers or drops one.
void slirp_register_fd(int, void*) {}
void slirp_unregister_fd(int, void*) {}
void slirp_notify(void*) {}

int slirp_add_poll(int fd, int events, void*) {
    short e = 0;
    if(events & SLIRP_POLL_IN) e |= POLLIN;
    if(events & SLIRP_POLL_OUT) e |= POLLOUT;
    if(events & SLIRP_POLL_PRI) e |= POLLPRI;
    slirp_fds.push_back({fd, e, 0});
    // This index comes back to slirp_get_revents() after the poll.
    return static_cast<int>(slirp_fds.size() - 1);
}

// Errors and hang-ups are passed on although slirp_add_poll() did not ask for them, because poll()
// reports them regardless.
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

// Static, because slirp keeps the pointer for as long as it runs. Callbacks not set here stay
// null.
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

// False only when a forwarded port cannot be had; without slirp the cable leads nowhere.
bool slirp_start() {
    in_addr device{}, mask{};
    if(inet_pton(AF_INET, host.device_ip.c_str(), &device) != 1 ||
       inet_pton(AF_INET, host.netmask.c_str(), &mask) != 1) {
        say("bad device address %s/%s", host.device_ip.c_str(), host.netmask.c_str());
        // A bad address does not stop the launcher: the cable leads nowhere and the start counts
        // as done.
        host.mode = Mode::None;
        return true;
    }
    // The computer takes the first address of the device's lease table: the device's + 1.
    in_addr self{};
    self.s_addr = htonl(ntohl(device.s_addr) + 1);
    in_addr network{};
    network.s_addr = device.s_addr & mask.s_addr;
    SlirpConfig cfg{};
    // Slirp reads only the fields that belong to the version given. disable_dhcp and the
    // timer_new_opaque callback came with version 4, so a lower number would leave slirp's DHCP
    // server on.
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
    // Keeps the device from reaching services on this machine's loopback through slirp's own
    // address.
    cfg.disable_host_loopback = true;
    cfg.disable_dhcp = true;
    slirp = slirp_new(&cfg, &slirp_callbacks, nullptr);
    if(!slirp) {
        say("libslirp did not start");
        host.mode = Mode::None;
        return true;
    }
    in_addr loopback{};
    loopback.s_addr = htonl(INADDR_LOOPBACK);
    for(const Forward& f : host.forwards) {
        if(f.host_port == 0) continue;
        // The 0 selects TCP. Binding to the loopback address keeps the device's ports off the
        // machine's other interfaces.
        if(slirp_add_hostfwd(slirp, 0, loopback, f.host_port, device, f.device_port) < 0) {
            say("cannot listen on 127.0.0.1:%d (%s, the device's port %d): %s", f.host_port, f.option, f.device_port,
                strerror(errno));
            // Comes after the message, since the cleanup could change errno. The ports forwarded
            // so far are released with it.
            slirp_cleanup(slirp);
            slirp = nullptr;
            return false;
        }
    }
    char self_text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &self, self_text, sizeof self_text);
    say("computer on the cable at %s, device %s", self_text, host.device_ip.c_str());
    return true;
}

// ---- TAP ----

bool tap_open() {
    // Non-blocking, because from_tap() reads until nothing is left.
    host.tap_fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
    if(host.tap_fd < 0) {
        say("cannot open /dev/net/tun: %s", strerror(errno));
        return false;
    }
    ifreq ifr{};
    // IFF_NO_PI leaves out the packet information header, so a read or write holds just the
    // Ethernet frame.
    ifr.ifr_flags = IFF_TAP | IFF_NO_PI;
    snprintf(ifr.ifr_name, IFNAMSIZ, "%s", host.tap_name.c_str());
    if(ioctl(host.tap_fd, TUNSETIFF, &ifr) != 0) {
        say("cannot attach to the TAP device %s: %s", host.tap_name.c_str(), strerror(errno));
        close(host.tap_fd);
        // The closed number must not stay here: the thread takes a non-negative value for an open
        // TAP device.
        host.tap_fd = -1;
        return false;
    }
    // The name is printed from ifr, where the kernel has put the one it actually used.
    say("the cable leads to the TAP device %s", ifr.ifr_name);
    return true;
}

// ---- The thread ----

void from_wire() {
    // MSG_TRUNC makes recv() return a message's real length even when it was cut to fit, so the
    // size check below recognises an oversized frame before its bytes are used.
    uint8_t buffer[sizeof(BoardUsbHeader) + BOARD_USB_MAX_FRAME + 64];
    for(;;) {
        const ssize_t n = recv(host.wire_host, buffer, sizeof buffer, MSG_DONTWAIT | MSG_TRUNC);
        // An empty socket gives -1 and ends the loop; the next poll() picks up whatever comes
        // later.
        if(n < static_cast<ssize_t>(sizeof(BoardUsbHeader))) return;
        BoardUsbHeader h;
        memcpy(&h, buffer, sizeof h);
        const size_t size = static_cast<size_t>(n) - sizeof h;
        if(h.type == BoardUsbHello) {
            // A new firmware process, or the device (dis)connected itself: enumerate afresh.
            std::lock_guard<std::mutex> g(host.mutex);
            host.connected = h.value & BOARD_USB_HELLO_CONNECTED;
            // With bus_up false, the next drive_bus() treats an attached device as new.
            host.bus_up = false;
            host.configured = false;
        } else if(h.type == BoardUsbFrame && size > 0 && size <= BOARD_USB_MAX_FRAME) {
            {
                std::lock_guard<std::mutex> g(host.mutex);
                // Counted on arrival, so frames thrown away because the device is not mounted are
                // included.
                host.from_device++;
            }
            if(!mounted()) continue;
            if(slirp)
                slirp_input(slirp, buffer + sizeof h, static_cast<int>(size));
            else if(host.tap_fd >= 0 && write(host.tap_fd, buffer + sizeof h, size) < 0) {}
        }
    }
}

// Drains the TAP device until a read finds nothing. Frames the device cannot take are read too and
// counted as dropped in frame_to_device().
void from_tap() {
    uint8_t frame[65536];
    for(;;) {
        const ssize_t n = read(host.tap_fd, frame, sizeof frame);
        if(n <= 0) return;
        frame_to_device(frame, static_cast<size_t>(n));
    }
}

// ---- Enumeration ----

enum class Transfer { Ack, Stall, Error, Timeout, Gone };

// The fields of a setup packet in host byte order; control() lays them out as the eight
// little-endian bytes of the wire.
struct Setup {
    uint8_t request_type, request;
    uint16_t value, index, length;
};

// Reasons the host stops and says why; a missing answer may be retried, a bad one is not.
struct Failure {
    std::string text;
    // Set after a timeout only. enumerate() then resets the bus and begins again.
    bool retry = false;
};

// The limit for one transfer. A device silent from its first request costs three tries of 2000 ms,
// so 6 seconds.
constexpr int kTransferTimeoutMs = 2000;

uint16_t le16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}

// One control transfer, waiting for its answer. Frames that arrive meanwhile are dropped (the
// device is not configured); a Hello or an unplug ends the wait.
Transfer control(uint8_t address, const Setup& s, const std::vector<uint8_t>& out, std::vector<uint8_t>* in) {
    BoardUsbSetupMessage m{};
    m.header.type = BoardUsbSetup;
    // A fresh number for each transfer. The reply must carry it back, which keeps an answer that
    // missed its deadline from being taken for the next one.
    m.header.value = ++host.tag;
    m.address = address;
    const uint8_t setup[8] = {s.request_type,
                              s.request,
                              static_cast<uint8_t>(s.value),
                              static_cast<uint8_t>(s.value >> 8),
                              static_cast<uint8_t>(s.index),
                              static_cast<uint8_t>(s.index >> 8),
                              static_cast<uint8_t>(s.length),
                              static_cast<uint8_t>(s.length >> 8)};
    memcpy(m.setup, setup, sizeof setup);
    const uint8_t* head = reinterpret_cast<const uint8_t*>(&m);
    std::vector<uint8_t> message(head, head + sizeof m);
    message.insert(message.end(), out.begin(), out.end());
    // Waits for room on the cable, unlike frames and state messages, because a request that was
    // dropped would look like a silent device.
    if(send(host.wire_host, message.data(), message.size(), MSG_NOSIGNAL) < 0) return Transfer::Gone;
    const int64_t deadline = now_ns() / 1000000 + kTransferTimeoutMs;
    uint8_t buffer[sizeof(BoardUsbHeader) + BOARD_USB_MAX_FRAME + BOARD_USB_CONTROL_MAX];
    for(;;) {
        {
            std::lock_guard<std::mutex> g(host.mutex);
            // An unplug or a stop is set by another thread, and the wake pipe is not in the poll()
            // below, so the flags are read again on each round.
            if(!host.plugged || host.stopping) return Transfer::Gone;
        }
        const int64_t left = deadline - now_ns() / 1000000;
        if(left <= 0) return Transfer::Timeout;
        pollfd p{host.wire_host, POLLIN, 0};
        // Capped at 100 ms so that an unplug or a stop is noticed well before the 2-second
        // deadline.
        if(poll(&p, 1, static_cast<int>(std::min<int64_t>(left, 100))) <= 0) continue;
        const ssize_t n = recv(host.wire_host, buffer, sizeof buffer, MSG_DONTWAIT | MSG_TRUNC);
        if(n < static_cast<ssize_t>(sizeof(BoardUsbHeader))) continue;
        BoardUsbHeader h;
        memcpy(&h, buffer, sizeof h);
        if(h.type == BoardUsbHello) {
            std::lock_guard<std::mutex> g(host.mutex);
            host.connected = h.value & BOARD_USB_HELLO_CONNECTED;
            // The loop over the wire does not run during enumeration, so the Hello is handled
            // here. enumerate() sees bus_up false and leaves the new start to drive_bus().
            host.bus_up = false;
            return Transfer::Gone;
        }
        if(h.type != BoardUsbReply || h.value != host.tag) continue; // a late answer to an earlier try
        // A reply must hold at least its fixed part, and one longer than the buffer was cut short;
        // neither can be read further.
        if(static_cast<size_t>(n) < sizeof(BoardUsbReplyMessage) || static_cast<size_t>(n) > sizeof buffer) {
            return Transfer::Error;
        }
        BoardUsbReplyMessage r;
        memcpy(&r, buffer, sizeof r);
        const size_t data = static_cast<size_t>(n) - sizeof r;
        if(r.status == BoardUsbReplyStall) return Transfer::Stall;
        // A device may answer with less than was asked for but not with more.
        if(r.status != BoardUsbReplyAck || data > s.length) return Transfer::Error;
        // Replaces the old contents, so callers can use one vector for a series of reads. An empty
        // answer also counts as Ack, and callers therefore check the size before they index.
        if(in) in->assign(buffer + sizeof r, buffer + n);
        return Transfer::Ack;
    }
}

const char* transfer_text(Transfer t) {
    switch(t) {
    case Transfer::Ack: return "ok";
    // These words end up after the name of the request in the reported error, as in
    // "SET_CONFIGURATION stalled", which the tests look for.
    case Transfer::Stall: return "stalled";
    case Transfer::Error: return "failed on the wire";
    case Transfer::Timeout: return "got no answer";
    case Transfer::Gone: return "ended: the device left the bus";
    }
    return "?";
}

std::string format(const char* f, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* f, ...) {
    // Longer text is cut at 255 characters, so strings supplied by the device are better joined
    // outside this function.
    char text[256];
    va_list args;
    va_start(args, f);
    vsnprintf(text, sizeof text, f, args);
    va_end(args);
    return text;
}

// An IN request that must be answered with data; `what` names it in the error.
bool get(uint8_t address, const Setup& s, std::vector<uint8_t>* in, const char* what, Failure* fail) {
    const Transfer t = control(address, s, {}, in);
    if(t == Transfer::Ack) return true;
    fail->text = format("%s %s", what, transfer_text(t));
    // Only silence is worth another try; a stall or a malformed reply would most likely come
    // again.
    fail->retry = t == Transfer::Timeout;
    return false;
}

// For requests without a data stage: the acknowledgement is the whole answer, and nothing is
// stored.
bool request(uint8_t address, const Setup& s, const char* what, Failure* fail) {
    const Transfer t = control(address, s, {}, nullptr);
    if(t == Transfer::Ack) return true;
    fail->text = format("%s %s", what, transfer_text(t));
    fail->retry = t == Transfer::Timeout;
    return false;
}

// Returns false so that a check can fail with one `return bad(...)`. The failure is final, with no
// retry.
bool bad(Failure* fail, std::string text) {
    fail->text = std::move(text);
    fail->retry = false;
    return false;
}

Setup get_descriptor(uint8_t type, uint8_t index, uint16_t length, uint16_t language = 0) {
    // The type goes into the high byte of the value: a configuration, type 2 with index 0, is
    // 0x0200. The language matters for strings only and is 0 otherwise.
    return {0x80, 6, static_cast<uint16_t>(type << 8 | index), language, length};
}

// What the host takes from the NCM function's configuration descriptor.
struct Function {
    uint8_t value = 0, control_interface = 0, data_interface = 0, mac_string = 0;
    unsigned max_segment = 0, bulk_packet = 0;
};

// Walks a whole configuration (or other-speed) descriptor and checks the NCM function in it:
// interface association, control interface with its CDC header, union, Ethernet and NCM
// descriptors and interrupt endpoint, data interface with no endpoints at alternate 0 and a bulk
// pair at alternate 1.
bool check_configuration(const std::vector<uint8_t>& d, uint8_t type, bool high_speed, Function* f, Failure* fail) {
    if(d.size() < 9 || d[0] != 9 || d[1] != type) return bad(fail, "configuration descriptor: bad header");
    // The total in the header has to match what was received, so the walk below can rely on
    // d.size() as the end.
    if(le16(&d[2]) != d.size())
        return bad(fail, format("configuration descriptor: %zu bytes for a wTotalLength of %u", d.size(), le16(&d[2])));
    f->value = d[5];
    bool iad = false, header = false, union_ = false, ethernet = false, ncm = false, notify = false;
    bool data_alt0 = false, data_alt1 = false;
    int bulk_in = 0, bulk_out = 0;
    // The interface the walk is in. Endpoint and class descriptors carry no interface number and
    // belong to the interface descriptor before them.
    int interface = -1, alternate = -1, klass = -1, protocol = -1, endpoints_left = 0;
    for(size_t at = 9; at < d.size();) {
        // A length below 2 has no room for the type byte, and a length of 0 would keep the loop on
        // the same spot forever.
        const size_t len = d[at];
        if(len < 2 || at + len > d.size())
            return bad(fail, format("configuration descriptor: descriptor at byte %zu overruns it", at));
        const uint8_t* p = &d[at];
        const uint8_t kind = p[1];
        if(kind == 11 && len >= 8 && p[4] == 0x02 && p[5] == 0x0D) {
            iad = true;
        } else if(kind == 4) {
            if(len < 9) return bad(fail, "configuration descriptor: short interface descriptor");
            // A new interface may start only when the one before it has shown the endpoints it
            // announced; the last interface is checked after the loop.
            if(endpoints_left) return bad(fail, format("interface %d: endpoints missing", interface));
            interface = p[2], alternate = p[3], endpoints_left = p[4], klass = p[5], protocol = p[7];
            if(klass == 0x02 && p[6] == 0x0D && alternate == 0) f->control_interface = p[2];
            // Alternate 0 must have no endpoints and alternate 1 exactly two, so no data can move
            // until SET_INTERFACE picks alternate 1.
            if(klass == 0x0A && protocol == 0x01 && alternate == 0) data_alt0 = endpoints_left == 0;
            if(klass == 0x0A && protocol == 0x01 && alternate == 1) data_alt1 = endpoints_left == 2;
        } else if(kind == 0x24 && klass == 0x02 && len >= 3) {
            if(p[2] == 0x00 && len >= 5) header = true;
            if(p[2] == 0x06 && len >= 5) {
                // The union has to name the control interface as its first member. That number was
                // taken from the interface descriptor, which must therefore come earlier.
                union_ = p[3] == f->control_interface;
                f->data_interface = p[4];
            }
            if(p[2] == 0x0F && len >= 13) {
                ethernet = true;
                f->mac_string = p[3];
                // Little-endian at offset 8: the bytes 0xEA, 0x05 give 1514, a full Ethernet frame
                // without its checksum.
                f->max_segment = le16(p + 8);
            }
            if(p[2] == 0x1A && len >= 6) ncm = true;
        } else if(kind == 5) {
            if(len < 7) return bad(fail, "configuration descriptor: short endpoint descriptor");
            // Counts down once per endpoint. Alternate 1 announcing 1 but followed by 2 goes from
            // 1 to 0 and then fails on the second.
            if(endpoints_left-- <= 0)
                return bad(fail, format("interface %d: more endpoints than it announces", interface));
            const uint8_t address = p[2], attributes = p[3] & 3;
            // The low 11 bits hold the packet size; the bits above them have another meaning at
            // high speed.
            const unsigned packet = le16(p + 4) & 0x7FF;
            if(klass == 0x02 && attributes == 3 && (address & 0x80)) notify = true;
            if(klass == 0x0A && alternate == 1 && attributes == 2) {
                // Bulk packets are exactly 512 bytes at high speed, while full speed allows 8, 16,
                // 32 or 64. The same function therefore needs to be told which speed the
                // descriptor is for.
                const bool ok =
                    high_speed ? packet == 512 : (packet == 8 || packet == 16 || packet == 32 || packet == 64);
                if(!ok)
                    return bad(fail,
                               format("bulk endpoint %02x: %u-byte packets at %s speed", address, packet,
                                      high_speed ? "high" : "full"));
                ((address & 0x80) ? bulk_in : bulk_out)++;
                f->bulk_packet = packet;
            }
        }
        at += len;
    }
    if(endpoints_left) return bad(fail, format("interface %d: endpoints missing", interface));
    // The checks from here on concern parts that may be missing altogether, which only the end of
    // the walk can show.
    if(!iad) return bad(fail, "no NCM interface association");
    if(!header || !union_ || !ethernet || !ncm) return bad(fail, "NCM control interface without its CDC descriptors");
    if(!notify) return bad(fail, "NCM control interface without its interrupt endpoint");
    if(!data_alt0 || !data_alt1 || bulk_in != 1 || bulk_out != 1) return bad(fail, "NCM data interface malformed");
    if(f->mac_string == 0) return bad(fail, "NCM function without a MAC address string");
    // A segment size of 0 would make frame_to_device() drop everything.
    if(f->max_segment < 64) return bad(fail, format("wMaxSegmentSize %u too small", f->max_segment));
    return true;
}

// A string descriptor as UTF-8.
bool read_string(uint8_t address, uint8_t index, uint16_t language, std::string* text, Failure* fail) {
    text->clear();
    // Index 0 means the device has no such string. That is allowed and leaves the text empty.
    if(index == 0) return true;
    std::vector<uint8_t> d;
    const std::string what = format("string %u", index);
    // 255 is the largest length the descriptor's one-byte length field can express, so a single
    // read is enough.
    if(!get(address, get_descriptor(3, index, 255, language), &d, what.c_str(), fail)) return false;
    // The length must be even, since characters are two bytes wide, and must lie within the data
    // that arrived.
    if(d.size() < 2 || d[1] != 3 || d[0] < 2 || d[0] % 2 || d[0] > d.size()) return bad(fail, what + ": malformed");
    for(size_t i = 2; i + 1 < d[0]; i += 2) {
        // Each 16-bit unit becomes one to three bytes. 0x00E9, for example, takes the middle
        // branch and gives 0xC3, 0xA9.
        const unsigned c = le16(&d[i]);
        if(c < 0x80)
            text->push_back(static_cast<char>(c));
        else if(c < 0x800)
            text->push_back(static_cast<char>(0xC0 | c >> 6)), text->push_back(static_cast<char>(0x80 | (c & 0x3F)));
        else
            text->push_back(static_cast<char>(0xE0 | c >> 12)),
                text->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F))),
                text->push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
    return true;
}

// Collected apart from `host`, so the mutex need not be held while the transfers wait. enumerate()
// copies it over only after a success.
struct Result {
    unsigned vid = 0, pid = 0;
    Function function;
    std::string manufacturer, product, serial, mac, landing_page, ms_compatible_id;
};

// Both identifiers are written in the byte order of the descriptor, so memcmp() can compare them
// directly.
constexpr uint8_t kWebUsbUuid[16] = {0x38, 0xB6, 0x08, 0x34, 0xA9, 0x09, 0xA0, 0x47,
                                     0x8B, 0xFD, 0xA0, 0x76, 0x88, 0x15, 0xB6, 0x65};
constexpr uint8_t kMsOs20Uuid[16] = {0xDF, 0x60, 0xDD, 0xD8, 0x89, 0x45, 0xC7, 0x4C,
                                     0x9C, 0xD2, 0x65, 0x9D, 0x9E, 0x64, 0x8A, 0x9F};

// The BOS descriptor and the vendor requests its platform capabilities name.
bool read_bos(uint8_t address, Result* r, Failure* fail) {
    std::vector<uint8_t> d;
    // The 5-byte header comes first because only it tells how long the whole descriptor is.
    if(!get(address, get_descriptor(15, 0, 5), &d, "BOS descriptor", fail)) return false;
    if(d.size() != 5 || d[0] != 5 || d[1] != 15) return bad(fail, "BOS descriptor: bad header");
    const unsigned total = le16(&d[2]);
    // The limit also keeps the second read within what control() has room to receive.
    if(total < 5 || total > BOARD_USB_CONTROL_MAX) return bad(fail, format("BOS descriptor: wTotalLength %u", total));
    if(!get(address, get_descriptor(15, 0, static_cast<uint16_t>(total)), &d, "BOS descriptor", fail)) return false;
    if(d.size() != total)
        return bad(fail, format("BOS descriptor: %zu bytes for a wTotalLength of %u", d.size(), total));
    unsigned capabilities = 0;
    int webusb_code = -1, webusb_page = 0, ms_code = -1;
    unsigned ms_length = 0;
    for(size_t at = 5; at < d.size(); capabilities++) {
        const size_t len = d[at];
        // At least 3 bytes, because the capability type at offset 2 is read next.
        if(len < 3 || at + len > d.size() || d[at + 1] != 16)
            return bad(fail, format("BOS descriptor: capability at byte %zu malformed", at));
        const uint8_t* p = &d[at];
        if(p[2] == 5 && len >= 20) {
            // Byte 22 is the request code the device chose and byte 23 the landing page's index.
            // The bigger minimum of 24 covers both.
            if(memcmp(p + 4, kWebUsbUuid, 16) == 0 && len >= 24) webusb_code = p[22], webusb_page = p[23];
            // Bytes 24 and 25 hold the length of the descriptor set and byte 26 its request code.
            if(memcmp(p + 4, kMsOs20Uuid, 16) == 0 && len >= 28) ms_code = p[26], ms_length = le16(p + 24);
        }
        at += len;
    }
    // Compared after the walk, so a list that ends early or runs on is found even when the total
    // length is right.
    if(capabilities != d[4])
        return bad(fail, format("BOS descriptor: %u capabilities, %u announced", capabilities, d[4]));

    // Page 0 means the device has no landing page, so there is nothing to ask for.
    if(webusb_code >= 0 && webusb_page != 0) {
        std::vector<uint8_t> u;
        // A vendor request to the device: the page index goes into the value, and index 2 selects
        // GET_URL.
        const Setup s{0xC0, static_cast<uint8_t>(webusb_code), static_cast<uint16_t>(webusb_page), 2, 255};
        if(!get(address, s, &u, "WebUSB GET_URL", fail)) return false;
        // The scheme byte may be 0 for http, 1 for https or 255 when the text holds the complete
        // address.
        if(u.size() < 3 || u[0] < 3 || u[0] > u.size() || u[1] != 3 || (u[2] > 1 && u[2] != 255)) {
            return bad(fail, "WebUSB URL descriptor malformed");
        }
        r->landing_page = (u[2] == 0       ? "http://"
                               : u[2] == 1 ? "https://"
                                           : "") +
            std::string(u.begin() + 3, u.begin() + u[0]);
    }
    if(ms_code >= 0) {
        if(ms_length < 10 || ms_length > BOARD_USB_CONTROL_MAX)
            return bad(fail, format("MS OS 2.0 set length %u", ms_length));
        std::vector<uint8_t> m;
        // Index 7 asks for the descriptor set, with the length the BOS descriptor gave.
        const Setup s{0xC0, static_cast<uint8_t>(ms_code), 0, 7, static_cast<uint16_t>(ms_length)};
        if(!get(address, s, &m, "MS OS 2.0 descriptor set", fail)) return false;
        // Once the size matches, there are at least 10 bytes, so the header fields can be read.
        // The header repeats the total length, which must agree.
        if(m.size() != ms_length || le16(&m[0]) != 10 || le16(&m[2]) != 0 || le16(&m[8]) != ms_length) {
            return bad(fail, format("MS OS 2.0 descriptor set malformed (%zu bytes of %u)", m.size(), ms_length));
        }
        // Starts at 0, so the header is walked as an item of 10 bytes like the others. Unknown
        // types are stepped over by their length.
        for(size_t at = 0; at + 4 <= m.size();) {
            const size_t len = le16(&m[at]);
            if(len < 4 || at + len > m.size())
                return bad(fail, format("MS OS 2.0 descriptor set: item at byte %zu malformed", at));
            // Type 3 is the compatible id: 8 bytes filled up with zeros, which strnlen() cuts off.
            // "WINNCM" plus two zeros becomes 6 characters.
            if(le16(&m[at + 2]) == 3 && len >= 20)
                r->ms_compatible_id.assign(reinterpret_cast<const char*>(&m[at + 4]),
                                           strnlen(reinterpret_cast<const char*>(&m[at + 4]), 8));
            at += len;
        }
    }
    return true;
}

bool enumerate_once(Result* r, Failure* fail) {
    std::vector<uint8_t> d;
    // The first 8 bytes at the default address give endpoint 0's packet size.
    if(!get(0, get_descriptor(1, 0, 8), &d, "device descriptor", fail)) return false;
    // The length byte gives the full 18 although only 8 bytes were asked for.
    if(d.size() != 8 || d[0] != 18 || d[1] != 1)
        return bad(fail, format("device descriptor: bad header (%zu bytes)", d.size()));
    if(d[7] != 8 && d[7] != 16 && d[7] != 32 && d[7] != 64)
        return bad(fail, format("device descriptor: bMaxPacketSize0 %u", d[7]));
    const uint8_t address = host.next_address;
    // The next address is settled before the request, so a retry uses another one. 126 is followed
    // by 127, and 127 by 1.
    host.next_address = static_cast<uint8_t>(host.next_address % 127 + 1);
    // Sent to address 0, which the device has after the reset; the requests that follow use the
    // new address.
    if(!request(0, {0x00, 5, address, 0, 0}, "SET_ADDRESS", fail)) return false;
    if(!get(address, get_descriptor(1, 0, 18), &d, "device descriptor", fail)) return false;
    if(d.size() != 18 || d[0] != 18 || d[1] != 1) return bad(fail, format("device descriptor: %zu bytes", d.size()));
    if(d[17] == 0) return bad(fail, "device descriptor: no configuration");
    const unsigned bcd_usb = le16(&d[2]);
    r->vid = le16(&d[8]);
    r->pid = le16(&d[10]);
    const uint8_t i_manufacturer = d[14], i_product = d[15], i_serial = d[16];

    // The 9-byte header is read first to learn wTotalLength, then the whole descriptor in one
    // transfer.
    if(!get(address, get_descriptor(2, 0, 9), &d, "configuration descriptor", fail)) return false;
    if(d.size() != 9 || d[0] != 9 || d[1] != 2) return bad(fail, "configuration descriptor: bad header");
    const unsigned total = le16(&d[2]);
    if(total < 9 || total > BOARD_USB_CONTROL_MAX)
        return bad(fail, format("configuration descriptor: wTotalLength %u", total));
    if(!get(address, get_descriptor(2, 0, static_cast<uint16_t>(total)), &d, "configuration descriptor", fail))
        return false;
    // Checked as a high-speed descriptor, so a device that runs at full speed only is refused for
    // its bulk packet size.
    if(!check_configuration(d, 2, true, &r->function, fail)) return false;

    // A high-speed device tells what it would be at full speed.
    if(bcd_usb >= 0x0200) {
        // Calls control() directly because a stall is a proper answer here: it means the device
        // has no other speed, and the checks below are skipped.
        const Transfer t = control(address, get_descriptor(6, 0, 10), {}, &d);
        if(t == Transfer::Ack) {
            if(d.size() != 10 || d[0] != 10 || d[1] != 6) return bad(fail, "device qualifier malformed");
            if(!get(address, get_descriptor(7, 0, 9), &d, "other-speed configuration", fail)) return false;
            if(d.size() != 9) return bad(fail, "other-speed configuration: bad header");
            const unsigned other = le16(&d[2]);
            if(other < 9 || other > BOARD_USB_CONTROL_MAX)
                return bad(fail, format("other-speed configuration: wTotalLength %u", other));
            if(!get(address, get_descriptor(7, 0, static_cast<uint16_t>(other)), &d, "other-speed configuration", fail))
                return false;
            // A separate result, so the full-speed packet size does not replace the one in use.
            Function full;
            Failure why;
            if(!check_configuration(d, 7, false, &full, &why))
                return bad(fail, "other-speed configuration: " + why.text);
        } else if(t != Transfer::Stall) {
            return bad(fail, std::string("device qualifier ") + transfer_text(t));
        }
    }

    if(!get(address, get_descriptor(3, 0, 255), &d, "string 0", fail)) return false;
    if(d.size() < 4 || d[1] != 3 || d[0] < 4 || d[0] % 2 || d[0] > d.size()) return bad(fail, "string 0: no language");
    // The device's first language is used unless it also offers 0x0409, US English.
    uint16_t language = le16(&d[2]);
    for(size_t i = 2; i + 1 < d[0]; i += 2) {
        if(le16(&d[i]) == 0x0409) language = 0x0409;
    }
    if(!read_string(address, i_manufacturer, language, &r->manufacturer, fail)) return false;
    if(!read_string(address, i_product, language, &r->product, fail)) return false;
    if(!read_string(address, i_serial, language, &r->serial, fail)) return false;
    if(!read_string(address, r->function.mac_string, language, &r->mac, fail)) return false;
    // The address is sent as text, two hexadecimal digits for each of its 6 bytes.
    if(r->mac.size() != 12 || r->mac.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
        return bad(fail, "MAC address string \"" + r->mac + "\" is not 12 hexadecimal digits");
    }
    // The BOS descriptor exists from version 2.01 on; an older device is not asked for it.
    if(bcd_usb >= 0x0201 && !read_bos(address, r, fail)) return false;

    // The requests up to here only read, apart from the address. The device is configured only
    // after its descriptors have passed the checks.
    if(!request(address, {0x00, 9, r->function.value, 0, 0}, "SET_CONFIGURATION", fail)) return false;
    // A class request to the control interface, whose number goes into the index; 28 is the size
    // of the NTB parameter structure.
    const Setup ntb{0xA1, 0x80, 0, r->function.control_interface, 28};
    if(!get(address, ntb, &d, "GET_NTB_PARAMETERS", fail)) return false;
    if(d.size() != 28 || le16(&d[0]) != 28 || !(le16(&d[2]) & 1))
        return bad(fail, "NTB parameters malformed or without NTB-16");
    // The last step, since alternate 1 is what gives the data interface its bulk endpoints. Frames
    // may flow once this is acknowledged.
    if(!request(address, {0x01, 11, 1, r->function.data_interface, 0}, "SET_INTERFACE", fail)) return false;
    return true;
}

// Resets the bus and enumerates; a device that does not answer gets two more tries.
void enumerate() {
    for(int attempt = 1; attempt <= 3; attempt++) {
        uint32_t bits;
        {
            std::lock_guard<std::mutex> g(host.mutex);
            bits = state_bits();
            // Stored without the reset bit, so the next drive_bus() finds the state unchanged and
            // does not send it again.
            host.sent_state = bits;
        }
        send_state_bits(bits | BOARD_USB_STATE_RESET);
        Result r;
        Failure fail;
        // Runs without the mutex, because control() takes it and a transfer may wait for seconds.
        const bool ok = enumerate_once(&r, &fail);
        {
            std::lock_guard<std::mutex> g(host.mutex);
            // Written on failure too, so the `usb` command reports the latest attempt. The
            // identity fields below change only on success.
            host.enumerated = ok;
            host.error = ok ? "" : fail.text;
            host.configured = ok;
            if(ok) {
                host.enumerations++;
                host.vid = r.vid, host.pid = r.pid;
                host.manufacturer = r.manufacturer, host.product = r.product, host.serial = r.serial, host.mac = r.mac;
                host.landing_page = r.landing_page, host.ms_compatible_id = r.ms_compatible_id;
                // Keeps the smaller of the device's limit and what a message can carry;
                // frame_to_device() drops frames above it.
                host.max_segment = std::min(r.function.max_segment, BOARD_USB_MAX_FRAME);
                host.bulk_packet = r.function.bulk_packet;
            }
            if(!host.bus_up) return; // the device left the bus meanwhile: the loop starts over
        }
        if(ok) {
            say("enumerated %04x:%04x \"%s\" \"%s\" serial %s", r.vid, r.pid, r.manufacturer.c_str(), r.product.c_str(),
                r.serial.c_str());
            return;
        }
        say("enumeration failed: %s", fail.text.c_str());
        // After a final failure bus_up stays true, so the device is left alone until it sends a
        // Hello or the cable is plugged in again.
        if(!fail.retry) return;
    }
}

// Follows the cable and the device's soft-connect: a reset and an enumeration whenever the
// device comes onto the bus, a detach when it goes.
void drive_bus() {
    uint32_t bits;
    bool start = false, changed = false;
    {
        std::lock_guard<std::mutex> g(host.mutex);
        bits = state_bits();
        const bool attached = bits & BOARD_USB_STATE_ATTACHED;
        if(attached && !host.bus_up) {
            // Set before the enumeration, so that a Hello arriving during it can clear the flag
            // and cause another start.
            host.bus_up = true;
            start = true;
        } else if(!attached && host.bus_up) {
            host.bus_up = false;
            host.configured = false;
        }
        if(!attached) host.configured = false;
        changed = bits != host.sent_state;
        // Recorded here only for a plain change such as a suspend; when starting, enumerate()
        // records the state itself.
        if(!start && changed) host.sent_state = bits;
    }
    // Done after the lock is released, since enumerate() takes the mutex itself.
    if(start)
        enumerate();
    else if(changed)
        send_state_bits(bits);
}

void thread_main() {
    // Without a TAP device the launcher goes on, with a cable that leads nowhere.
    if(host.mode == Mode::Tap && !tap_open()) host.mode = Mode::None;
    for(;;) {
        {
            std::lock_guard<std::mutex> g(host.mutex);
            if(host.stopping) break;
        }
        // Comes before the poll set is built, because an enumeration does its own waiting on the
        // wire and can take seconds.
        drive_bus();
        // The order is fixed: wake pipe at 0, wire at 1, TAP at 2 if open. The checks after the
        // poll use these positions, so slirp's descriptors must come after them.
        slirp_fds.clear();
        slirp_fds.push_back({host.wake[0], POLLIN, 0});
        slirp_fds.push_back({host.wire_host, POLLIN, 0});
        if(host.tap_fd >= 0) slirp_fds.push_back({host.tap_fd, POLLIN, 0});
        uint32_t timeout = 1000;
        // Slirp adds its sockets through slirp_add_poll() and may shorten the timeout.
        if(slirp) slirp_pollfds_fill(slirp, &timeout, slirp_add_poll, nullptr);
        const int64_t now_ms = now_ns() / 1000000;
        for(const Timer* t : timers) {
            if(t->expire_ms < 0) continue;
            const int64_t left = t->expire_ms - now_ms;
            // Shortened to the nearest timer. One already overdue gives 0, so the poll returns at
            // once; the value cannot turn negative, which would mean waiting forever.
            timeout = static_cast<uint32_t>(std::min<int64_t>(timeout, std::max<int64_t>(left, 0)));
        }
        const int n = poll(slirp_fds.data(), slirp_fds.size(), static_cast<int>(timeout));
        if(slirp_fds[0].revents & POLLIN) {
            char scrap[64];
            // Empties the pipe, so that several wakes end only one poll; the read end is
            // non-blocking, which is what stops this loop.
            while(read(host.wake[0], scrap, sizeof scrap) > 0) {}
        }
        if(slirp_fds[1].revents & (POLLIN | POLLHUP | POLLERR)) from_wire();
        if(host.tap_fd >= 0 && (slirp_fds[2].revents & POLLIN)) from_tap();
        if(slirp) {
            // Called on each pass, also after a timeout. The second argument tells slirp that the
            // poll failed.
            slirp_pollfds_poll(slirp, n < 0, slirp_get_revents, nullptr);
            const int64_t at = now_ns() / 1000000;
            // Goes by index and reads the size anew each time, because a handler may create or
            // free timers and so change the vector.
            for(size_t i = 0; i < timers.size(); i++) {
                Timer* t = timers[i];
                if(t->expire_ms >= 0 && t->expire_ms <= at) {
                    // Cleared before the handler runs, since the handler may set the timer again
                    // through slirp_timer_mod().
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
    // Before the setup the descriptor is still -1 and there is no thread to wake.
    if(host.wake[1] >= 0 && write(host.wake[1], "w", 1) < 0) {}
}

} // namespace

// Meant for the time before usb_host_setup(): it changes the settings without the mutex, and the
// thread reads them once it runs. False means an unknown option or a bad value.
bool usb_host_option(const std::string& name, const std::string& value) {
    if(name == "--usb") {
        if(value == "user")
            host.mode = Mode::User;
        else if(value == "none")
            host.mode = Mode::None;
        else if(value.rfind("tap:", 0) == 0 && value.size() > 4 && value.size() - 4 < IFNAMSIZ) {
            host.mode = Mode::Tap;
            // The length check above leaves room for the closing zero, so the name is not cut when
            // it is copied into the interface request.
            host.tap_name = value.substr(4);
        } else if(value.rfind("user:", 0) == 0) {
            host.mode = Mode::User; // user:DEVICE_IP[/NETMASK], when the device's settings move it
            std::string rest = value.substr(5);
            const size_t slash = rest.find('/');
            // Without a slash find() gives npos, so this takes the whole rest and the default
            // netmask stays.
            host.device_ip = rest.substr(0, slash);
            if(slash != std::string::npos) host.netmask = rest.substr(slash + 1);
            in_addr probe{};
            if(inet_pton(AF_INET, host.device_ip.c_str(), &probe) != 1 ||
               inet_pton(AF_INET, host.netmask.c_str(), &probe) != 1)
                return false;
        } else
            return false;
        return true;
    }
    if(name == "--usb-forward") {
        int h = 0, d = 0;
        char extra = 0;
        // The %c catches anything after the second number: "8080:80x" yields three fields instead
        // of two and is refused.
        if(sscanf(value.c_str(), "%d:%d%c", &h, &d, &extra) != 2 || h <= 0 || h > 65535 || d <= 0 || d > 65535)
            return false;
        host.forwards.push_back({h, d, "--usb-forward"});
        return true;
    }
    if(name == "--http-port" || name == "--shell-port") {
        int port = -1;
        char extra = 0;
        // 0 is accepted here, unlike above, because it switches the forward off.
        if(sscanf(value.c_str(), "%d%c", &port, &extra) != 1 || port < 0 || port > 65535) return false;
        for(Forward& f : host.forwards) {
            // Changes the default entry in place; pairs from --usb-forward carry another option
            // name and are not touched.
            if(name == f.option) f.host_port = port;
        }
        return true;
    }
    if(name == "--usb-unplugged") {
        host.plugged = false;
        return true;
    }
    return false;
}

bool usb_host_setup() {
    int pair[2];
    // SOCK_SEQPACKET keeps message boundaries, so a recv() gives one whole message, and it reports
    // when the other end has closed.
    if(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, pair) != 0 || pipe(host.wake) != 0) {
        say("cannot make the USB cable: %s", strerror(errno));
        return false;
    }
    // Here, not in the thread: a port that cannot be had stops the launcher before it starts.
    if(host.mode == Mode::User && !slirp_start()) return false;
    // Moved only after slirp has its ports, so a refused port returns before the thread or the
    // final descriptors exist.
    host.wire_device = high_fd(pair[0]);
    host.wire_host = high_fd(pair[1]);
    // Room for a burst of full frames in each direction.
    const int room = 1 << 20;
    setsockopt(host.wire_host, SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
    setsockopt(host.wire_device, SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
    // Only the read end is made non-blocking, for the loop in thread_main() that empties it.
    fcntl(host.wake[0], F_SETFL, O_NONBLOCK);
    fcntl(host.wake[0], F_SETFD, FD_CLOEXEC);
    fcntl(host.wake[1], F_SETFD, FD_CLOEXEC);
    // Started last, because the thread uses the descriptors, the mode and slirp from its first
    // pass on.
    host.thread = std::thread(thread_main);
    return true;
}

void usb_host_wire_into_firmware(int fd) {
    if(host.wire_device < 0) return;
    // The duplicate does not inherit close-on-exec, so it stays open across an exec while the
    // host's own two ends are closed. The variable tells the firmware which number to use.
    dup2(host.wire_device, fd);
    setenv("TAZU_WIRE_USB", std::to_string(fd).c_str(), 1);
}

std::string usb_host_command(const Object& request) {
    Object reply;
    {
        std::lock_guard<std::mutex> g(host.mutex);
        // A key that is missing leaves its state as it is, so an empty request only asks for the
        // report.
        if(request.has("plug")) host.plugged = request.boolean("plug");
        if(request.has("suspend")) host.suspended = request.boolean("suspend");
        // Filled in under the same lock as the change. The host thread has not reacted yet, so
        // after a plug the enumeration fields still show the time before it. "mounted" here
        // ignores a suspend, unlike mounted().
        reply.set("ok", host.wire_host >= 0)
            .set("mode",
                 host.mode == Mode::User      ? "user"
                     : host.mode == Mode::Tap ? "tap"
                                              : "none")
            .set("plugged", host.plugged)
            .set("suspended", host.plugged && host.suspended)
            .set("connected", host.connected)
            .set("mounted", host.configured && (state_bits() & BOARD_USB_STATE_ATTACHED) != 0)
            .set("enumerated", host.enumerated)
            .set("enumerations", host.enumerations)
            .set("error", host.error)
            .set("vid", host.vid)
            .set("pid", host.pid)
            .set("manufacturer", host.manufacturer)
            .set("product", host.product)
            .set("serial", host.serial)
            .set("mac", host.mac)
            .set("landing_page", host.landing_page)
            .set("ms_os_compatible_id", host.ms_compatible_id)
            .set("max_segment_size", host.max_segment)
            .set("device_ip", host.device_ip)
            .set("frames_to_device", static_cast<unsigned long long>(host.to_device))
            .set("frames_from_device", static_cast<unsigned long long>(host.from_device))
            .set("frames_dropped", static_cast<unsigned long long>(host.dropped));
    }
    // After the lock is released, so the thread can take it at once and act on the new state.
    wake();
    return reply.dump();
}

void usb_host_stop() {
    // Makes a call without a setup, or a second call, do nothing.
    if(!host.thread.joinable()) return;
    {
        std::lock_guard<std::mutex> g(host.mutex);
        host.stopping = true;
    }
    // Ends a poll() that could otherwise last up to a second; an enumeration under way notices the
    // flag within about 100 ms.
    wake();
    host.thread.join();
}
