// The co-processor simulator's process: started once by the launcher with its ends of the
// wires on the file descriptors named by the options.
#include "coproc.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/prctl.h>

namespace {

[[noreturn]] void usage() {
    fprintf(stderr,
            "usage: tazu_coproc --usart1-fd N --usart2-fd N --lines-fd N --control-fd N [--hash XXXXXXXX] "
            "[--no-pacing] [--quiet] [--wifi-forward HOST_PORT:DEVICE_PORT]... [--tls-dir DIR]\n");
    exit(2);
}

int fd_value(const char* text) {
    char* end = nullptr;
    const long v = strtol(text, &end, 10);
    if(!*text || *end || v < 0 || v > 65535) usage();
    return static_cast<int>(v);
}

} // namespace

int main(int argc, char** argv) {
    coproc::Options opt;
    for(int i = 1; i < argc; i++) {
        const std::string a = argv[i];
        auto value = [&]() -> const char* {
            if(i + 1 >= argc) usage();
            return argv[++i];
        };
        if(a == "--usart1-fd")
            opt.usart1 = fd_value(value());
        else if(a == "--usart2-fd")
            opt.usart2 = fd_value(value());
        else if(a == "--lines-fd")
            opt.lines = fd_value(value());
        else if(a == "--control-fd")
            opt.control = fd_value(value());
        else if(a == "--hash") {
            opt.hash = value();
            if(opt.hash.size() != 8) {
                fprintf(stderr, "tazu_coproc: the build hash has 8 characters\n");
                return 2;
            }
        } else if(a == "--no-pacing")
            opt.pacing = false;
        else if(a == "--tls-dir")
            opt.tls.dir = value(); // the device key and certificates, made at provisioning
        else if(a == "--quiet")
            opt.quiet = opt.wifi.quiet = true;
        else if(a == "--wifi-forward") {
            // A port of 127.0.0.1 forwarded to the device's on the joined network.
            unsigned host = 0, device = 0;
            char end = 0;
            if(sscanf(value(), "%u:%u%c", &host, &device, &end) != 2 || !host || host > 65535 || !device ||
               device > 65535) {
                usage();
            }
            opt.wifi.forwards.push_back({static_cast<uint16_t>(host), static_cast<uint16_t>(device)});
        } else
            usage();
    }
    if(opt.usart1 < 0 || opt.lines < 0 || opt.control < 0) usage();
    signal(SIGPIPE, SIG_IGN);
    // The CTS flapping and the pacing wait tens of microseconds.
    prctl(PR_SET_TIMERSLACK, 1000UL);
    coproc::Coproc(opt).run();
    return 0;
}
