// The host's C library is the reference: every case is formatted by both and compared.
#include <printf/printf.h>

#include <float.h>
#include <gtest/gtest.h>
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <wchar.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

namespace {

// Collects what tp_printf and tp_vprintf send through _putchar. Text accumulates across calls, so
// a test clears it before each call that it checks.
std::string console;

} // namespace

// The printf library calls this hook by its plain C name, so it needs external linkage and stands
// outside the unnamed namespaces.
extern "C" void _putchar(char character) {
    console.push_back(character);
}

namespace {

// Wrapping the calls in std::function lets cases with different argument types share one vector.
// The line is stored because the expectations sit in a shared loop, whose own position would not
// tell which case failed.
struct Case {
    const char* format;
    // CASE captures by reference, so a Case must run while the variables named in its arguments
    // still live.
    std::function<int(char*, size_t)> ours;
    std::function<int(char*, size_t)> host;
    int line;
};

// Each case keeps its format a literal so that the compiler checks the arguments against it.
#define CASE(fmt, ...)                                                                    \
    Case {                                                                                \
        fmt, [&](char* b, size_t n) { return tp_snprintf(b, n, fmt, __VA_ARGS__); },      \
            [&](char* b, size_t n) { return snprintf(b, n, fmt, __VA_ARGS__); }, __LINE__ \
    }

void expect_same(const std::vector<Case>& cases) {
    for(const Case& c : cases) {
        // Not every result fits: seven conversions of DBL_MAX in one format give over 7 * 309 =
        // 2163 characters. Both sides then cut at 2047, and the returned full lengths still
        // compare the part that was lost.
        char ours[2048];
        char host[2048];
        const int ours_length = c.ours(ours, sizeof(ours));
        const int host_length = c.host(host, sizeof(host));
        // The length is checked apart from the text, since a wrong return value can accompany
        // correct output. EXPECT rather than ASSERT lets the remaining cases run after a failure.
        EXPECT_EQ(ours_length, host_length) << c.format << " (line " << c.line << ")";
        EXPECT_STREQ(ours, host) << c.format << " (line " << c.line << ")";
    }
}

// The edge cases are easy to break. A zero with precision 0 prints no digits, yet %#.0o still
// prints 0. The hh and h sizes wrap first, so 300 becomes 44 and 70000 becomes 4464. A width of -6
// from an argument means left-justify in 6, and a precision of -1 counts as none. INT64_MIN has a
// magnitude that its signed type cannot hold.
TEST(Printf, IntegersMatchTheHost) {
    expect_same({
        CASE("%d %i %u", 0, -1, 0u),
        CASE("%d %d", INT32_MAX, INT32_MIN),
        CASE("%u %x %X %o", UINT32_MAX, UINT32_MAX, 0xABCDEFu, 8u),
        CASE("[%.10u][%.1x][%.0x][%#.0x][%#.0o][%#.3o]", 123u, 0u, 0u, 0u, 0u, 8u),
        CASE("[%5d][%-5d][%05d][%5d][%+d][%+d][% d][% d]", 42, 42, -42, -42, 5, -5, 5, -5),
        CASE("[%.3d][%8.3d][%-8.3d][%.0d][%5.0d][%+.0d]", 7, -7, 7, 0, 0, 0),
        CASE("[%#x][%#X][%#o][%#o][%#x][%#10x][%#-10x][%#010x]", 255u, 255u, 8u, 0u, 0u, 255u, 255u, 255u),
        CASE("[%#5o][%#05o][%#.5o][%#.1o]", 8u, 8u, 8u, 8u),
        CASE("[%hhd][%hhd][%hhu][%hhx]", 300, -129, 257u, 0x1FFu),
        CASE("[%hd][%hd][%hu][%hx]", 70000, -32769, 70000u, 0x12345u),
        CASE("[%ld][%lu][%lx]", -123456789L, 4000000000UL, 0xDEADBEEFUL),
        CASE("[%lld][%lld][%llu][%llx][%llo]", (long long)INT64_MIN, (long long)INT64_MAX,
             (unsigned long long)UINT64_MAX, 0x123456789ABCDEFULL, (unsigned long long)UINT64_MAX),
        CASE("[%jd][%ju][%zu][%zx][%td][%tu]", INTMAX_MIN, UINTMAX_MAX, SIZE_MAX, (size_t)0x1234, PTRDIFF_MIN,
             (size_t)PTRDIFF_MAX),
        CASE("[%20lld][%-25lld][%025lld][%+.22lld]", (long long)INT64_MIN, (long long)INT64_MIN, (long long)INT64_MIN,
             (long long)INT64_MAX),
        CASE("[%*d][%-*d][%*d][%.*d][%.*d][%*.*d]", 6, 1, 6, 2, -6, 3, 4, 5, -1, 6, 8, 3, 7),
        CASE("[%x][%X]", 0x7fffffffu, 0x80000000u),
    });
}

// Precision limits the text before width pads it, so %10.2s of abc gives eight spaces and ab. The
// value 0xE9 must come out of %c as that single byte, and a negative precision argument takes the
// whole text.
TEST(Printf, TextsAndCharactersMatchTheHost) {
    expect_same({
        CASE("[%s][%10s][%-10s][%.2s][%.0s][%10.2s][%-10.2s]", "abc", "abc", "abc", "abc", "abc", "abc", "abc"),
        CASE("[%s][%5s]", "", ""),
        CASE("[%c][%3c][%-3c][%c]", 'x', 'y', 'z', 0xE9),
        CASE("[%*s][%-*s][%.*s][%.*s]", 8, "ab", 8, "ab", 1, "ab", -1, "ab"),
        CASE("[%ls][%5lc][%.2ls]", L"wide", static_cast<wint_t>(L'w'), L"wide"),
        CASE("plain text without conversions%s", ""),
    });
    // The precision bounds the read: the text need not end within it.
    const char unterminated[3] = {'a', 'b', 'c'};
    char buffer[8];
    EXPECT_EQ(tp_snprintf(buffer, sizeof(buffer), "%.3s", unterminated), 3);
    EXPECT_STREQ(buffer, "abc");
}

TEST(Printf, PointersAreZeroXAndLowercaseHex) {
    struct {
        const void* pointer;
        const char* format_result;
    } cases[] = {
        {reinterpret_cast<void*>(0x1234abcd), "0x1234abcd"},
        {reinterpret_cast<void*>(0x10), "0x10"},
        {nullptr, "0x0"},
    };
    for(const auto& c : cases) {
        char ours[32];
        char host[32];
        tp_snprintf(ours, sizeof(ours), "%p", c.pointer);
        EXPECT_STREQ(ours, c.format_result);
        // The text for a null pointer is each C library's own choice (glibc prints (nil)), so that
        // case is held only to the literal.
        if(c.pointer) {
            snprintf(host, sizeof(host), "%p", c.pointer);
            EXPECT_STREQ(ours, host);
        }
    }
    char buffer[32];
    tp_snprintf(buffer, sizeof(buffer), "[%12p][%-12p]", reinterpret_cast<void*>(0xbeef),
                reinterpret_cast<void*>(0xbeef));
    // The width counts the 0x prefix: 0xbeef is 6 characters, so 6 spaces fill the 12.
    EXPECT_STREQ(buffer, "[      0xbeef][0xbeef      ]");
}

// These cases are what the compiler's format checks exist to reject.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat"
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
#pragma GCC diagnostic ignored "-Wformat-overflow"

// Flags that other flags override.
TEST(Printf, OverriddenFlagsMatchTheHost) {
    // Minus beats 0, plus beats space, and for integers a precision switches zero padding off:
    // %08.3d of 7 gives five spaces and 007. The %s that ends the second case only gives CASE the
    // argument it needs.
    expect_same({
        CASE("[%-05d][%+ d][% +d][%08.3d][%-08.3d][%05s][%-05c]", 42, 5, 5, 7, 7, "ab", 'x'),
        CASE("[%%][%5%][%-5%]%s", "x"),
    });
}

TEST(Printf, NullTextPrintsNull) {
    char buffer[32];
    const char* nothing = nullptr;
    // The expected text is spelled out because a null %s argument is undefined for the host. Width
    // and precision apply to the substitute text as to any other: 8 + 10 + 5 = 23 characters with
    // the brackets.
    EXPECT_EQ(tp_snprintf(buffer, sizeof(buffer), "[%s][%8s][%.3s]", nothing, nothing, nothing), 23);
    EXPECT_STREQ(buffer, "[(null)][  (null)][(nu]");
}

// A failing format must still leave the text before the bad conversion in the buffer, NUL ended.
// Positional arguments and %n are refused, and written staying 0 proves that %n stored nothing.
// Wide text is accepted in the tests above but must fail here on a character beyond ASCII.
TEST(Printf, BadFormatsReturnNegative) {
    char buffer[16];
    int written = 0;
    EXPECT_LT(tp_snprintf(buffer, sizeof(buffer), "ab%y"), 0);
    EXPECT_STREQ(buffer, "ab");
    EXPECT_LT(tp_snprintf(buffer, sizeof(buffer), "ab%"), 0);
    EXPECT_STREQ(buffer, "ab");
    EXPECT_LT(tp_snprintf(buffer, sizeof(buffer), "%1$d", 1), 0);
    EXPECT_LT(tp_snprintf(buffer, sizeof(buffer), "%n", &written), 0);
    EXPECT_EQ(written, 0);
    EXPECT_LT(tp_snprintf(buffer, sizeof(buffer), "%lc", static_cast<wint_t>(0xE9)), 0);
    EXPECT_LT(tp_snprintf(buffer, sizeof(buffer), "%ls", L"caf\u00e9"), 0);
    const char* no_format = nullptr;
    EXPECT_LT(tp_snprintf(buffer, sizeof(buffer), no_format), 0);
}

#pragma GCC diagnostic pop

// Chosen for rounding and range. Values such as 0.125 and 2.5 are exact ties, which go to the even
// digit: %.0f of 2.5 is 2. Values such as 0.15 only look like ties, being stored slightly off.
// 9.9999999 and 999999.5 carry into a new digit, 9007199254740993 is 2^53 + 1 and has no exact
// double, and 5e-324 is the smallest subnormal.
const double kValues[] = {
    0.0,
    -0.0,
    1.0,
    -1.0,
    0.5,
    1.5,
    2.5,
    -2.5,
    0.125,
    0.375,
    1e-3,
    5e-4,
    0.05,
    0.15,
    0.25,
    0.35,
    0.45,
    4.35,
    123.456,
    -123.456,
    0.1,
    0.2,
    0.3,
    1.0 / 3,
    2.0 / 3,
    M_PI,
    -M_E,
    9.5,
    10.5,
    99.95,
    9.9999999,
    0.9999995,
    999999.5,
    1234567.0,
    123456.0,
    0.000123456,
    1e-5,
    1e-7,
    1e-10,
    1e15,
    9007199254740993.0,
    1.8e18,
    123456789012345678.0,
    999999999999999999.0,
    1e22,
    1e100,
    1e300,
    DBL_MAX,
    DBL_MIN,
    2.2250738585072009e-308,
    5e-324,
    DBL_EPSILON,
    4294967295.5,
    0.0078125,
};

// The long precisions reach the ends of the range: 5e-324 is 2^-1074 and has exactly 1074
// decimals, so %.1100f must print every one and then zeros, while %.330f has to round within its
// digits.
TEST(Printf, FixedNotationMatchesTheHost) {
    for(const double v : kValues) {
        // The case's format and line are the same for each value, so the trace is what identifies
        // the value in a failure.
        SCOPED_TRACE(testing::Message() << "value " << v);
        expect_same({
            CASE("%f|%.0f|%.1f|%.2f|%.3f|%.9f", v, v, v, v, v, v),
            CASE("%.17f|%.30f|%#.0f|%F|%lf|%Lf", v, v, v, v, v, static_cast<long double>(v)),
            CASE("[%10.3f][%-12.2f][%+f][% f][%012.4f][%-12.1f][%+08.2f]", v, v, v, v, v, v, v),
            CASE("%.330f", v),
            CASE("%.1100f", v),
        });
    }
}

// No double has more than 767 significant digits, so %.800e runs past the last nonzero one and
// must go on with zeros.
TEST(Printf, ExponentNotationMatchesTheHost) {
    for(const double v : kValues) {
        SCOPED_TRACE(testing::Message() << "value " << v);
        expect_same({
            CASE("%e|%.0e|%.1e|%.3e|%.10e|%.20e", v, v, v, v, v, v),
            CASE("%#.0e|%E|[%+15.4e][%-15.2e][%015.3e][% e]", v, v, v, v, v, v),
            CASE("%.60e|%.800e", v, v),
        });
    }
}

// The choice of notation depends on the exponent after rounding. With the default precision of 6,
// 999999.5 becomes 1e+06, while 0.000123456 has exponent -4 and stays in fixed notation; 1e-5 does
// not.
TEST(Printf, ShortestOfBothMatchesTheHost) {
    for(const double v : kValues) {
        SCOPED_TRACE(testing::Message() << "value " << v);
        expect_same({
            CASE("%g|%.0g|%.1g|%.2g|%.3g|%.10g|%.17g", v, v, v, v, v, v, v),
            CASE("%#.3g|%#.10g|%G|[%15g][%-15g][%015g][%+g]", v, v, v, v, v, v, v),
            CASE("%.40g|%#.40g", v, v),
        });
    }
}

// A double has 13 hex digits after the point, so %.12a rounds one away and %.15a adds two zeros.
// The C standard leaves the leading digit open, so a match also depends on the host's choice of
// it.
TEST(Printf, HexNotationMatchesTheHost) {
    for(const double v : kValues) {
        SCOPED_TRACE(testing::Message() << "value " << v);
        expect_same({
            CASE("%a|%A|%.0a|%.1a|%.3a|%.12a|%.15a", v, v, v, v, v, v, v),
            CASE("%#a|%#.0a|[%20a][%-20a][%020a][%+a][% A]", v, v, v, v, v, v, v),
        });
    }
}

// Zero padding does not apply to these values: %010g pads inf with spaces. The sign of a NaN is
// kept, and the uppercase conversions give INF and NAN.
TEST(Printf, InfinityAndNanMatchTheHost) {
    const double values[] = {INFINITY, -INFINITY, NAN, -NAN};
    for(const double v : values) {
        SCOPED_TRACE(testing::Message() << "value " << v);
        expect_same({
            CASE("%f|%F|%e|%E|%g|%G|%a|%A", v, v, v, v, v, v, v, v),
            CASE("[%10f][%-10e][%010g][%+f][% f][%.3f]", v, v, v, v, v, v),
        });
    }
}

// Random bit patterns cover every exponent; values of ordinary magnitude with few decimals put many
// cases near the rounding boundary.
TEST(Printf, RandomDoublesMatchTheHost) {
    // The fixed seed makes a failure repeatable on the same standard library; the engine's
    // sequence is standardized, the distribution's results are not.
    std::mt19937_64 random(20240611);
    std::uniform_real_distribution<double> decades(-20.0, 20.0);
    int mismatches = 0;
    // The limit is tested between values, so the last value may still add several failures beyond
    // ten.
    for(int i = 0; i < 20000 && mismatches < 10; ++i) {
        double v;
        if(i % 2 == 0) {
            const uint64_t bits = random();
            memcpy(&v, &bits, sizeof(v));
            // About one pattern in 2048 has all exponent bits set and is an infinity or a NaN,
            // which has its own test.
            if(!isfinite(v)) continue;
        } else {
            v = pow(10.0, decades(random));
            // Every other one of these values is rounded to three decimals, so that %.2f often
            // meets a final 5, as in 0.125.
            if(i % 4 == 1) v = round(v * 1000.0) / 1000.0;
        }
        for(const Case& c : {CASE("%f", v), CASE("%.2f", v), CASE("%.9f", v), CASE("%.15e", v), CASE("%.3e", v),
                             CASE("%g", v), CASE("%.17g", v), CASE("%.3a", v)}) {
            // The longest result is %.9f of a huge negative value: 1 + 309 + 1 + 9 = 320
            // characters.
            char ours[512];
            char host[512];
            c.ours(ours, sizeof(ours));
            c.host(host, sizeof(host));
            if(strcmp(ours, host) != 0) {
                ADD_FAILURE() << c.format << " of " << host << ": got " << ours;
                ++mismatches;
            }
        }
    }
}

// "%#g" keeps its trailing zeros also when rounding carries into a new digit (the host's library
// drops them in that case).
TEST(Printf, AlternateShortestKeepsTrailingZerosAfterCarry) {
    char buffer[32];
    // Rounding to six digits gives 1000000, whose exponent 6 is no longer below the precision, so
    // exponent notation with five decimals applies.
    tp_snprintf(buffer, sizeof(buffer), "%#g", 999999.5);
    EXPECT_STREQ(buffer, "1.00000e+06");
    // Three digits round to 10.0: the carry uses up one digit and leaves one decimal.
    tp_snprintf(buffer, sizeof(buffer), "%#.3g", 9.9999);
    EXPECT_STREQ(buffer, "10.0");
}

TEST(Printf, SnprintfTruncatesAndReportsTheFullLength) {
    // Size 11 is the exact fit, ten characters and the NUL; size 5 keeps four.
    struct {
        size_t size;
        const char* expected;
    } cases[] = {
        {1, ""}, {2, "h"}, {5, "hell"}, {11, "hello 4242"}, {12, "hello 4242"}, {100, "hello 4242"},
    };
    for(const auto& c : cases) {
        char buffer[100];
        memset(buffer, 'X', sizeof(buffer));
        EXPECT_EQ(tp_snprintf(buffer, c.size, "hello %d", 4242), 10) << c.size;
        EXPECT_STREQ(buffer, c.expected) << c.size;
        // The byte after the NUL must still hold the fill.
        EXPECT_EQ(buffer[strlen(c.expected) + 1], 'X') << "wrote past the text at size " << c.size;
    }
    // With size 0 the call only measures, so a null buffer is allowed, and a real buffer does not
    // even get a NUL.
    EXPECT_EQ(tp_snprintf(nullptr, 0, "%s %d %.3f", "abc", 12345, 1.5), 15);
    char untouched = 'X';
    EXPECT_EQ(tp_snprintf(&untouched, 0, "abc"), 3);
    EXPECT_EQ(untouched, 'X');
}

// The attribute sits on a separate declaration because GCC does not accept it there on a
// definition. Its numbers are the positions of the format and of the first variable argument.
int call_vsnprintf(char* buffer, size_t size, const char* format, ...) __attribute__((format(printf, 3, 4)));
int call_vsnprintf(char* buffer, size_t size, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const int result = tp_vsnprintf(buffer, size, format, args);
    va_end(args);
    return result;
}

int call_vsprintf(char* buffer, const char* format, ...) __attribute__((format(printf, 2, 3)));
int call_vsprintf(char* buffer, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const int result = tp_vsprintf(buffer, format, args);
    va_end(args);
    return result;
}

int call_vprintf(const char* format, ...) __attribute__((format(printf, 1, 2)));
int call_vprintf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    const int result = tp_vprintf(format, args);
    va_end(args);
    return result;
}

// The arg pointer comes back unchanged from the formatting call, so it must be the address of a
// std::string.
void collect(char character, void* arg) {
    static_cast<std::string*>(arg)->push_back(character);
}

int call_vfctprintf(std::string* text, const char* format, ...) __attribute__((format(printf, 2, 3)));
int call_vfctprintf(std::string* text, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const int result = tp_vfctprintf(collect, text, format, args);
    va_end(args);
    return result;
}

// All entry points get the same arguments. The value -1.25 is exact in binary, so no rounding can
// blur a difference between them.
TEST(Printf, EveryEntryPointFormatsTheSame) {
    const char* expected = "id 7: -1.25 ok";
    char buffer[64];

    EXPECT_EQ(call_vsnprintf(buffer, sizeof(buffer), "id %u: %.2f %s", 7u, -1.25, "ok"), 14);
    EXPECT_STREQ(buffer, expected);

    // Without the refill, the text left by the previous call would satisfy the next check.
    memset(buffer, 'X', sizeof(buffer));
    EXPECT_EQ(tp_sprintf(buffer, "id %u: %.2f %s", 7u, -1.25, "ok"), 14);
    EXPECT_STREQ(buffer, expected);
    EXPECT_EQ(call_vsprintf(buffer, "id %u: %.2f %s", 7u, -1.25, "ok"), 14);
    EXPECT_STREQ(buffer, expected);

    std::string text;
    EXPECT_EQ(tp_fctprintf(collect, &text, "id %u: %.2f %s", 7u, -1.25, "ok"), 14);
    // This also shows that the callback gets no terminating NUL, which would make the string one
    // character longer.
    EXPECT_EQ(text, expected);
    text.clear();
    EXPECT_EQ(call_vfctprintf(&text, "id %u: %.2f %s", 7u, -1.25, "ok"), 14);
    EXPECT_EQ(text, expected);

    console.clear();
    EXPECT_EQ(tp_printf("id %u: %.2f %s", 7u, -1.25, "ok"), 14);
    EXPECT_EQ(console, expected);
    console.clear();
    EXPECT_EQ(call_vprintf("id %u: %.2f %s\n", 7u, -1.25, "ok"), 15);
    EXPECT_EQ(console, std::string(expected) + "\n");
}

} // namespace
