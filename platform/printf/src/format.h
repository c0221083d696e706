// Internals shared by the format parser and the floating-point conversions.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace tp {

// Where formatted characters go. A buffer keeps the first `limit` characters; a function gets
// every one. The count is of all characters, kept or not.
class Out {
public:
    static Out to_buffer(char* buffer, size_t limit) {
        Out out;
        out.buffer_ = buffer;
        out.limit_ = limit;
        return out;
    }
    static Out to_function(void (*function)(char, void*), void* arg) {
        Out out;
        out.function_ = function;
        out.arg_ = arg;
        return out;
    }

    void put(char c) {
        if(function_) {
            function_(c, arg_);
        } else if(count_ < limit_) {
            buffer_[count_] = c;
        }
        ++count_;
    }
    void repeat(char c, size_t n) {
        while(n--) put(c);
    }
    void write(const char* text, size_t n) {
        for(size_t i = 0; i < n; ++i) put(text[i]);
    }
    size_t count() const { return count_; }

private:
    Out() = default;
    void (*function_)(char, void*) = nullptr;
    void* arg_ = nullptr;
    char* buffer_ = nullptr;
    size_t limit_ = 0;
    size_t count_ = 0;
};

enum Flag : unsigned {
    FlagLeft = 1u << 0,  // '-'
    FlagPlus = 1u << 1,  // '+'
    FlagSpace = 1u << 2, // ' '
    FlagAlt = 1u << 3,   // '#'
    FlagZero = 1u << 4,  // '0'
};

struct Conversion {
    unsigned flags = 0;
    size_t width = 0;
    int precision = -1; // -1: none given
    char letter = 0;
};

// Spaces (or zeros) around a field of `length` characters.
inline size_t padding(const Conversion& conv, size_t length) {
    return conv.width > length ? conv.width - length : 0;
}

// f F e E g G a A
void format_double(Out& out, const Conversion& conv, double value);

} // namespace tp
