// Faults: the host's signals become the processor's fault exceptions. The status registers are
// set as the core would set them and the firmware's handler in the vector table runs, on the
// thread's alternate signal stack so that a stack overflow can still be reported.
#include "board.h"

#include <csignal>
#include <cstring>
#include <sys/mman.h>
#include <unistd.h>

namespace board {

namespace {

constexpr size_t kAltStack = 64 * 1024;

void say(const char* text) {
    ssize_t n = write(STDERR_FILENO, text, strlen(text));
    (void)n;
}

void on_fault(int signal, siginfo_t* info, void*) {
    static thread_local int depth = 0;
    if(depth++ > 0) {
        say("board: fault inside the fault handler\n");
        _exit(BOARD_EXIT_CRASH);
    }
    const uint32_t address = chip_bus_address(info->si_addr);
    uint32_t exception = ChipExceptionUsageFault, status = 0, enable = ChipScb::HandlerUsageFaultEnable;
    switch(signal) {
    case SIGSEGV:
        exception = ChipExceptionMemManage;
        enable = ChipScb::HandlerMemFaultEnable;
        status = ChipScb::FaultMemData | ChipScb::FaultMemAddressValid;
        break;
    case SIGBUS:
        exception = ChipExceptionBusFault;
        enable = ChipScb::HandlerBusFaultEnable;
        status = ChipScb::FaultBusPrecise | ChipScb::FaultBusAddressValid;
        break;
    case SIGFPE: status = ChipScb::FaultUsageDivideByZero; break;
    default: status = ChipScb::FaultUsageUndefined; break;
    }
    ChipVector entry = 0;
    {
        Board& b = the();
        Guard guard(lock());
        const bool separate = b.scb.read(BOARD_OFF(ChipScb, handler_control)) & enable;
        if(!separate) exception = ChipExceptionHardFault; // escalates
        b.scb.set_fault(status, address, address, !separate);
        entry = vector_entry(b.scb.vector_table(), exception);
    }
    if(entry == 0) {
        say("board: fault with no handler in the vector table: locked up\n");
        _exit(BOARD_EXIT_CRASH);
    }
    reinterpret_cast<void (*)(void)>(entry)();
    _exit(BOARD_EXIT_CRASH); // fault handlers do not return
}

} // namespace

void prepare_thread() {
    stack_t current{};
    if(sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE)) return;
    void* map = mmap(nullptr, kAltStack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if(map == MAP_FAILED) return;
    stack_t alt{};
    alt.ss_sp = map;
    alt.ss_size = kAltStack;
    sigaltstack(&alt, nullptr);
}

void install_fault_handlers() {
    prepare_thread();
    struct sigaction action {};
    action.sa_sigaction = on_fault;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    for(int signal : {SIGSEGV, SIGBUS, SIGILL, SIGFPE}) sigaction(signal, &action, nullptr);
}

} // namespace board
