// Test peers on the host: a mosquitto broker on 127.0.0.1 with a config made here (plain
// listener, its log kept), its command-line clients, and the host sockets a relay needs to bring
// the broker into lwIP's loopback. Host code only: kept out of the files that include lwIP's
// socket names.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include <string>
#include <vector>

namespace tazu_test {

class Mosquitto {
public:
    // A directory of its own and a free port; nothing runs until start().
    Mosquitto();
    ~Mosquitto();
    Mosquitto(const Mosquitto&) = delete;
    Mosquitto& operator=(const Mosquitto&) = delete;

    static bool available(); // the broker and its clients are installed
    // Starts the broker (persistent sessions kept over a restart) and waits until it listens.
    bool start();
    // SIGTERM and wait: the broker saves its sessions as it ends.
    void stop();
    uint16_t port() const { return port_; }
    const std::string& dir() const { return dir_; }
    std::string log() const;

private:
    std::string dir_;
    uint16_t port_ = 0;
    pid_t pid_ = -1;
};

// A program running in the background with its standard output to a file.
class Program {
public:
    Program(const std::vector<std::string>& argv, const std::string& out_path);
    ~Program(); // SIGTERM unless it ended
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;
    // Waits (bounded) for its end; its exit status, or -1 when it still runs.
    int wait(uint32_t ms);
    std::string output() const;

private:
    pid_t pid_ = -1;
    std::string out_;
    int status_ = -1;
};

// Runs a command to its end (bounded by the command itself): its exit status.
int run(const std::vector<std::string>& argv);

// Host TCP to 127.0.0.1 for the relay: -1 on failure. recv: bytes, 0 at the end, -1 nothing yet
// (non-blocking), -2 on an error.
int host_connect(uint16_t port);
long host_send(int fd, const void* data, size_t len);
long host_recv(int fd, void* data, size_t len);
void host_close(int fd);

} // namespace tazu_test
