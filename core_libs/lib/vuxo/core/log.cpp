/*
 * Passes log text to registered callbacks: formatted lines and number printers become strings for
 * vuxo_log_puts, which hands their bytes to vuxo_log_tx to walk the handler list. The level
 * filters formatted lines only; raw writes skip it. One recursive mutex guards the list and keeps
 * a line whole, and it must be recursive because vuxo_log_print_format holds it while its own
 * writes take it again. Interrupt context cannot wait for that mutex, so the two tx functions
 * branch on it first.
 */
#include "log.h"

#include "check.h"
#include "kernel.h"
#include "mutex.h"
#include "string.h"

#include <kernel/kernel.h>
#include <vuxo_hal/vuxo_hal_debug.h>
#include <atomic>
#include <stdlib.h>
#include <string.h>

namespace {

struct HandlerNode {
    VuxoLogHandler handler;
    HandlerNode* next;
};

// The mutex guards tx_handlers; log_level is read and written without it, so level calls cannot
// block.
struct VuxoLog {
    volatile uint8_t log_level;
    VuxoMutex* mutex;
    HandlerNode* tx_handlers;
};

VuxoLog vuxo_log = {VuxoLogLevelInfo, nullptr, nullptr};

struct LevelPresentation {
    const char* letter;
    const char* colour;
};

constexpr LevelPresentation presentation(VuxoLogLevel level) {
    switch(level) {
    case VuxoLogLevelError: return {"E", "\033[0;31m"};
    case VuxoLogLevelWarn: return {"W", "\033[0;33m"};
    case VuxoLogLevelInfo: return {"I", "\033[0;32m"};
    case VuxoLogLevelDebug: return {"D", "\033[0;34m"};
    case VuxoLogLevelTrace: return {"T", "\033[0;35m"};
    // Default and None land here and get a blank letter with the colour reset.
    default: return {" ", "\033[0m"};
    }
}

bool in_interrupt_or_masked() {
    return krn_in_isr() || krn_irq_masked();
}

// Takes the log mutex: waiting without limit once the scheduler runs, at once before.
bool lock() {
    // Before the scheduler starts no other thread could run to release the mutex, so waiting would
    // be pointless.
    uint32_t timeout = krn_scheduler_state() == KrnSchedulerNotStarted ? 0 : VuxoWaitForever;
    return vuxo_mutex_acquire(vuxo_log.mutex, timeout) == VuxoStatusOk;
}

void unlock() {
    vuxo_check(vuxo_mutex_release(vuxo_log.mutex) == VuxoStatusOk);
}

// Takes no lock itself: the caller either holds the mutex or is in a context that must not wait
// for it.
void send_to_handlers(const uint8_t* data, size_t size) {
    for(HandlerNode* node = vuxo_log.tx_handlers; node; node = node->next) {
        node->handler.callback(data, size, node->handler.context);
    }
}

} // namespace

const VuxoLogLevelDescription VUXO_LOG_LEVEL_DESCRIPTIONS[7] = {
    {"default", VuxoLogLevelDefault}, {"none", VuxoLogLevelNone}, {"error", VuxoLogLevelError},
    {"warn", VuxoLogLevelWarn},       {"info", VuxoLogLevelInfo}, {"debug", VuxoLogLevelDebug},
    {"trace", VuxoLogLevelTrace},
};

void vuxo_log_init(void) {
    vuxo_log.log_level = VuxoLogLevelInfo;
    vuxo_log.mutex = vuxo_mutex_alloc(VuxoMutexTypeRecursive);
    vuxo_log.tx_handlers = nullptr;
}

bool vuxo_log_add_handler(VuxoLogHandler handler) {
    vuxo_check(handler.callback);
    vuxo_check(lock());
    bool added = true;
    for(HandlerNode* node = vuxo_log.tx_handlers; node; node = node->next) {
        if(node->handler.callback == handler.callback && node->handler.context == handler.context) {
            added = false;
            break;
        }
    }
    if(added) {
        // The result is not tested because the firmware's malloc is bound to the system heap,
        // which halts when it runs out.
        auto* node = static_cast<HandlerNode*>(malloc(sizeof(HandlerNode)));
        node->handler = handler;
        node->next = vuxo_log.tx_handlers;
        vuxo_log.tx_handlers = node;
    }
    unlock();
    return added;
}

bool vuxo_log_remove_handler(VuxoLogHandler handler) {
    vuxo_check(lock());
    bool found = false;
    // link is the address of the pointer leading to the current node, so the head needs no special
    // case. With A, B, C and B removed, link stays at A's next, which now holds C, and C is
    // examined next.
    HandlerNode** link = &vuxo_log.tx_handlers;
    while(*link) {
        HandlerNode* node = *link;
        if(node->handler.callback == handler.callback && node->handler.context == handler.context) {
            *link = node->next;
            free(node);
            found = true;
        } else {
            link = &node->next;
        }
    }
    unlock();
    return found;
}

void vuxo_log_set_level(VuxoLogLevel level) {
    // The unsigned cast makes a negative value fail this test too.
    vuxo_check(static_cast<uint32_t>(level) <= VuxoLogLevelTrace);
    vuxo_log.log_level = level == VuxoLogLevelDefault ? VuxoLogLevelInfo : level;
}

VuxoLogLevel vuxo_log_get_level(void) {
    return static_cast<VuxoLogLevel>(vuxo_log.log_level);
}

bool vuxo_log_level_to_string(VuxoLogLevel level, const char** str) {
    for(const auto& row : VUXO_LOG_LEVEL_DESCRIPTIONS) {
        if(row.level == level) {
            *str = row.str;
            return true;
        }
    }
    return false;
}

bool vuxo_log_level_from_string(const char* str, VuxoLogLevel* level) {
    for(const auto& row : VUXO_LOG_LEVEL_DESCRIPTIONS) {
        if(strcmp(row.str, str) == 0) {
            *level = row.level;
            return true;
        }
    }
    return false;
}

void vuxo_log_print_format(VuxoLogLevel level, const char* tag, const char* format, ...) {
    // Higher numbers are more verbose: at Info (4) a Debug (5) line returns before any locking or
    // allocation, while Error (2) passes.
    if(level > vuxo_log.log_level) return;
    // The interrupt test comes first because both waiting for the mutex and allocating the string
    // are ruled out there.
    if(krn_in_isr() || !lock()) return;

    LevelPresentation look = presentation(level);
    VuxoString* line = vuxo_string_alloc();
    vuxo_string_printf(line, "%lu %s[%s][%s] \033[0m", static_cast<unsigned long>(vuxo_get_tick()), look.colour,
                       look.letter, tag);
    vuxo_log_puts(vuxo_string_get_cstr(line));

    // The prefix has already been sent, so the same string is reused for the message.
    vuxo_string_reset(line);
    va_list args;
    va_start(args, format);
    vuxo_string_vprintf(line, format, args);
    va_end(args);
    vuxo_log_puts(vuxo_string_get_cstr(line));

    vuxo_string_free(line);
    vuxo_log_puts("\r\n");
    unlock();
}

// Set for good by the crash report: from then on every byte also goes to the host's error stream,
// so a report is seen even when a thread held the log and the debug port got nothing. Atomic:
// threads still writing read it while the crashing one sets it.
std::atomic<bool> vuxo_log_crash_mirror{false};

void vuxo_log_tx(const uint8_t* data, size_t size) {
    // Comes before the early return below, so bytes dropped for the handlers still reach the
    // mirror.
    if(vuxo_log_crash_mirror) vuxo_hal_debug_crash_mirror(data, size);
    if(in_interrupt_or_masked()) {
        // A thread in the middle of a line keeps it whole: the bytes are dropped.
        if(vuxo_log.mutex && vuxo_mutex_get_owner(vuxo_log.mutex) != nullptr) return;
        send_to_handlers(data, size);
        return;
    }
    // In a thread a failed lock halts instead of losing the output.
    vuxo_check(lock());
    send_to_handlers(data, size);
    unlock();
}

void vuxo_log_tx_urgent(const uint8_t* data, size_t size) {
    // The thread case is left entirely to vuxo_log_tx, which mirrors for itself, so no byte is
    // mirrored twice.
    if(!in_interrupt_or_masked()) {
        vuxo_log_tx(data, size);
        return;
    }
    if(vuxo_log_crash_mirror) vuxo_hal_debug_crash_mirror(data, size);
    send_to_handlers(data, size);
}

void vuxo_log_puts(const char* str) {
    vuxo_check(str);
    vuxo_log_tx(reinterpret_cast<const uint8_t*>(str), strlen(str));
}

void vuxo_log_putu32(uint32_t value) {
    // Ten digits for 4294967295 plus the terminator. Digits fill from the right: 305 stores 5, 0,
    // 3 and ends with at = 7. The do-while makes 0 print as "0".
    char text[11];
    size_t at = sizeof(text) - 1;
    text[at] = '\0';
    do {
        text[--at] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while(value);
    vuxo_log_puts(&text[at]);
}

void vuxo_log_puthex32(uint32_t value) {
    static constexpr char digits[] = "0123456789abcdef";
    // Eight hex digits, one per four bits, plus the terminator; 0x1a0 stores 0, a, 1 from the
    // right and prints "1a0".
    char text[9];
    size_t at = sizeof(text) - 1;
    text[at] = '\0';
    do {
        text[--at] = digits[value & 0xF];
        value >>= 4;
    } while(value);
    vuxo_log_puts(&text[at]);
}
