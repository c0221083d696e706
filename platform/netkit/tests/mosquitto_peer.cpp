// The host side of the MQTT tests' peers (see the header).
#include "mosquitto_peer.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

// Runs host programs as child processes and wraps loopback TCP sockets in calls with small fixed
// return codes. Mosquitto, Program and run() start their children through spawn() and reap them
// with waitpid. Mosquitto and Program each hold one child's pid, where zero or less means nothing
// to signal or reap. Mosquitto::start() probes the broker with host_connect(), the same call the
// relay uses for its traffic.
extern char** environ;

namespace tazu_test {

namespace {

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void sleep_ms(unsigned ms) {
    struct timespec ts {
        // Nanoseconds must stay below one second: 1500 ms becomes 1 s and 500000000 ns.
        time_t(ms / 1000), long(ms % 1000) * 1000000L
    };
    nanosleep(&ts, nullptr);
}

uint16_t free_port() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(sa);
    uint16_t port = 0;
    // Port 0 in sa lets the kernel pick an unused port, which getsockname then reads back. A
    // failure of either returns 0.
    if(bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) == 0 &&
       getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) == 0)
        port = ntohs(sa.sin_port);
    close(fd);
    return port;
}

pid_t spawn(const std::vector<std::string>& argv, const std::string& out_path) {
    std::vector<char*> args;
    for(const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    // The argument array must end in a null pointer; the others point into argv's strings, which
    // outlive the spawn call.
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const char* out = out_path.empty() ? "/dev/null" : out_path.c_str();
    posix_spawn_file_actions_addopen(&actions, 1, out, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    if(posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

} // namespace

Mosquitto::Mosquitto() {
    char dir_template[] = "/tmp/tazu-mqtt-XXXXXX";
    // mkdtemp fills in the X's in place, hence the writable array. On failure dir_ stays empty,
    // and the destructor then removes nothing.
    if(mkdtemp(dir_template)) dir_ = dir_template;
    port_ = free_port();
    std::ofstream conf(dir_ + "/mosquitto.conf");
    conf << "listener " << port_ << " 127.0.0.1\n"
         << "allow_anonymous true\n"
         << "user root\n"
         << "persistence true\n"
         << "persistence_location " << dir_ << "/\n"
         << "log_dest file " << dir_ << "/broker.log\n"
         << "log_type all\n"
         << "connection_messages true\n"
         << "set_tcp_nodelay true\n";
}

Mosquitto::~Mosquitto() {
    // The broker writes into dir_ as it ends, so it must be reaped before the directory goes.
    stop();
    if(!dir_.empty()) run({"rm", "-rf", dir_});
}

bool Mosquitto::available() {
    return run({"sh", "-c", "command -v mosquitto && command -v mosquitto_sub && command -v mosquitto_rr"}) == 0;
}

bool Mosquitto::start() {
    if(pid_ > 0) return true;
    pid_ = spawn({"mosquitto", "-c", dir_ + "/mosquitto.conf"}, "");
    if(pid_ < 0) return false;
    // Up to 500 probes 10 ms apart, about 5 s. On a time-out pid_ stays set, so stop() still ends
    // the child.
    for(int i = 0; i < 500; i++) {
        const int fd = host_connect(port_);
        if(fd >= 0) {
            host_close(fd);
            return true;
        }
        sleep_ms(10);
    }
    return false;
}

void Mosquitto::stop() {
    if(pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status;
    waitpid(pid_, &status, 0);
    // Lets start() run again with the same config, port and saved sessions.
    pid_ = -1;
}

std::string Mosquitto::log() const {
    return read_file(dir_ + "/broker.log");
}

Program::Program(const std::vector<std::string>& argv, const std::string& out_path) : out_(out_path) {
    pid_ = spawn(argv, out_path);
}

Program::~Program() {
    // wait(0) polls once and reaps a child that already ended; only one still running gets the
    // signal.
    if(pid_ > 0 && wait(0) < 0) {
        kill(pid_, SIGTERM);
        waitpid(pid_, &status_, 0);
    }
}

int Program::wait(uint32_t ms) {
    // Once the child has ended, repeated calls return the stored status. A failed spawn leaves it
    // at -1.
    if(pid_ <= 0) return status_;
    for(uint32_t waited = 0;; waited += 10) {
        int status;
        if(waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            // Death by any signal reports as 128, without the signal's number.
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128;
            return status_;
        }
        // Checked after the poll, so ms = 25 polls at 0, 10, 20 and 30 before giving up.
        if(waited >= ms) return -1;
        sleep_ms(10);
    }
}

std::string Program::output() const {
    return read_file(out_);
}

int run(const std::vector<std::string>& argv) {
    const pid_t pid = spawn(argv, "");
    if(pid < 0) return -1;
    int status;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

int host_connect(uint16_t port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if(connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
        close(fd);
        return -1;
    }
    // Set only after connect, which therefore blocks and gives a final result.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    // The relay forwards each piece as it comes: no waiting for an ACK of the last one.
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    return fd;
}

long host_send(int fd, const void* data, size_t len) {
    size_t done = 0;
    while(done < len) {
        // Without MSG_NOSIGNAL, a send to a closed peer would raise SIGPIPE and by default end the
        // whole test program.
        const ssize_t n = send(fd, static_cast<const char*>(data) + done, len - done, MSG_NOSIGNAL);
        if(n > 0) {
            done += size_t(n);
        } else if(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // The socket buffer is full: retry until there is room, with no time limit.
            sleep_ms(1);
        } else {
            return -2;
        }
    }
    return long(done);
}

long host_recv(int fd, void* data, size_t len) {
    const ssize_t n = recv(fd, data, len, 0);
    if(n >= 0) return long(n);
    // Relay::pump() idles on -1 but ends the connection on -2, so the two must stay distinct.
    return (errno == EAGAIN || errno == EWOULDBLOCK) ? -1 : -2;
}

void host_close(int fd) {
    if(fd >= 0) close(fd);
}

} // namespace tazu_test
