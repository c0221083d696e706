// Host-side helpers shared by the toolbox tests.
#pragma once

#include <storage_double.h>

#include <vuxo/core/log.h>
#include <vuxo/core/string.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace toolbox_test {

// Owns a firmware string for the length of a test.
struct Str {
    VuxoString* v;
    // The allocation belongs to this object and is released in the destructor; copying is deleted
    // because two owners would free the same string twice.
    explicit Str(const char* text = "") : v(vuxo_string_alloc_set_str(text)) {}
    ~Str() { vuxo_string_free(v); }
    Str(const Str&) = delete;
    Str& operator=(const Str&) = delete;
    // Lets a Str be passed straight to firmware functions. The pointer is only borrowed and dies
    // with the Str.
    operator VuxoString*() const { return v; }
    std::string text() const { return vuxo_string_get_cstr(v); }
};

// Returns what the command wrote to stdout. The exit status is dropped and a failed popen gives an
// empty string, so callers have to judge success from the text or from files.
inline std::string run(const std::string& cmd) {
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if(!p) return out;
    char buf[4096];
    size_t n;
    while((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}

// A file that cannot be opened reads as an empty string, without an error.
inline std::string read_host(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

inline void write_host(const std::string& path, const std::string& data) {
    // Replaces earlier contents. The stream is flushed and closed on return, so a command started
    // next sees the whole file.
    std::ofstream f(path, std::ios::binary);
    f.write(data.data(), static_cast<std::streamsize>(data.size()));
}

inline std::string temp_dir() {
    // mkdtemp fills in the Xs in place, so this must be a writable array and not a pointer to a
    // literal.
    char tmpl[] = "/tmp/tazu_toolbox_XXXXXX";
    const char* d = mkdtemp(tmpl);
    return d ? d : "/tmp";
}

inline void put(const std::string& path, const std::string& data) {
    storage_double_put(path.c_str(), data.data(), data.size());
}

// The content of a file in the double; "<missing>" when there is none.
inline std::string get(const std::string& path) {
    size_t size = 0;
    const uint8_t* data = storage_double_peek(path.c_str(), &size);
    return data ? std::string(reinterpret_cast<const char*>(data), size) : std::string("<missing>");
}

// Collects log lines (all levels) while alive.
class LogCapture {
public:
    // Lowers the threshold to Trace so that no level is filtered out. The handler holds this
    // object's address, so the object must stay put until the destructor has removed it.
    LogCapture() {
        previous_ = vuxo_log_get_level();
        vuxo_log_set_level(VuxoLogLevelTrace);
        vuxo_log_add_handler({callback, this});
    }
    ~LogCapture() {
        // Names the same callback and context pair that was registered.
        vuxo_log_remove_handler({callback, this});
        vuxo_log_set_level(previous_);
    }
    // Returns a copy made under the lock, so the caller can search it while other threads go on
    // logging. contains() relies on this and takes no lock itself.
    std::string text() {
        std::lock_guard<std::mutex> lock(mutex_);
        return text_;
    }
    bool contains(const std::string& s) { return text().find(s) != std::string::npos; }

private:
    // Static because the log takes a plain function pointer; the object arrives through context.
    static void callback(const uint8_t* data, size_t size, void* context) {
        auto* self = static_cast<LogCapture*>(context);
        std::lock_guard<std::mutex> lock(self->mutex_);
        self->text_.append(reinterpret_cast<const char*>(data), size);
    }
    std::mutex mutex_;
    std::string text_;
    VuxoLogLevel previous_;
};

} // namespace toolbox_test
