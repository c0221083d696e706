// The launcher: keeps the state directory, runs the firmware process, turns its exit codes into
// resets, power-off and bootloader jumps, prints the debug serial port, and serves the control
// socket (JSON lines on a Unix socket in the state directory). It also runs the co-processor
// simulator once, with the wires between the two chips, and reads keys from the terminal.
#include <sim_wire/exit_codes.h>
#include <sim_wire/json.h>
#include <sim_wire/serial_wire.h>

#include "panels.h"
#include "update_stage.h"
#include "usb_host.h"

#include <cerrno>
#include <cstdarg>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <poll.h>
#include <string>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>
#include <vector>

namespace {

using sim_json::Object;

// A client whose answers pile up unread beyond this is dropped: it must not hold up the others.
constexpr size_t kClientBacklogMax = 4u << 20;
// How long the board or the co-processor has to answer a request.
constexpr int kAnswerMs = 3000;

// The firmware `make` builds: the device's 32-bit build where there is one, else the 64-bit one.
std::string default_firmware() {
    const char* builds[] = {"build/fw32/tazu_firmware", "build/fw64/tazu_firmware"};
    for(const char* b : builds) {
        if(access(b, X_OK) == 0) return b;
    }
    return builds[1];
}

struct Options {
    std::string state_dir = "state";
    std::string firmware = default_firmware();
    bool halt_wait = false;
    bool early_log = false;
    uint32_t debug_baud = 230400;
    std::string coproc;      // the co-processor simulator; default beside the launcher's build
    std::string coproc_hash; // the build hash it echoes; default the firmware build's own
    // Ports of 127.0.0.1 the co-processor forwards to the device's 80 and 23 on its Wi-Fi network
    // (a computer on the LAN); 0: none.
    uint16_t wifi_http_port = 8090, wifi_shell_port = 2333;
};

enum class State { Running, Halted, Off, Stopped };

const char* state_name(State s) {
    switch(s) {
    case State::Running: return "running";
    case State::Halted: return "halted";
    case State::Off: return "off";
    case State::Stopped: return "stopped";
    }
    return "?";
}

Options opt;
State state = State::Stopped;
pid_t child = -1;
int wire_fd = -1;  // debug serial port (USART6)
int board_fd = -1; // the board's control channel
int listen_fd = -1;
int signal_pipe[2] = {-1, -1};
int debug_log = -1;
int boots = 0;
std::string last_exit = "none";
bool stage_running = false; // the child is the update stage, not the firmware
// USB power on the cable: the PD source's profile, empty while no power comes (our choice: until
// the first "usb" command with "plug" or "pd" the cable carries data only). The board is told at
// each boot (TAZU_USB_POWER), so a reset or a power-on finds the cable as it was.
std::string usb_power;
std::string usb_power_profile = "5v"; // the profile a plain plug brings
std::string since_boot;               // debug output since the last boot, to tell whether a crash report got through
bool baud_warned = false;
struct Client {
    std::string in;        // the start of a line
    std::string out;       // answers the client has not read yet
    bool skipping = false; // the rest of a line that was too long
};
std::map<int, Client> clients; // by fd
std::string socket_path;
uint64_t forwarded = 0; // the id of the last request sent to the board or the co-processor

void say(const char* format, ...) __attribute__((format(printf, 1, 2)));
void say(const char* format, ...) {
    va_list args;
    va_start(args, format);
    fprintf(stderr, "launcher: ");
    vfprintf(stderr, format, args);
    fprintf(stderr, "\n");
    va_end(args);
}

void write_all(int fd, const void* data, size_t size) {
    auto* p = static_cast<const char*>(data);
    while(size > 0) {
        ssize_t n = write(fd, p, size);
        if(n < 0 && errno == EINTR) continue;
        if(n <= 0) return;
        p += n;
        size -= static_cast<size_t>(n);
    }
}

void on_signal(int signal) {
    char c = static_cast<char>(signal);
    ssize_t n = write(signal_pipe[1], &c, 1);
    (void)n;
}

std::string in_state(const std::string& name) {
    return opt.state_dir + "/" + name;
}

void mkdirs(const std::string& path) {
    std::string at;
    for(size_t i = 0; i <= path.size(); i++) {
        if(i == path.size() || path[i] == '/') {
            if(!at.empty()) mkdir(at.c_str(), 0755);
        }
        if(i < path.size()) at += path[i];
    }
}

// A new state directory is a new device: its identity blocks are written once, as in the factory.
void provision_state_dir() {
    struct stat st {};
    if(stat(in_state("otp.bin").c_str(), &st) == 0) return;
    const std::string command =
        std::string(TAZU_PYTHON " '") + TAZU_TOOLS_DIR + "/provision.py' --state '" + opt.state_dir + "'";
    if(system(command.c_str()) != 0)
        say("could not provision %s: the device starts without identity blocks", opt.state_dir.c_str());
}

void close_fd(int* fd) {
    if(*fd >= 0) close(*fd);
    *fd = -1;
}

void coproc_wires_into_firmware();
void coproc_stop();
void coproc_exited(pid_t pid, int status);
bool coproc_command(const std::string& cmd);
Object ask_coproc(const Object& request);
void terminal_restore();

void start_firmware() {
    int wire[2], control[2];
    if(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, wire) != 0 || socketpair(AF_UNIX, SOCK_SEQPACKET, 0, control) != 0) {
        say("cannot make the firmware's wires: %s", strerror(errno));
        exit(1);
    }
    // Room for a long answer (a full pin journal) in one message; past the system's limit only as root.
    const int room = 8 << 20;
    if(setsockopt(control[1], SOL_SOCKET, SO_SNDBUFFORCE, &room, sizeof room) != 0) {
        setsockopt(control[1], SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
    }
    boots++;
    since_boot.clear();
    // The image an update installed replaces the one the launcher was given, as flash would.
    const std::string installed = update_stage_installed_firmware(opt.state_dir);
    const std::string image = installed.empty() ? opt.firmware : installed;
    child = fork();
    if(child == 0) {
        setpgid(0, 0); // Ctrl+C reaches the launcher, which stops the firmware itself
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        dup2(wire[1], 3);
        dup2(control[1], 4);
        coproc_wires_into_firmware(); // fds 5, 6, 7
        usb_host_wire_into_firmware(8);
        for(int fd = 9; fd < 1024; fd++) close(fd);
        setenv("TAZU_WIRE_USART6", "3", 1);
        setenv("TAZU_BOARD_CONTROL", "4", 1);
        setenv("TAZU_STATE_DIR", opt.state_dir.c_str(), 1);
        setenv("TAZU_CRASH_LOG", in_state("crash.log").c_str(), 1);
        setenv("TAZU_HALT", opt.halt_wait ? "wait" : "exit", 1);
        if(opt.early_log) setenv("TAZU_EARLY_LOG", "1", 1);
        if(!usb_power.empty()) setenv("TAZU_USB_POWER", usb_power.c_str(), 1);
        int null_in = open("/dev/null", O_RDONLY);
        if(null_in >= 0) dup2(null_in, STDIN_FILENO);
        execl(image.c_str(), image.c_str(), static_cast<char*>(nullptr));
        fprintf(stderr, "launcher: cannot run %s: %s\n", image.c_str(), strerror(errno));
        _exit(127);
    }
    close(wire[1]);
    close(control[1]);
    wire_fd = wire[0];
    board_fd = control[0];
    state = State::Running;
    say("firmware started (pid %d, boot %d, state directory %s)", static_cast<int>(child), boots,
        opt.state_dir.c_str());
}

void kill_firmware() {
    stage_running = false;
    if(child > 0) {
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
    }
    child = -1;
    close_fd(&wire_fd);
    close_fd(&board_fd);
}

void debug_bytes(const uint8_t* data, size_t size, uint32_t sender_baud) {
    std::string text(reinterpret_cast<const char*>(data), size);
    if(!board_wire_baud_matches(sender_baud, opt.debug_baud)) {
        // A terminal at another rate sees garbage.
        if(!baud_warned) say("the debug port sends at %u baud, the terminal reads at %u", sender_baud, opt.debug_baud);
        baud_warned = true;
        for(char& c : text) c = '?';
    }
    write_all(STDOUT_FILENO, text.data(), text.size());
    if(debug_log >= 0) write_all(debug_log, text.data(), text.size());
    since_boot += text;
    if(since_boot.size() > (1u << 20)) since_boot.erase(0, since_boot.size() - (1u << 19));
}

void drain_wire() {
    if(wire_fd < 0) return;
    uint8_t buffer[sizeof(BoardWireHeader) + BOARD_WIRE_MAX_DATA];
    for(;;) {
        ssize_t n = recv(wire_fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if(n <= 0) {
            if(n == 0) close_fd(&wire_fd);
            return;
        }
        if(static_cast<size_t>(n) < sizeof(BoardWireHeader)) continue;
        BoardWireHeader h;
        memcpy(&h, buffer, sizeof h);
        if(h.type == BoardWireData) debug_bytes(buffer + sizeof h, static_cast<size_t>(n) - sizeof h, h.baud);
    }
}

void show_crash_report() {
    if(since_boot.find("[CRASH]") != std::string::npos) return;
    // The report did not reach the debug port (a thread held the log): show the mirror.
    FILE* f = fopen(in_state("crash.log").c_str(), "r");
    if(!f) return;
    char line[512];
    while(fgets(line, sizeof line, f)) fputs(line, stderr);
    fclose(f);
}

void finish(int code) {
    kill_firmware();
    coproc_stop();
    usb_host_stop();
    terminal_restore();
    if(listen_fd >= 0) unlink(socket_path.c_str());
    state = State::Stopped;
    exit(code);
}

// One message of a SOCK_SEQPACKET channel, whatever its length: 1, or 0 at the channel's end,
// or -1 with errno.
int recv_message(int fd, std::string* out, int flags) {
    char probe;
    ssize_t n = recv(fd, &probe, 1, flags | MSG_PEEK | MSG_TRUNC);
    if(n > 0) {
        out->resize(static_cast<size_t>(n));
        n = recv(fd, out->data(), out->size(), flags);
    }
    if(n <= 0) return n == 0 ? 0 : -1;
    out->resize(static_cast<size_t>(n));
    return 1;
}

void board_event(const Object& event) {
    if(event.str("event") == "halted") {
        drain_wire();
        state = State::Halted;
        last_exit = "crash";
        show_crash_report();
        say("firmware halted after a crash (pid %d): attach with gdb -p %d; 'reset' or 'stop' on the control socket",
            static_cast<int>(child), static_cast<int>(child));
    }
}

// Events; answers that come after their request's time-out are dropped here.
void drain_board() {
    if(board_fd < 0) return;
    std::string message;
    for(;;) {
        const int got = recv_message(board_fd, &message, MSG_DONTWAIT);
        if(got <= 0) {
            if(got == 0 || (errno != EAGAIN && errno != EINTR)) close_fd(&board_fd);
            return;
        }
        Object event;
        if(Object::parse(message, &event) && event.has("event")) board_event(event);
    }
}

Object failure(const std::string& text) {
    return Object().set("ok", false).set("error", text);
}

int64_t now_ms() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Sends a request under a new id of our own and waits for the answer that carries it: an answer
// that comes after its request's time-out is dropped, never taken for a later request's. Every
// other message goes to `other` (the board's events).
Object ask(int fd, const Object& request, const char* who, void (*other)(const Object&)) {
    const uint64_t id = ++forwarded;
    const std::string line = Object(request).set("id", static_cast<unsigned long long>(id)).dump();
    if(line.size() > sim_json::kLineMax) return failure("the request is too long to forward");
    send(fd, line.data(), line.size(), MSG_NOSIGNAL);
    const int64_t deadline = now_ms() + kAnswerMs;
    std::string message;
    for(int64_t left = kAnswerMs; left > 0; left = deadline - now_ms()) {
        pollfd p{fd, POLLIN, 0};
        if(poll(&p, 1, static_cast<int>(left)) <= 0) continue;
        if(recv_message(fd, &message, 0) <= 0) break;
        Object reply;
        if(!Object::parse(message, &reply)) continue;
        if(reply.num("id", -1) == static_cast<double>(id)) return reply.erase("id");
        if(other && !reply.has("id")) other(reply);
    }
    return failure(std::string(who) + " did not answer");
}

// Forwards a command to the board and waits for its answer (events that arrive meanwhile are
// handled as usual).
Object ask_board(const Object& request) {
    if(state != State::Running || board_fd < 0) return failure("the firmware is not running");
    return ask(board_fd, request, "the board", board_event);
}

Object status() {
    return Object()
        .set("ok", true)
        .set("state", state_name(state))
        .set("pid", static_cast<int>(child))
        .set("boots", boots)
        .set("last_exit", last_exit)
        .set("state_dir", opt.state_dir);
}

using sim_json::kTakesBool, sim_json::kTakesString;

// The cable: data to the computer (usb_host.cpp) and power from the PD source on the board. A
// plug with power while the device is off starts it, as USB power returning does.
Object usb_command(const Object& request) {
    Object power;
    if(request.has("plug") || request.has("pd")) {
        const bool plug = request.has("plug") ? request.boolean("plug") : true;
        const std::string profile = request.str("pd", usb_power_profile);
        if(state == State::Running) {
            power = ask_board(Object().set("cmd", "pd_source").set("plug", plug).set("pd", profile));
            if(!power.boolean("ok")) return power;
        }
        usb_power_profile = profile;
        usb_power = plug ? profile : "";
    }
    if(power.find("ok") == nullptr && state == State::Running) power = ask_board(Object().set("cmd", "pd_source"));
    Object reply;
    if(!Object::parse(usb_host_command(request), &reply)) return failure("the USB side gave no answer");
    reply.set("power", usb_power);
    for(const char* key : {"contract_mv", "contract_ma", "vbus_mv", "input_limit_ma"})
        if(const sim_json::Value* v = power.find(key)) reply.set(key, *v);
    if(state == State::Off && !usb_power.empty()) {
        say("USB power is back: starting");
        start_firmware();
    }
    return reply;
}

// The members the launcher's own commands take (the board and the co-processor check theirs).
constexpr sim_json::Member kMembers[] = {
    {nullptr, "cmd", kTakesString},
    {"usb", "plug", kTakesBool},
    {"usb", "suspend", kTakesBool},
    {"usb", "pd", kTakesString},
};

Object command(const Object& request, bool* stop_after) {
    if(const std::string wrong = sim_json::mistyped(request, kMembers); !wrong.empty()) return failure(wrong);
    const std::string cmd = request.str("cmd");
    if(cmd == "status") return status();
    if(cmd == "reset") {
        // The reset pin: whatever the firmware does, it starts again with the state kept.
        drain_wire();
        kill_firmware();
        last_exit = "reset";
        start_firmware();
        return status();
    }
    if(cmd == "power_on") {
        if(state == State::Off) start_firmware();
        return status();
    }
    if(cmd == "stop") {
        *stop_after = true;
        return Object().set("ok", true);
    }
    if(cmd == "usb") return usb_command(request);
    if(coproc_command(cmd)) return ask_coproc(request);
    return ask_board(request);
}

void drop_client(int fd, const char* why) {
    if(why) say("control client dropped: %s", why);
    close(fd);
    clients.erase(fd);
}

// Writes what the socket takes now; the rest waits for the client to read. False when the
// client is gone.
bool flush_client(int fd) {
    Client& c = clients[fd];
    while(!c.out.empty()) {
        const ssize_t n = send(fd, c.out.data(), c.out.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if(n > 0) {
            c.out.erase(0, static_cast<size_t>(n));
        } else if(n < 0 && errno == EINTR) {
            continue;
        } else if(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return true;
        } else {
            drop_client(fd, nullptr);
            return false;
        }
    }
    return true;
}

// Queues an answer; false when the client is dropped for answers it leaves unread.
bool answer_client(int fd, const Object& reply) {
    Client& c = clients[fd];
    c.out += reply.dump() + "\n";
    if(!flush_client(fd)) return false;
    if(clients[fd].out.size() > kClientBacklogMax) {
        drop_client(fd, "it leaves its answers unread");
        return false;
    }
    return true;
}

// One line: its answer carries the line's "id" back, whatever the id is.
bool serve_line(int fd, const std::string& line) {
    Object request;
    if(line.size() > sim_json::kLineMax) {
        return answer_client(fd, failure("the line is longer than " + std::to_string(sim_json::kLineMax) + " bytes"));
    }
    if(!Object::parse(line, &request)) return answer_client(fd, failure("not a JSON object"));
    bool stop_after = false;
    Object reply = command(request, &stop_after);
    if(const sim_json::Value* id = request.find("id")) reply.set("id", *id);
    const bool kept = answer_client(fd, reply);
    if(stop_after) {
        say("stopped over the control socket");
        finish(0);
    }
    return kept;
}

void serve_client(int fd) {
    char buffer[4096];
    const ssize_t n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
    if(n <= 0) {
        drop_client(fd, nullptr);
        return;
    }
    std::string& in = clients[fd].in;
    in.append(buffer, static_cast<size_t>(n));
    size_t end;
    while((end = in.find('\n')) != std::string::npos) {
        std::string line = in.substr(0, end);
        in.erase(0, end + 1);
        if(clients[fd].skipping) {
            clients[fd].skipping = false; // the end of the long line
            continue;
        }
        if(!serve_line(fd, line)) return; // dropped: `in` is gone
    }
    if(in.size() > sim_json::kLineMax) {
        // Answered now, not at its end, which may never come; the rest of it is skipped.
        Client& c = clients[fd];
        c.in.clear();
        if(c.skipping) return;
        c.skipping = true;
        answer_client(fd, failure("the line is longer than " + std::to_string(sim_json::kLineMax) + " bytes"));
    }
}

// The update stage the firmware branched into runs in the firmware's place; when it ends the
// device boots again.
void start_stage() {
    std::string program, why;
    if(!update_stage_extract(opt.state_dir, &program, &why)) {
        // The board checked the vectors before it handed over: this is not a device's state.
        say("the firmware started the update stage, but it cannot run (%s): stopping", why.c_str());
        finish(BOARD_EXIT_UPDATE_STAGE);
        return;
    }
    child = fork();
    if(child == 0) {
        setpgid(0, 0);
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        for(int fd = 3; fd < 1024; fd++) close(fd);
        execl(program.c_str(), program.c_str(), opt.state_dir.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    stage_running = true;
    state = State::Running;
    say("update stage started (pid %d)", static_cast<int>(child));
}

void firmware_exited(int status) {
    if(stage_running) {
        stage_running = false;
        child = -1;
        say("the update stage ended (%s %d): booting", WIFEXITED(status) ? "code" : "signal",
            WIFEXITED(status) ? WEXITSTATUS(status) : WTERMSIG(status));
        start_firmware();
        return;
    }
    drain_wire();
    drain_board();
    child = -1;
    close_fd(&wire_fd);
    close_fd(&board_fd);
    if(!WIFEXITED(status)) {
        last_exit = "signal";
        say("the firmware died of signal %d", WTERMSIG(status));
        state = State::Stopped;
        finish(1);
    }
    switch(WEXITSTATUS(status)) {
    case BOARD_EXIT_RESET:
        last_exit = "reset";
        say("the firmware reset the chip: booting again");
        start_firmware();
        return;
    case BOARD_EXIT_POWER_OFF:
        last_exit = "power_off";
        state = State::Off;
        say("powered off (ship mode): 'power_on' on the control socket starts it again");
        return;
    case BOARD_EXIT_BOOTLOADER:
        last_exit = "bootloader";
        say("the firmware jumped into the chip's bootloader, which is not simulated: stopping");
        finish(BOARD_EXIT_BOOTLOADER);
        return;
    case BOARD_EXIT_UPDATE_STAGE:
        last_exit = "update_stage";
        start_stage();
        return;
    case BOARD_EXIT_CRASH:
        last_exit = "crash";
        show_crash_report();
        say("the firmware halted after a crash: stopping");
        finish(BOARD_EXIT_CRASH);
        return;
    case BOARD_EXIT_STOP:
        last_exit = "stop";
        say("the firmware stopped");
        finish(0);
        return;
    default:
        last_exit = "exit";
        say("the firmware exited with code %d", WEXITSTATUS(status));
        finish(1);
    }
}

// ---- The co-processor simulator and the wires between the two chips ----
// The three wires (intercom USART1, bootloader port USART2, reset and boot-select lines) are made
// once and outlive every firmware process, as the board's traces do; the simulator runs once
// and is started again only if it dies.

struct CoprocWire {
    int firmware = -1; // the end each firmware process gets
    int coproc = -1;   // the end the simulator gets
};

struct CoprocProcess {
    CoprocWire usart1, usart2, lines;
    int control = -1; // our end of the simulator's control channel
    pid_t pid = -1;
    std::string path, hash;
    time_t started = 0;
    int quick_deaths = 0;
    bool stopping = false;
} coproc;

constexpr int kCoprocQuickDeaths = 5;

// Keeps an fd above the range the children dup2 onto, closed in every other exec.
int high_fd(int fd) {
    const int moved = fcntl(fd, F_DUPFD_CLOEXEC, 100);
    close(fd);
    return moved;
}

bool coproc_make_wire(CoprocWire* wire) {
    int pair[2];
    if(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, pair) != 0) return false;
    wire->firmware = high_fd(pair[0]);
    wire->coproc = high_fd(pair[1]);
    return wire->firmware >= 0 && wire->coproc >= 0;
}

std::string dir_of(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : path.substr(0, slash);
}

// Beside the launcher in the same 64-bit build: build/host64/{launcher,coproc}.
std::string coproc_default_path() {
    char self[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if(n <= 0) return "tazu_coproc";
    self[n] = 0;
    return dir_of(dir_of(self)) + "/coproc/tazu_coproc";
}

// The firmware build's commit hash, from the version header its build generates.
std::string coproc_firmware_hash() {
    const std::string header = dir_of(opt.firmware) + "/core_libs/lib/version/generated/version_build.h";
    FILE* f = fopen(header.c_str(), "r");
    if(!f) return "";
    char line[256];
    std::string hash;
    const char* key = "#define VERSION_BUILD_GIT_HASH \"";
    while(fgets(line, sizeof line, f)) {
        if(strncmp(line, key, strlen(key)) != 0) continue;
        hash = line + strlen(key);
        hash = hash.substr(0, hash.find('"'));
    }
    fclose(f);
    return hash.size() == 8 ? hash : "";
}

void coproc_start() {
    if(access(coproc.path.c_str(), X_OK) != 0) {
        say("no co-processor simulator at %s: the intercom has no far end", coproc.path.c_str());
        return;
    }
    int control[2];
    if(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, control) != 0) {
        say("cannot make the co-processor's control channel: %s", strerror(errno));
        return;
    }
    close_fd(&coproc.control);
    coproc.control = high_fd(control[0]);
    const int child_control = high_fd(control[1]);
    coproc.started = time(nullptr);
    // Made before the fork: the child only calls what is safe in a copy of a threaded process.
    std::vector<std::string> args = {coproc.path, "--usart1-fd",  "3", "--usart2-fd", "4",        "--lines-fd",
                                     "5",         "--control-fd", "6", "--hash",      coproc.hash};
    // The co-processor's own state (the device's TLS key and certificates), made at provisioning.
    args.insert(args.end(), {"--tls-dir", in_state("coproc")});
    if(opt.wifi_http_port) args.insert(args.end(), {"--wifi-forward", std::to_string(opt.wifi_http_port) + ":80"});
    if(opt.wifi_shell_port) args.insert(args.end(), {"--wifi-forward", std::to_string(opt.wifi_shell_port) + ":23"});
    std::vector<char*> argv_c;
    for(std::string& arg : args) argv_c.push_back(arg.data());
    argv_c.push_back(nullptr);
    coproc.pid = fork();
    if(coproc.pid == 0) {
        setpgid(0, 0); // Ctrl+C reaches the launcher, which stops it
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        dup2(coproc.usart1.coproc, 3);
        dup2(coproc.usart2.coproc, 4);
        dup2(coproc.lines.coproc, 5);
        dup2(child_control, 6);
        for(int fd = 7; fd < 1024; fd++) close(fd);
        int null_in = open("/dev/null", O_RDONLY);
        if(null_in >= 0) dup2(null_in, STDIN_FILENO);
        execv(coproc.path.c_str(), argv_c.data());
        fprintf(stderr, "launcher: cannot run %s: %s\n", coproc.path.c_str(), strerror(errno));
        _exit(127);
    }
    close(child_control);
    if(coproc.pid < 0) {
        say("cannot start the co-processor simulator: %s", strerror(errno));
        close_fd(&coproc.control);
        return;
    }
    say("co-processor simulator started (pid %d, build %s)", static_cast<int>(coproc.pid), coproc.hash.c_str());
}

void coproc_setup() {
    coproc.path = opt.coproc.empty() ? coproc_default_path() : opt.coproc;
    coproc.hash = opt.coproc_hash.empty() ? coproc_firmware_hash() : opt.coproc_hash;
    if(coproc.hash.empty()) {
        coproc.hash = "00000000";
        say("the firmware build's commit hash is unknown: the co-processor answers to %s", coproc.hash.c_str());
    }
    if(!coproc_make_wire(&coproc.usart1) || !coproc_make_wire(&coproc.usart2) || !coproc_make_wire(&coproc.lines)) {
        say("cannot make the co-processor's wires: %s", strerror(errno));
        exit(1);
    }
    coproc_start();
}

// In the firmware's child, before it closes everything from fd 8 on.
void coproc_wires_into_firmware() {
    if(coproc.usart1.firmware < 0) return;
    dup2(coproc.usart1.firmware, 5);
    dup2(coproc.usart2.firmware, 6);
    dup2(coproc.lines.firmware, 7);
    setenv("TAZU_WIRE_USART1", "5", 1);
    setenv("TAZU_WIRE_USART2", "6", 1);
    setenv("TAZU_WIRE_917_LINES", "7", 1);
}

void coproc_exited(pid_t pid, int status) {
    if(pid != coproc.pid) return;
    coproc.pid = -1;
    close_fd(&coproc.control);
    if(coproc.stopping) return;
    if(WIFEXITED(status))
        say("the co-processor simulator exited with code %d", WEXITSTATUS(status));
    else
        say("the co-processor simulator died of signal %d", WTERMSIG(status));
    // Started again at once, unless it keeps dying as soon as it starts.
    coproc.quick_deaths = time(nullptr) - coproc.started < 2 ? coproc.quick_deaths + 1 : 0;
    if(coproc.quick_deaths >= kCoprocQuickDeaths) {
        say("the co-processor simulator died %d times in a row at start: not starting it again", coproc.quick_deaths);
        return;
    }
    coproc_start();
}

void coproc_stop() {
    coproc.stopping = true;
    if(coproc.pid > 0) {
        close_fd(&coproc.control); // its end of file: it stops by itself
        for(int waited = 0; waited < 100; waited++) {
            if(waitpid(coproc.pid, nullptr, WNOHANG) == coproc.pid) {
                coproc.pid = -1;
                return;
            }
            usleep(10000);
        }
        kill(coproc.pid, SIGKILL);
        waitpid(coproc.pid, nullptr, 0);
    }
    coproc.pid = -1;
}

bool coproc_command(const std::string& cmd) {
    return cmd == "key" || cmd == "switch" || cmd.rfind("coproc_", 0) == 0 || cmd.rfind("wifi_", 0) == 0;
}

Object ask_coproc(const Object& request) {
    if(coproc.pid <= 0 || coproc.control < 0) return failure("the co-processor simulator is not running");
    return ask(coproc.control, request, "the co-processor simulator", nullptr);
}

// ---- Keys from the terminal ----
// In a terminal (make run) keystrokes go to the co-processor as the device's keys: the input is
// read a key at a time without echo, the output (the debug port) is left as it is.

bool terminal_raw = false;
termios terminal_saved;
std::string terminal_pending;

void terminal_restore() {
    if(terminal_raw) tcsetattr(STDIN_FILENO, TCSANOW, &terminal_saved);
    terminal_raw = false;
}

void terminal_help() {
    say("keys: Up/Down arrows = encoder, Enter or o = Ok, Backspace or b = Back, Space = Start, "
        "1-5 = switch Tazu/Custom/Off/Apps/Settings, d = draw both panels here, h = this help");
}

void terminal_keys_start() {
    if(!isatty(STDIN_FILENO) || tcgetattr(STDIN_FILENO, &terminal_saved) != 0) return;
    termios raw = terminal_saved;
    raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO); // Ctrl+C still stops the launcher
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    if(tcsetattr(STDIN_FILENO, TCSANOW, &raw) != 0) return;
    terminal_raw = true;
    atexit(terminal_restore);
    terminal_help();
}

void terminal_key(const Object& request) {
    Object reply;
    if(reply = ask_coproc(request); !reply.boolean("ok")) {
        say("key not sent: %s", reply.str("error", "no answer").c_str());
    }
}

void terminal_keys_read() {
    char buffer[64];
    const ssize_t n = read(STDIN_FILENO, buffer, sizeof buffer);
    if(n <= 0) {
        terminal_restore(); // the terminal went away: keys no longer come
        return;
    }
    terminal_pending.append(buffer, static_cast<size_t>(n));
    auto key = [](const char* name) {
        terminal_key(Object().set("cmd", "key").set("key", name).set("action", "click"));
    };
    while(!terminal_pending.empty()) {
        const unsigned char c = static_cast<unsigned char>(terminal_pending[0]);
        size_t used = 1;
        if(c == 0x1B) {
            // An escape sequence (ESC [ X), or Esc alone at the end of what was read: Back.
            if(terminal_pending.size() == 1)
                key("back");
            else if(terminal_pending.size() < 3 && terminal_pending[1] == '[')
                return; // the rest is still coming
            else if(terminal_pending[1] == '[') {
                used = 3;
                if(terminal_pending[2] == 'A')
                    key("up");
                else if(terminal_pending[2] == 'B')
                    key("down");
            }
        } else if(c == '\r' || c == '\n' || c == 'o') {
            key("ok");
        } else if(c == 0x7F || c == 0x08 || c == 'b') {
            key("back");
        } else if(c == ' ') {
            key("start");
        } else if(c >= '1' && c <= '5') {
            terminal_key(Object().set("cmd", "switch").set("position", c - '1'));
        } else if(c == 'd') {
            const std::string text = panels_text(ask_board);
            write_all(STDOUT_FILENO, text.data(), text.size());
        } else if(c == 'h' || c == '?') {
            terminal_help();
        }
        terminal_pending.erase(0, used);
    }
}

void child_exited() {
    for(;;) {
        int status = 0;
        const pid_t pid = waitpid(-1, &status, WNOHANG);
        if(pid <= 0) return;
        if(pid == child)
            firmware_exited(status);
        else
            coproc_exited(pid, status);
    }
}

void usage() {
    fprintf(stderr,
            "usage: tazu_launcher [--state DIR] [--firmware PATH] [--halt wait|stop] [--early-log] [--debug-baud N]\n"
            "                     [--coproc PATH] [--coproc-hash XXXXXXXX]\n"
            "                     [--usb user|user:IP[/MASK]|tap:NAME|none] [--usb-forward HOST:DEVICE]... "
            "[--usb-unplugged]\n"
            "                     [--http-port N] [--shell-port N] [--wifi-http-port N] [--wifi-shell-port N]\n");
    exit(2);
}

} // namespace

int main(int argc, char** argv) {
    opt.halt_wait = isatty(STDIN_FILENO);
    if(const char* fw = getenv("TAZU_FIRMWARE")) opt.firmware = fw;
    for(int i = 1; i < argc; i++) {
        std::string a = argv[i];
        auto value = [&]() -> std::string {
            if(i + 1 >= argc) usage();
            return argv[++i];
        };
        if(a == "--state")
            opt.state_dir = value();
        else if(a == "--firmware")
            opt.firmware = value();
        else if(a == "--halt") {
            std::string v = value();
            if(v != "wait" && v != "stop") usage();
            opt.halt_wait = v == "wait";
        } else if(a == "--early-log")
            opt.early_log = true;
        else if(a == "--debug-baud")
            opt.debug_baud = static_cast<uint32_t>(atoi(value().c_str()));
        else if(a == "--coproc")
            opt.coproc = value();
        else if(a == "--coproc-hash") {
            opt.coproc_hash = value();
            if(opt.coproc_hash.size() != 8) usage();
        } else if(a == "--wifi-http-port" || a == "--wifi-shell-port") {
            const std::string v = value();
            char* end = nullptr;
            const long port = strtol(v.c_str(), &end, 10);
            if(v.empty() || *end || port < 0 || port > 65535) usage();
            (a == "--wifi-http-port" ? opt.wifi_http_port : opt.wifi_shell_port) = static_cast<uint16_t>(port);
        } else if(a == "--usb-unplugged")
            usb_host_option(a, "");
        else if(a.rfind("--usb", 0) == 0 || a == "--http-port" || a == "--shell-port") {
            if(!usb_host_option(a, value())) usage();
        } else
            usage();
    }
    mkdirs(opt.state_dir);
    char real[PATH_MAX];
    if(realpath(opt.state_dir.c_str(), real)) opt.state_dir = real;
    // One launcher a state directory: a second would take the first's socket and run a second
    // firmware on the same files. The lock goes with the process, however it ends.
    const std::string lock_path = in_state("launcher.lock");
    const int lock_fd = open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if(lock_fd < 0) {
        say("cannot open %s: %s", lock_path.c_str(), strerror(errno));
        return 1;
    }
    if(flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
        char holder[32] = {};
        const ssize_t n = pread(lock_fd, holder, sizeof holder - 1, 0);
        holder[n > 0 ? n : 0] = 0;
        holder[strcspn(holder, "\n")] = 0;
        say("another launcher (pid %s) runs on the state directory %s: not starting", *holder ? holder : "?",
            opt.state_dir.c_str());
        return 1;
    }
    const std::string pid_text = std::to_string(getpid()) + "\n";
    if(ftruncate(lock_fd, 0) != 0 || pwrite(lock_fd, pid_text.data(), pid_text.size(), 0) < 0) {
        say("cannot write %s: %s", lock_path.c_str(), strerror(errno));
    }
    debug_log = open(in_state("debug.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    provision_state_dir();

    socket_path = in_state("control.sock");
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if(socket_path.size() >= sizeof addr.sun_path) {
        say("the state directory's path is too long for its control socket: %s", socket_path.c_str());
        return 1;
    }
    strcpy(addr.sun_path, socket_path.c_str());
    unlink(socket_path.c_str());
    listen_fd = socket(AF_UNIX, SOCK_STREAM, 0);
    if(bind(listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(listen_fd, 8) != 0) {
        say("cannot serve %s: %s", socket_path.c_str(), strerror(errno));
        return 1;
    }

    if(pipe(signal_pipe) != 0) return 1;
    fcntl(signal_pipe[1], F_SETFL, O_NONBLOCK);
    struct sigaction action {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for(int s : {SIGCHLD, SIGINT, SIGTERM, SIGHUP}) sigaction(s, &action, nullptr);
    signal(SIGPIPE, SIG_IGN);

    say("control socket %s", socket_path.c_str());
    if(!usb_host_setup()) {
        say("stopping: the USB side cannot start");
        finish(1);
    }
    coproc_setup();
    terminal_keys_start();
    start_firmware();
    for(;;) {
        std::vector<pollfd> fds;
        fds.push_back({signal_pipe[0], POLLIN, 0});
        fds.push_back({listen_fd, POLLIN, 0});
        if(wire_fd >= 0) fds.push_back({wire_fd, POLLIN, 0});
        if(board_fd >= 0) fds.push_back({board_fd, POLLIN, 0});
        if(terminal_raw) fds.push_back({STDIN_FILENO, POLLIN, 0});
        for(const auto& [fd, c] : clients)
            fds.push_back({fd, static_cast<short>(POLLIN | (c.out.empty() ? 0 : POLLOUT)), 0});
        if(poll(fds.data(), fds.size(), -1) < 0) {
            if(errno == EINTR) continue;
            return 1;
        }
        for(const pollfd& p : fds) {
            if(clients.count(p.fd) && (p.revents & POLLOUT) && !flush_client(p.fd)) continue;
            if(!(p.revents & (POLLIN | POLLHUP | POLLERR))) continue;
            if(p.fd == signal_pipe[0]) {
                char c;
                while(read(signal_pipe[0], &c, 1) == 1) {
                    if(c == SIGCHLD) {
                        child_exited();
                    } else {
                        say("stopping");
                        drain_wire();
                        finish(0);
                    }
                    pollfd again{signal_pipe[0], POLLIN, 0};
                    if(poll(&again, 1, 0) <= 0) break;
                }
            } else if(p.fd == listen_fd) {
                const int client = accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
                if(client >= 0) clients[client] = Client{};
            } else if(p.fd == wire_fd) {
                drain_wire();
            } else if(p.fd == board_fd) {
                drain_board();
            } else if(p.fd == STDIN_FILENO && terminal_raw) {
                terminal_keys_read();
            } else if(clients.count(p.fd)) {
                serve_client(p.fd);
            }
        }
    }
}
