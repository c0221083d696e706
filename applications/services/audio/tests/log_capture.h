// The firmware's log kept in memory for the audio tests (host code): `capture` is the handler to
// add; `log_text` is read only after the threads that log have settled.
#pragma once

#include <vuxo/core/kernel.h>

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

inline std::mutex log_lock;
inline std::string log_text;

inline void capture(const uint8_t* data, size_t size, void*) {
    std::lock_guard<std::mutex> guard(log_lock);
    log_text.append(reinterpret_cast<const char*>(data), size);
}

inline bool log_has(const std::string& text) {
    std::lock_guard<std::mutex> guard(log_lock);
    return log_text.find(text) != std::string::npos;
}

// Polls `condition` every 5 ms for at most `ms`.
template <typename F> bool wait_until(F condition, int ms = 20000) {
    for(int i = 0; i < ms; i += 5) {
        if(condition()) return true;
        vuxo_delay_ms(5);
    }
    return condition();
}
