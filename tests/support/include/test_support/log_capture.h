// The firmware's log kept in memory for tests on the virtual board (host code): add `log_capture`
// as a log handler, then ask what was printed. Waits are bounded: a loaded host is slow, so a test
// waits for what it needs instead of expecting it within a fixed time.
#pragma once

#include <vuxo/core/kernel.h>

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

inline std::mutex log_lock;
inline std::string log_text;

inline void log_capture(const uint8_t* data, size_t size, void*) {
    std::lock_guard<std::mutex> guard(log_lock);
    log_text.append(reinterpret_cast<const char*>(data), size);
}

inline size_t log_count(const std::string& text) {
    std::lock_guard<std::mutex> guard(log_lock);
    size_t n = 0;
    for(size_t at = log_text.find(text); at != std::string::npos; at = log_text.find(text, at + 1)) n++;
    return n;
}

inline bool log_has(const std::string& text) {
    return log_count(text) > 0;
}

// The last `bytes` of the log, for a failure's message.
inline std::string log_tail(size_t bytes = 3000) {
    std::lock_guard<std::mutex> guard(log_lock);
    return log_text.size() > bytes ? log_text.substr(log_text.size() - bytes) : log_text;
}

// What was printed so far, and the log emptied.
inline std::string log_take() {
    std::lock_guard<std::mutex> guard(log_lock);
    std::string text;
    text.swap(log_text);
    return text;
}

// Polls `condition` every 5 ms for at most `ms`; called from a firmware thread.
template <typename F> bool wait_until(F condition, int ms = 30000) {
    for(int i = 0; i < ms; i += 5) {
        if(condition()) return true;
        vuxo_delay_ms(5);
    }
    return condition();
}
