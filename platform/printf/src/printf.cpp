// Format parser, integer and text conversions, and the public entry points.
#include <printf/printf.h>

#include <limits.h>
#include <stdint.h>
#include <string.h>
#include <wchar.h>

#include <type_traits>

#include "format.h"

namespace tp {
namespace {

// Walks a format string once, copying literal characters to an Out and turning each %
// specification into a Conversion that a formatting function prints. The public functions differ
// in the sink they build, a bounded buffer or a callback, and lead to the same parser loop, run.
// Arguments are taken strictly in the order width, precision, value, so reading one with the wrong
// type upsets those after it. Fields go out without an intermediate copy, so their lengths are
// worked out before the first character. The Out's running count becomes the return value, and a
// failure gives -1 but leaves characters already sent in place.
enum class Length { None, Char, Short, Long, LongLong, Max, Size, Ptrdiff, LongDouble };

using SignedSize = std::make_signed_t<size_t>;
using UnsignedPtrdiff = std::make_unsigned_t<ptrdiff_t>;

// Writes `magnitude` in `base` backwards into the end of `buffer`; returns the digit count.
size_t to_digits(char* end, unsigned long long magnitude, unsigned base, bool upper) {
    const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    char* p = end;
    if(base == 10) {
        // 32-bit divisions where the value allows: the device has no 64-bit divide instruction.
        while(magnitude > UINT32_MAX) {
            *--p = digits[magnitude % 10];
            magnitude /= 10;
        }
        // The value fits 32 bits from here on. For 4294967296 the loop above runs once, writes '6'
        // and leaves 429496729.
        uint32_t small = static_cast<uint32_t>(magnitude);
        // Testing at the end gives zero its single digit '0'; a caller that wants no digits must
        // skip the call.
        do {
            *--p = digits[small % 10];
            small /= 10;
        } while(small);
    } else {
        // Bases other than 10 must be 8 or 16, since a digit is taken by masking with base - 1 and
        // removed by a shift of 4 or 3 bits.
        const unsigned shift = base == 16 ? 4 : 3;
        do {
            *--p = digits[magnitude & (base - 1)];
            magnitude >>= shift;
        } while(magnitude);
    }
    // The digits occupy the last bytes before `end`, without a terminator, so the caller finds the
    // first one at end minus this count.
    return static_cast<size_t>(end - p);
}

// Sign and magnitude are separate so that the most negative long long can be held: its magnitude
// does not fit the signed type.
struct Integer {
    unsigned long long magnitude = 0;
    bool negative = false;
    bool is_signed = false;  // d i: the + and space flags apply
    bool is_pointer = false; // p: always 0x
};

// Lays a field out as spaces, prefix, zeros, digits, spaces. The zeros serve both precision and
// zero padding: for 42 with %+06d the prefix and digits take 3 characters, so 3 zeros are added
// and the result is +00042.
void format_integer(Out& out, const Conversion& conv, const Integer& value) {
    const char c = conv.letter;
    const unsigned base = (c == 'o') ? 8 : (c == 'x' || c == 'X' || c == 'p') ? 16 : 10;
    const bool alt = conv.flags & FlagAlt;

    // A 64-bit value needs at most 22 octal digits. Zeros from precision or width are only
    // counted, never stored here, so they cannot outgrow the buffer.
    char buffer[24];
    char* const end = buffer + sizeof(buffer);
    size_t digits = 0;
    // A zero with precision 0 has no digits at all (but %p always shows its value).
    if(value.magnitude != 0 || conv.precision != 0 || value.is_pointer) {
        digits = to_digits(end, value.magnitude, base, c == 'X');
    }

    size_t zeros = 0;
    // Precision is a minimum number of digits: %.5d of 42 adds three zeros, while %.1d of 42 adds
    // none and cuts nothing.
    if(conv.precision > 0 && static_cast<size_t>(conv.precision) > digits) {
        zeros = static_cast<size_t>(conv.precision) - digits;
    }
    // With %#o, 8 becomes 010, but a plain 0 stays 0 because it already starts with a zero. With
    // %#.0o a zero has no digits and gets its only one here; digits == 0 must be tested first, as
    // end[0] lies outside the buffer.
    if(base == 8 && alt && zeros == 0 && (digits == 0 || end[-static_cast<ptrdiff_t>(digits)] != '0')) {
        zeros = 1; // '#' makes the first octal digit a zero
    }

    char prefix[3];
    size_t prefix_length = 0;
    if(value.negative) {
        prefix[prefix_length++] = '-';
    } else if(value.is_signed && (conv.flags & FlagPlus)) {
        prefix[prefix_length++] = '+';
    } else if(value.is_signed && (conv.flags & FlagSpace)) {
        prefix[prefix_length++] = ' ';
    }
    // A zero printed with %#x gets no 0x, whereas a null pointer does.
    if(value.is_pointer || (base == 16 && alt && value.magnitude != 0)) {
        prefix[prefix_length++] = '0';
        prefix[prefix_length++] = c == 'X' ? 'X' : 'x';
    }

    size_t length = prefix_length + zeros + digits;
    const bool left = conv.flags & FlagLeft;
    // An explicit precision or left alignment switches zero padding off. The padding joins `zeros`
    // so that it lands after the sign or 0x, and the length is recomputed so that no spaces are
    // added as well.
    if(!left && (conv.flags & FlagZero) && conv.precision < 0) {
        zeros += padding(conv, length);
        length = prefix_length + zeros + digits;
    }
    const size_t pad = padding(conv, length);
    if(!left) out.repeat(' ', pad);
    out.write(prefix, prefix_length);
    out.repeat('0', zeros);
    out.write(end - digits, digits);
    if(left) out.repeat(' ', pad);
}

// The length alone decides what is written, so the text needs no terminator and may contain a zero
// byte, as %c of 0 does.
void format_text(Out& out, const Conversion& conv, const char* text, size_t length) {
    const size_t pad = padding(conv, length);
    const bool left = conv.flags & FlagLeft;
    if(!left) out.repeat(' ', pad);
    out.write(text, length);
    if(left) out.repeat(' ', pad);
}

// Length of a text, reading at most `precision` bytes when one is given.
size_t text_length(const char* text, int precision) {
    // Without a precision the text must be terminated. With one it need not be: %.3s takes 3 bytes
    // of "abcdef" and 2 of "ab".
    if(precision < 0) return strlen(text);
    const void* zero = memchr(text, 0, static_cast<size_t>(precision));
    return zero ? static_cast<size_t>(static_cast<const char*>(zero) - text) : static_cast<size_t>(precision);
}

// Wide texts are printed as ASCII; anything else cannot be represented without a locale.
bool format_wide_text(Out& out, const Conversion& conv, const wchar_t* text) {
    static constexpr wchar_t null_text[] = L"(null)";
    if(!text) text = null_text;
    size_t length = 0;
    // The precision is tested before the element is read, so an unterminated array is fine up to
    // that length. The scan finishes before any output, so a rejected text leaves no partial
    // field.
    while((conv.precision < 0 || length < static_cast<size_t>(conv.precision)) && text[length] != 0) {
        // The unsigned cast turns negative values, possible where wchar_t is signed, into large
        // ones that are rejected too.
        if(static_cast<unsigned long>(text[length]) >= 0x80) return false;
        ++length;
    }
    const size_t pad = padding(conv, length);
    const bool left = conv.flags & FlagLeft;
    if(!left) out.repeat(' ', pad);
    for(size_t i = 0; i < length; ++i) out.put(static_cast<char>(text[i]));
    if(left) out.repeat(' ', pad);
    return true;
}

// Reads a decimal number, saturating at INT_MAX.
int parse_number(const char*& p) {
    // Wider than int so that the step past the limit fits: at most 2147483647 * 10 + 9 before it
    // is clamped. Excess digits are still consumed, and no digits at all gives 0.
    long long value = 0;
    while(*p >= '0' && *p <= '9') {
        value = value * 10 + (*p - '0');
        if(value > INT_MAX) value = INT_MAX;
        ++p;
    }
    return static_cast<int>(value);
}

int run(Out& out, const char* format, va_list args) {
    if(!format) return -1;
    va_list ap;
    // Arguments are read from a copy, which needs its own va_end. Errors inside the loop therefore
    // break out instead of returning.
    va_copy(ap, args);
    int result = 0;
    const char* p = format;
    while(*p) {
        if(*p != '%') {
            out.put(*p++);
            continue;
        }
        ++p;
        Conversion conv;
        // Flags may come in any order and repeat. Since '0' is consumed here, the width in %08d is
        // 8 with the zero flag set.
        for(bool more = true; more;) {
            switch(*p) {
            case '-':
                conv.flags |= FlagLeft;
                ++p;
                break;
            case '+':
                conv.flags |= FlagPlus;
                ++p;
                break;
            case ' ':
                conv.flags |= FlagSpace;
                ++p;
                break;
            case '#':
                conv.flags |= FlagAlt;
                ++p;
                break;
            case '0':
                conv.flags |= FlagZero;
                ++p;
                break;
            default: more = false; break;
            }
        }
        if(*p == '*') {
            const int width = va_arg(ap, int);
            if(width < 0) {
                conv.flags |= FlagLeft;
                // A width of -8 means left-aligned in 8 columns. Negating as unsigned also works
                // for INT_MIN.
                conv.width = 0u - static_cast<unsigned>(width);
            } else {
                conv.width = static_cast<size_t>(width);
            }
            ++p;
        } else {
            conv.width = static_cast<size_t>(parse_number(p));
            if(*p == '$') { // positional arguments are not supported
                result = -1;
                // Not inside a switch, so this leaves the parsing loop itself.
                break;
            }
        }
        if(*p == '.') {
            ++p;
            if(*p == '*') {
                const int precision = va_arg(ap, int);
                conv.precision = precision < 0 ? -1 : precision;
                ++p;
            } else {
                // A point without digits means precision 0, which differs from the -1 of no
                // precision: %.f prints no fraction.
                conv.precision = parse_number(p);
            }
        }

        Length length = Length::None;
        switch(*p) {
        case 'h':
            ++p;
            length = (*p == 'h') ? (++p, Length::Char) : Length::Short;
            break;
        case 'l':
            ++p;
            length = (*p == 'l') ? (++p, Length::LongLong) : Length::Long;
            break;
        case 'j':
            ++p;
            length = Length::Max;
            break;
        case 'z':
            ++p;
            length = Length::Size;
            break;
        case 't':
            ++p;
            length = Length::Ptrdiff;
            break;
        case 'L':
            ++p;
            length = Length::LongDouble;
            break;
        default: break;
        }

        conv.letter = *p;
        // The terminator is not stepped over, so a format that ends early cannot push `p` past its
        // end.
        if(*p) ++p;
        switch(conv.letter) {
        case 'd':
        case 'i': {
            long long v;
            switch(length) {
            // Small types arrive promoted to int and are narrowed back here: %hhd of 200 prints
            // -56.
            case Length::Char: v = static_cast<signed char>(va_arg(ap, int)); break;
            case Length::Short: v = static_cast<short>(va_arg(ap, int)); break;
            case Length::Long: v = va_arg(ap, long); break;
            case Length::LongLong:
            case Length::LongDouble: v = va_arg(ap, long long); break;
            case Length::Max: v = va_arg(ap, intmax_t); break;
            case Length::Size: v = va_arg(ap, SignedSize); break;
            case Length::Ptrdiff: v = va_arg(ap, ptrdiff_t); break;
            default: v = va_arg(ap, int); break;
            }
            Integer value;
            value.is_signed = true;
            value.negative = v < 0;
            // Negating in unsigned arithmetic avoids signed overflow for the smallest long long,
            // giving 2^63.
            value.magnitude = v < 0 ? 0ull - static_cast<unsigned long long>(v) : static_cast<unsigned long long>(v);
            format_integer(out, conv, value);
            break;
        }
        case 'u':
        case 'o':
        case 'x':
        case 'X': {
            Integer value;
            switch(length) {
            case Length::Char: value.magnitude = static_cast<unsigned char>(va_arg(ap, unsigned)); break;
            case Length::Short: value.magnitude = static_cast<unsigned short>(va_arg(ap, unsigned)); break;
            case Length::Long: value.magnitude = va_arg(ap, unsigned long); break;
            case Length::LongLong:
            case Length::LongDouble: value.magnitude = va_arg(ap, unsigned long long); break;
            case Length::Max: value.magnitude = va_arg(ap, uintmax_t); break;
            case Length::Size: value.magnitude = va_arg(ap, size_t); break;
            case Length::Ptrdiff: value.magnitude = va_arg(ap, UnsignedPtrdiff); break;
            default: value.magnitude = va_arg(ap, unsigned); break;
            }
            format_integer(out, conv, value);
            break;
        }
        case 'p': {
            Integer value;
            value.is_pointer = true;
            value.magnitude = reinterpret_cast<uintptr_t>(va_arg(ap, void*));
            // The 0x comes from is_pointer, so clearing '#' loses nothing. Width, left alignment
            // and zero padding still apply.
            conv.flags &= ~(FlagPlus | FlagSpace | FlagAlt);
            format_integer(out, conv, value);
            break;
        }
        case 'c': {
            char c;
            if(length == Length::Long) {
                const wint_t w = va_arg(ap, wint_t);
                if(static_cast<unsigned long>(w) >= 0x80) {
                    result = -1;
                    break;
                }
                c = static_cast<char>(w);
            } else {
                c = static_cast<char>(va_arg(ap, int));
            }
            format_text(out, conv, &c, 1);
            break;
        }
        case 's': {
            if(length == Length::Long) {
                if(!format_wide_text(out, conv, va_arg(ap, const wchar_t*))) result = -1;
                break;
            }
            const char* text = va_arg(ap, const char*);
            if(!text) text = "(null)";
            // Precision also cuts the replacement for a null pointer: %.3s then prints "(nu".
            format_text(out, conv, text, text_length(text, conv.precision));
            break;
        }
        case 'f':
        case 'F':
        case 'e':
        case 'E':
        case 'g':
        case 'G':
        case 'a':
        case 'A': {
            const double v =
                (length == Length::LongDouble) ? static_cast<double>(va_arg(ap, long double)) : va_arg(ap, double);
            format_double(out, conv, v);
            break;
        }
        // Flags, width and precision parsed before this have no effect, so %5% prints a single
        // character.
        case '%': out.put('%'); break;
        default: // unknown conversion, %n, or the format ended after '%'
            result = -1;
            break;
        }
        // A break inside the switch leaves only the switch, so failed conversions are caught here.
        if(result < 0) break;
        if(out.count() > static_cast<size_t>(INT_MAX)) {
            result = -1;
            break;
        }
    }
    va_end(ap);
    if(result < 0) return result;
    // Literal characters skip the check inside the loop, so a long run of them at the end is
    // caught here.
    if(out.count() > static_cast<size_t>(INT_MAX)) return -1;
    return static_cast<int>(out.count());
}

int format_to_buffer(char* buffer, size_t size, const char* format, va_list args) {
    // Nothing is written for size 0, so the buffer may be null and the call just measures. Without
    // this branch size - 1 would wrap around.
    if(size == 0) {
        Out out = Out::to_buffer(nullptr, 0);
        return run(out, format, args);
    }
    Out out = Out::to_buffer(buffer, size - 1);
    const int result = run(out, format, args);
    // The limit left one byte free for this terminator. With size 4, "hello" is stored as "hel"
    // plus the zero at index 3, and the result is still 5. It is written after a failure too,
    // ending whatever was produced before it.
    buffer[out.count() < size - 1 ? out.count() : size - 1] = 0;
    return result;
}

void to_putchar(char c, void*) {
    _putchar(c);
}

} // namespace
} // namespace tp

extern "C" {

int tp_vsnprintf(char* buffer, size_t size, const char* format, va_list args) {
    return tp::format_to_buffer(buffer, size, format, args);
}

int tp_snprintf(char* buffer, size_t size, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const int result = tp_vsnprintf(buffer, size, format, args);
    va_end(args);
    return result;
}

int tp_vsprintf(char* buffer, const char* format, va_list args) {
    // No real limit applies, so the caller must provide room for the whole text and its
    // terminator.
    return tp::format_to_buffer(buffer, SIZE_MAX, format, args);
}

int tp_sprintf(char* buffer, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const int result = tp_vsprintf(buffer, format, args);
    va_end(args);
    return result;
}

int tp_vfctprintf(void (*out)(char character, void* arg), void* arg, const char* format, va_list args) {
    // An Out without a function would act as a buffer of limit 0, counting characters and
    // reporting success while dropping them all.
    if(!out) return -1;
    tp::Out sink = tp::Out::to_function(out, arg);
    return tp::run(sink, format, args);
}

int tp_fctprintf(void (*out)(char character, void* arg), void* arg, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const int result = tp_vfctprintf(out, arg, format, args);
    va_end(args);
    return result;
}

int tp_vprintf(const char* format, va_list args) {
    return tp_vfctprintf(tp::to_putchar, nullptr, format, args);
}

int tp_printf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    const int result = tp_vprintf(format, args);
    va_end(args);
    return result;
}

} // extern "C"
