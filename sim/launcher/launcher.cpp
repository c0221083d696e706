// The launcher: keeps the state directory, runs the firmware process, turns its exit codes into
// resets, power-off and bootloader jumps, prints the debug serial port, and serves the control
// socket (JSON lines on a Unix socket in the state directory).
#include <board/host.h>
#include <board/json.h>
#include <board/wire.h>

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
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <vector>

namespace {

using board_json::Object;

struct Options {
    std::string state_dir = "state";
    std::string firmware = "build/default/tazu_firmware";
    bool halt_wait = false;
    bool early_log = false;
    uint32_t debug_baud = 230400;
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
int wire_fd = -1;    // debug serial port (USART6)
int board_fd = -1;   // the board's control channel
int listen_fd = -1;
int signal_pipe[2] = {-1, -1};
int debug_log = -1;
int boots = 0;
std::string last_exit = "none";
std::string since_boot; // debug output since the last boot, to tell whether a crash report got through
bool baud_warned = false;
std::map<int, std::string> clients; // fd -> partial line
std::string socket_path;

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

void close_fd(int* fd) {
    if(*fd >= 0) close(*fd);
    *fd = -1;
}

void start_firmware() {
    int wire[2], control[2];
    if(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, wire) != 0 || socketpair(AF_UNIX, SOCK_SEQPACKET, 0, control) != 0) {
        say("cannot make the firmware's wires: %s", strerror(errno));
        exit(1);
    }
    boots++;
    since_boot.clear();
    child = fork();
    if(child == 0) {
        setpgid(0, 0); // Ctrl+C reaches the launcher, which stops the firmware itself
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        dup2(wire[1], 3);
        dup2(control[1], 4);
        for(int fd = 5; fd < 1024; fd++) close(fd);
        setenv("TAZU_WIRE_USART6", "3", 1);
        setenv("TAZU_BOARD_CONTROL", "4", 1);
        setenv("TAZU_STATE_DIR", opt.state_dir.c_str(), 1);
        setenv("TAZU_CRASH_LOG", in_state("crash.log").c_str(), 1);
        setenv("TAZU_HALT", opt.halt_wait ? "wait" : "exit", 1);
        if(opt.early_log) setenv("TAZU_EARLY_LOG", "1", 1);
        int null_in = open("/dev/null", O_RDONLY);
        if(null_in >= 0) dup2(null_in, STDIN_FILENO);
        execl(opt.firmware.c_str(), opt.firmware.c_str(), static_cast<char*>(nullptr));
        fprintf(stderr, "launcher: cannot run %s: %s\n", opt.firmware.c_str(), strerror(errno));
        _exit(127);
    }
    close(wire[1]);
    close(control[1]);
    wire_fd = wire[0];
    board_fd = control[0];
    state = State::Running;
    say("firmware started (pid %d, boot %d, state directory %s)", static_cast<int>(child), boots, opt.state_dir.c_str());
}

void kill_firmware() {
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
    if(listen_fd >= 0) unlink(socket_path.c_str());
    state = State::Stopped;
    exit(code);
}

void board_event(const std::string& line) {
    Object event;
    if(!Object::parse(line, &event)) return;
    if(event.str("event") == "halted") {
        drain_wire();
        state = State::Halted;
        last_exit = "crash";
        show_crash_report();
        say("firmware halted after a crash (pid %d): attach with gdb -p %d; 'reset' or 'stop' on the control socket",
            static_cast<int>(child), static_cast<int>(child));
    }
}

void drain_board() {
    if(board_fd < 0) return;
    char buffer[65536];
    for(;;) {
        ssize_t n = recv(board_fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if(n <= 0) {
            if(n == 0) close_fd(&board_fd);
            return;
        }
        board_event(std::string(buffer, static_cast<size_t>(n)));
    }
}

// Forwards a command to the board and waits for its answer (events that arrive meanwhile are
// handled as usual).
std::string ask_board(const std::string& line) {
    if(state != State::Running || board_fd < 0) {
        return Object().set("ok", false).set("error", "the firmware is not running").dump();
    }
    send(board_fd, line.data(), line.size(), MSG_NOSIGNAL);
    char buffer[65536];
    for(int waited = 0; waited < 3000; waited += 10) {
        pollfd p{board_fd, POLLIN, 0};
        if(poll(&p, 1, 10) <= 0) continue;
        ssize_t n = recv(board_fd, buffer, sizeof buffer, 0);
        if(n <= 0) break;
        std::string reply(buffer, static_cast<size_t>(n));
        if(reply.find("\"event\"") != std::string::npos) {
            board_event(reply);
            continue;
        }
        return reply;
    }
    return Object().set("ok", false).set("error", "the board did not answer").dump();
}

std::string status() {
    return Object()
        .set("ok", true)
        .set("state", state_name(state))
        .set("pid", static_cast<int>(child))
        .set("boots", boots)
        .set("last_exit", last_exit)
        .set("state_dir", opt.state_dir)
        .dump();
}

std::string command(const std::string& line, bool* stop_after) {
    Object request;
    if(!Object::parse(line, &request)) return Object().set("ok", false).set("error", "not a JSON object").dump();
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
        return Object().set("ok", true).dump();
    }
    return ask_board(line);
}

void serve_client(int fd) {
    char buffer[4096];
    ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if(n <= 0) {
        close(fd);
        clients.erase(fd);
        return;
    }
    std::string& pending = clients[fd];
    pending.append(buffer, static_cast<size_t>(n));
    size_t end;
    while((end = pending.find('\n')) != std::string::npos) {
        std::string line = pending.substr(0, end);
        pending.erase(0, end + 1);
        bool stop_after = false;
        std::string reply = command(line, &stop_after) + "\n";
        write_all(fd, reply.data(), reply.size());
        if(stop_after) {
            say("stopped over the control socket");
            finish(0);
        }
    }
}

void child_exited() {
    int status = 0;
    pid_t pid = waitpid(-1, &status, WNOHANG);
    if(pid <= 0 || pid != child) return;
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
        say("the firmware started the update stage, which is not simulated yet: stopping");
        finish(BOARD_EXIT_UPDATE_STAGE);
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

void usage() {
    fprintf(stderr,
            "usage: tazu_launcher [--state DIR] [--firmware PATH] [--halt wait|stop] [--early-log] [--debug-baud N]\n");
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
        if(a == "--state") opt.state_dir = value();
        else if(a == "--firmware") opt.firmware = value();
        else if(a == "--halt") {
            std::string v = value();
            if(v != "wait" && v != "stop") usage();
            opt.halt_wait = v == "wait";
        } else if(a == "--early-log") opt.early_log = true;
        else if(a == "--debug-baud") opt.debug_baud = static_cast<uint32_t>(atoi(value().c_str()));
        else usage();
    }
    mkdirs(opt.state_dir);
    char real[PATH_MAX];
    if(realpath(opt.state_dir.c_str(), real)) opt.state_dir = real;
    debug_log = open(in_state("debug.log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);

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
    struct sigaction action{};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for(int s : {SIGCHLD, SIGINT, SIGTERM, SIGHUP}) sigaction(s, &action, nullptr);
    signal(SIGPIPE, SIG_IGN);

    say("control socket %s", socket_path.c_str());
    start_firmware();
    for(;;) {
        std::vector<pollfd> fds;
        fds.push_back({signal_pipe[0], POLLIN, 0});
        fds.push_back({listen_fd, POLLIN, 0});
        if(wire_fd >= 0) fds.push_back({wire_fd, POLLIN, 0});
        if(board_fd >= 0) fds.push_back({board_fd, POLLIN, 0});
        for(const auto& [fd, pending] : clients) fds.push_back({fd, POLLIN, 0});
        if(poll(fds.data(), fds.size(), -1) < 0) {
            if(errno == EINTR) continue;
            return 1;
        }
        for(const pollfd& p : fds) {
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
                int client = accept(listen_fd, nullptr, nullptr);
                if(client >= 0) clients[client] = "";
            } else if(p.fd == wire_fd) {
                drain_wire();
            } else if(p.fd == board_fd) {
                drain_board();
            } else if(clients.count(p.fd)) {
                serve_client(p.fd);
            }
        }
    }
}
