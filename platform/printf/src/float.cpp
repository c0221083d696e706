// Floating-point conversions. Values are printed exactly: the decimal digits are those of the
// binary value itself, produced with small fixed-size integer arithmetic (no double rounding
// steps), then rounded to nearest with ties to even. The longest value (the largest double, 309
// integer digits; or the smallest subnormal, 1074 fraction bits) fits in 36 32-bit words.
#include <stdint.h>
#include <string.h>

#include "format.h"

namespace tp {
namespace {

constexpr uint32_t kPow10[10] = {1u, 10u, 100u, 1000u, 10000u, 100000u, 1000000u, 10000000u, 100000000u, 1000000000u};
constexpr uint32_t kChunk = 1000000000u; // nine decimal digits
constexpr int kWords = 36;

int decimal_digits(uint32_t v) {
    int n = 1;
    while(n < 10 && v >= kPow10[n]) ++n;
    return n;
}

// The decimal digits of mantissa × 2^exponent (mantissa > 0), most significant first.
// The integer part is kept as base-10^9 chunks at the top of `word_` (most significant at
// `chunk_first_`), the fraction as a binary fraction at the bottom, words [frac_low_, frac_end_),
// scaled so that its binary point is at the top of word frac_end_ - 1. A digit of the fraction
// is the carry out of multiplying it by ten.
class Digits {
public:
    void init(uint64_t mantissa, int exponent) {
        while(!(mantissa & 1)) {
            mantissa >>= 1;
            ++exponent;
        }
        chunk_first_ = kWords;
        int_length_ = int_position_ = 0;
        frac_low_ = frac_end_ = 0;
        pending_ = -1;

        if(exponent >= 0) {
            if(exponent <= 11) {
                set_integer(mantissa << exponent);
            } else {
                set_big_integer(mantissa, exponent);
            }
        } else {
            const int bits = -exponent;
            uint64_t integer = 0;
            uint64_t fraction = mantissa;
            if(bits < 64) {
                integer = mantissa >> bits;
                fraction = mantissa & ((uint64_t{1} << bits) - 1);
            }
            if(integer) set_integer(integer);
            if(fraction) set_fraction(fraction, bits);
        }

        if(int_length_ > 0) {
            exp10_ = int_length_;
        } else {
            exp10_ = 0;
            int d;
            while((d = fraction_next()) == 0) --exp10_;
            pending_ = d;
        }
    }

    // value = 0.d1 d2 d3 ... × 10^exp10, d1 != 0
    int exp10() const { return exp10_; }

    // The next digit; zeros once the value is exhausted.
    int next() {
        if(pending_ >= 0) {
            const int d = pending_;
            pending_ = -1;
            return d;
        }
        if(int_position_ < int_length_) {
            const Place place = locate(int_position_++);
            return static_cast<int>(word_[place.word] / kPow10[place.width - 1 - place.digit] % 10);
        }
        return fraction_next();
    }

    // Whether any digit after those returned is not zero.
    bool rest_nonzero() const {
        if(pending_ > 0) return true;
        if(int_position_ < int_length_) {
            const Place place = locate(int_position_);
            if(word_[place.word] % kPow10[place.width - place.digit] != 0) return true;
            for(int i = place.word + 1; i < kWords; ++i) {
                if(word_[i]) return true;
            }
        }
        return frac_low_ < frac_end_;
    }

private:
    struct Place {
        int word;  // chunk holding the digit
        int digit; // its position in the chunk, from the most significant
        int width; // digits in the chunk
    };

    Place locate(int position) const {
        const int first = decimal_digits(word_[chunk_first_]);
        if(position < first) return {chunk_first_, position, first};
        position -= first;
        return {chunk_first_ + 1 + position / 9, position % 9, 9};
    }

    void set_integer(uint64_t value) {
        do {
            const uint64_t quotient = value / kChunk;
            word_[--chunk_first_] = static_cast<uint32_t>(value - quotient * kChunk);
            value = quotient;
        } while(value);
        finish_integer();
    }

    // mantissa × 2^exponent with exponent up to 971. Each division by 10^9 frees nearly a word
    // (29.9 bits) at the top of the number, which the chunk just produced then takes.
    void set_big_integer(uint64_t mantissa, int exponent) {
        const int word = exponent / 32;
        const int shift = exponent % 32;
        memset(word_, 0, sizeof(word_));
        word_[word] = static_cast<uint32_t>(mantissa << shift);
        word_[word + 1] = static_cast<uint32_t>((mantissa << shift) >> 32);
        word_[word + 2] = shift ? static_cast<uint32_t>(mantissa >> (64 - shift)) : 0;
        int used = word + 3;
        while(used > 0 && word_[used - 1] == 0) --used;
        while(used > 0) {
            uint32_t remainder = 0;
            for(int i = used - 1; i >= 0; --i) {
                const uint64_t current = (uint64_t{remainder} << 32) | word_[i];
                const uint64_t quotient = current / kChunk; // below 2^32: remainder < kChunk
                word_[i] = static_cast<uint32_t>(quotient);
                remainder = static_cast<uint32_t>(current - quotient * kChunk);
            }
            while(used > 0 && word_[used - 1] == 0) --used;
            word_[--chunk_first_] = remainder;
        }
        finish_integer();
    }

    void finish_integer() { int_length_ = decimal_digits(word_[chunk_first_]) + 9 * (kWords - 1 - chunk_first_); }

    // fraction / 2^bits, fraction < 2^53, bits up to 1074.
    void set_fraction(uint64_t fraction, int bits) {
        const int words = (bits + 31) / 32;
        const int shift = words * 32 - bits;
        const uint64_t low = fraction << shift;
        const uint32_t parts[3] = {static_cast<uint32_t>(low), static_cast<uint32_t>(low >> 32),
                                   shift ? static_cast<uint32_t>(fraction >> (64 - shift)) : 0u};
        for(int i = 0; i < words; ++i) word_[i] = i < 3 ? parts[i] : 0;
        frac_end_ = words;
        frac_low_ = 0;
        while(frac_low_ < frac_end_ && word_[frac_low_] == 0) ++frac_low_;
    }

    int fraction_next() {
        if(frac_low_ >= frac_end_) return 0;
        uint32_t carry = 0;
        for(int i = frac_low_; i < frac_end_; ++i) {
            const uint64_t t = uint64_t{word_[i]} * 10u + carry;
            word_[i] = static_cast<uint32_t>(t);
            carry = static_cast<uint32_t>(t >> 32);
        }
        while(frac_low_ < frac_end_ && word_[frac_low_] == 0) ++frac_low_;
        return static_cast<int>(carry);
    }

    uint32_t word_[kWords];
    int chunk_first_ = kWords;
    int int_length_ = 0;
    int int_position_ = 0;
    int frac_low_ = 0;
    int frac_end_ = 0;
    int pending_ = -1;
    int exp10_ = 0;
};

// The outcome of rounding a value to its first `count` significant digits.
struct Rounding {
    int exp10 = 0; // of the rounded value: 0.D × 10^exp10
    int count = 0; // digits kept
    int bump = -1; // when rounding up: the digit that grows by one (later ones become 0)
    bool round_up = false;
    bool carry_out = false; // all kept digits were 9: the result is 1 followed by zeros
    bool zero = false;      // nothing is kept: the value rounds to zero
    int last_nonzero = -1;  // index of the last non-zero digit of the result
};

Rounding round_digits(Digits& digits, int count) {
    Rounding r;
    r.exp10 = digits.exp10();
    r.count = count;
    if(count < 0) {
        r.zero = true;
        return r;
    }
    int last = 0;
    for(int i = 0; i < count; ++i) {
        const int d = digits.next();
        if(d != 9) r.bump = i;
        if(d != 0) r.last_nonzero = i;
        last = d;
    }
    const int following = digits.next();
    r.round_up = following > 5 || (following == 5 && (digits.rest_nonzero() || (last & 1)));
    if(r.round_up) {
        if(r.bump < 0) {
            r.carry_out = true;
            r.exp10 += 1;
            r.last_nonzero = 0;
        } else {
            r.last_nonzero = r.bump;
        }
    } else if(count == 0) {
        r.zero = true;
    }
    return r;
}

// Replays the rounded digits; zeros beyond them.
class Rounded {
public:
    Rounded(Digits& digits, const Rounding& rounding) : digits_(digits), r_(rounding) {}

    char next() {
        const int index = index_++;
        int d = 0;
        if(r_.zero) {
            d = 0;
        } else if(r_.carry_out) {
            d = index == 0 ? 1 : 0;
        } else if(index < r_.count) {
            if(!r_.round_up || index < r_.bump) {
                d = digits_.next();
            } else if(index == r_.bump) {
                d = digits_.next() + 1;
            }
        }
        return static_cast<char>('0' + d);
    }

private:
    Digits& digits_;
    const Rounding& r_;
    int index_ = 0;
};

struct Parts {
    bool negative;
    bool infinite;
    bool nan;
    int biased_exponent;
    uint64_t fraction; // the 52 stored bits
};

Parts split(double value) {
    uint64_t bits;
    memcpy(&bits, &value, sizeof(bits));
    Parts p;
    p.negative = bits >> 63;
    p.biased_exponent = static_cast<int>((bits >> 52) & 0x7FF);
    p.fraction = bits & ((uint64_t{1} << 52) - 1);
    p.infinite = p.biased_exponent == 0x7FF && p.fraction == 0;
    p.nan = p.biased_exponent == 0x7FF && p.fraction != 0;
    return p;
}

bool is_upper(char conversion) {
    return conversion == 'F' || conversion == 'E' || conversion == 'G' || conversion == 'A';
}

// Sign, then (optionally zero) padding, around a body of `body_length` characters that `emit`
// writes. The prefix (sign, "0x") comes before any zero padding.
template <typename Emit>
void field(Out& out, const Conversion& conv, const char* prefix, size_t prefix_length, size_t body_length,
           bool zero_pad, Emit emit) {
    const size_t length = prefix_length + body_length;
    const size_t pad = padding(conv, length);
    const bool left = conv.flags & FlagLeft;
    zero_pad = zero_pad && !left && (conv.flags & FlagZero);
    if(!left && !zero_pad) out.repeat(' ', pad);
    out.write(prefix, prefix_length);
    if(zero_pad) out.repeat('0', pad);
    emit();
    if(left) out.repeat(' ', pad);
}

size_t sign_prefix(const Conversion& conv, bool negative, char* prefix) {
    if(negative) {
        prefix[0] = '-';
    } else if(conv.flags & FlagPlus) {
        prefix[0] = '+';
    } else if(conv.flags & FlagSpace) {
        prefix[0] = ' ';
    } else {
        return 0;
    }
    return 1;
}

void format_special(Out& out, const Conversion& conv, const Parts& parts) {
    char prefix[1];
    const size_t prefix_length = sign_prefix(conv, parts.negative, prefix);
    const bool upper = is_upper(conv.letter);
    const char* text = parts.nan ? (upper ? "NAN" : "nan") : (upper ? "INF" : "inf");
    field(out, conv, prefix, prefix_length, 3, false, [&] { out.write(text, 3); });
}

// Letter, sign and at least `minimum_digits` digits.
size_t exponent_length(int exponent, size_t minimum_digits) {
    unsigned magnitude = exponent < 0 ? 0u - static_cast<unsigned>(exponent) : static_cast<unsigned>(exponent);
    size_t n = 0;
    do {
        ++n;
        magnitude /= 10;
    } while(magnitude);
    return 2 + (n < minimum_digits ? minimum_digits : n);
}

void write_exponent(Out& out, char letter, int exponent, size_t minimum_digits) {
    out.put(letter);
    out.put(exponent < 0 ? '-' : '+');
    unsigned magnitude = exponent < 0 ? 0u - static_cast<unsigned>(exponent) : static_cast<unsigned>(exponent);
    char buffer[12];
    size_t n = 0;
    do {
        buffer[n++] = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while(magnitude);
    while(n < minimum_digits) buffer[n++] = '0';
    while(n) out.put(buffer[--n]);
}

// Fixed notation of rounded digits: value = 0.D × 10^exp10, `fraction_digits` after the point.
void fixed(Out& out, const Conversion& conv, const char* prefix, size_t prefix_length, Rounded& digits, int exp10,
           bool zero, size_t fraction_digits, bool point) {
    const size_t int_digits = (zero || exp10 <= 0) ? 1 : static_cast<size_t>(exp10);
    const size_t body = int_digits + (point ? 1 : 0) + fraction_digits;
    field(out, conv, prefix, prefix_length, body, true, [&] {
        if(zero || exp10 <= 0) {
            out.put('0');
        } else {
            for(int i = 0; i < exp10; ++i) out.put(digits.next());
        }
        if(point) out.put('.');
        for(size_t q = 1; q <= fraction_digits; ++q) {
            // digit index of fraction position q is exp10 - 1 + q
            const bool leading = !zero && exp10 < 0 && static_cast<long long>(q) <= -static_cast<long long>(exp10);
            out.put(zero || leading ? '0' : digits.next());
        }
    });
}

// Exponent notation: d.ddd e±xx, with `fraction_digits` after the point.
void scientific(Out& out, const Conversion& conv, const char* prefix, size_t prefix_length, Rounded& digits,
                int exponent, size_t fraction_digits, bool point) {
    const char letter = is_upper(conv.letter) ? 'E' : 'e';
    const size_t body = 1 + (point ? 1 : 0) + fraction_digits + exponent_length(exponent, 2);
    field(out, conv, prefix, prefix_length, body, true, [&] {
        out.put(digits.next());
        if(point) out.put('.');
        for(size_t i = 0; i < fraction_digits; ++i) out.put(digits.next());
        write_exponent(out, letter, exponent, 2);
    });
}

// Keeps precisions within int arithmetic on the digit positions.
constexpr int kPrecisionLimit = 1 << 24;

int clamp_precision(int precision, int fallback) {
    if(precision < 0) return fallback;
    return precision > kPrecisionLimit ? kPrecisionLimit : precision;
}

void format_decimal(Out& out, const Conversion& conv, const Parts& parts) {
    char prefix[1];
    const size_t prefix_length = sign_prefix(conv, parts.negative, prefix);
    const bool alt = conv.flags & FlagAlt;
    const bool value_zero = parts.biased_exponent == 0 && parts.fraction == 0;
    const uint64_t mantissa = parts.biased_exponent ? (parts.fraction | (uint64_t{1} << 52)) : parts.fraction;
    const int exponent = (parts.biased_exponent ? parts.biased_exponent : 1) - 1075;

    Digits digits;
    Rounding rounding;
    const char c = conv.letter;
    if(c == 'f' || c == 'F') {
        const int precision = clamp_precision(conv.precision, 6);
        if(value_zero) {
            rounding.zero = true;
        } else {
            digits.init(mantissa, exponent);
            rounding = round_digits(digits, digits.exp10() + precision);
            digits.init(mantissa, exponent);
        }
        Rounded rounded(digits, rounding);
        fixed(out, conv, prefix, prefix_length, rounded, rounding.exp10, rounding.zero, static_cast<size_t>(precision),
              precision > 0 || alt);
        return;
    }
    if(c == 'e' || c == 'E') {
        const int precision = clamp_precision(conv.precision, 6);
        int exp = 0;
        if(value_zero) {
            rounding.zero = true;
        } else {
            digits.init(mantissa, exponent);
            rounding = round_digits(digits, precision + 1);
            digits.init(mantissa, exponent);
            exp = rounding.exp10 - 1;
        }
        Rounded rounded(digits, rounding);
        scientific(out, conv, prefix, prefix_length, rounded, exp, static_cast<size_t>(precision),
                   precision > 0 || alt);
        return;
    }

    // g G: P significant digits, fixed notation when the exponent X satisfies P > X >= -4.
    int significant = clamp_precision(conv.precision, 6);
    if(significant == 0) significant = 1;
    int exp = 0;
    if(value_zero) {
        rounding.zero = true;
    } else {
        digits.init(mantissa, exponent);
        rounding = round_digits(digits, significant);
        digits.init(mantissa, exponent);
        exp = rounding.exp10 - 1;
    }
    Rounded rounded(digits, rounding);
    if(significant > exp && exp >= -4) {
        const int fraction = significant - 1 - exp;
        int shown = fraction;
        if(!alt) {
            // Trailing zeros go: keep the fraction up to the last non-zero digit.
            shown = rounding.zero ? 0 : rounding.last_nonzero - rounding.exp10 + 1;
            if(shown < 0) shown = 0;
            if(shown > fraction) shown = fraction;
        }
        fixed(out, conv, prefix, prefix_length, rounded, value_zero ? 1 : rounding.exp10, rounding.zero,
              static_cast<size_t>(shown), shown > 0 || alt);
    } else {
        const int fraction = significant - 1;
        int shown = fraction;
        if(!alt) shown = rounding.last_nonzero < fraction ? rounding.last_nonzero : fraction;
        if(shown < 0) shown = 0;
        scientific(out, conv, prefix, prefix_length, rounded, exp, static_cast<size_t>(shown), shown > 0 || alt);
    }
}

// a A: 0x1.hhhp±d; subnormals as 0x0.hhhp-1022. A precision rounds to nearest, ties to even.
void format_hex(Out& out, const Conversion& conv, const Parts& parts) {
    const bool upper = is_upper(conv.letter);
    const bool value_zero = parts.biased_exponent == 0 && parts.fraction == 0;
    char prefix[3];
    size_t prefix_length = sign_prefix(conv, parts.negative, prefix);
    prefix[prefix_length++] = '0';
    prefix[prefix_length++] = upper ? 'X' : 'x';

    uint64_t lead = parts.biased_exponent ? 1 : 0;
    uint64_t fraction = parts.fraction;
    const int exp = value_zero ? 0 : (parts.biased_exponent ? parts.biased_exponent - 1023 : -1022);

    int shown; // hex digits after the point taken from `fraction`
    int extra_zeros = 0;
    if(conv.precision < 0) {
        shown = 13;
        while(shown > 0 && ((fraction >> (4 * (13 - shown))) & 0xF) == 0) --shown;
    } else if(conv.precision < 13) {
        shown = conv.precision;
        const int drop = 52 - 4 * shown;
        const uint64_t full = (lead << 52) | fraction;
        uint64_t kept = full >> drop;
        const uint64_t rest = full & ((uint64_t{1} << drop) - 1);
        const uint64_t half = uint64_t{1} << (drop - 1);
        if(rest > half || (rest == half && (kept & 1))) ++kept;
        lead = kept >> (4 * shown);
        fraction = (kept & ((uint64_t{1} << (4 * shown)) - 1)) << drop;
    } else {
        shown = 13;
        extra_zeros = clamp_precision(conv.precision, 0) - 13;
    }

    const char* hex = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    const bool point = shown > 0 || extra_zeros > 0 || (conv.flags & FlagAlt);
    const size_t body =
        1 + (point ? 1 : 0) + static_cast<size_t>(shown) + static_cast<size_t>(extra_zeros) + exponent_length(exp, 1);
    field(out, conv, prefix, prefix_length, body, true, [&] {
        out.put(hex[lead]);
        if(point) out.put('.');
        for(int i = 0; i < shown; ++i) out.put(hex[(fraction >> (48 - 4 * i)) & 0xF]);
        out.repeat('0', static_cast<size_t>(extra_zeros));
        write_exponent(out, upper ? 'P' : 'p', exp, 1);
    });
}

} // namespace

void format_double(Out& out, const Conversion& conv, double value) {
    const Parts parts = split(value);
    if(parts.infinite || parts.nan) {
        format_special(out, conv, parts);
    } else if(conv.letter == 'a' || conv.letter == 'A') {
        format_hex(out, conv, parts);
    } else {
        format_decimal(out, conv, parts);
    }
}

} // namespace tp
