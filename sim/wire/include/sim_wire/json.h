// Flat JSON objects for the control channel: one object a line, values that are strings,
// numbers, booleans or null. Host code (the launcher and the board), header only.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace sim_json {

// Builds, reads, parses and checks one flat JSON object, held in memory as an ordered list of keys
// and values. Text comes in through Object::parse, whose Parser walks it with a single index and
// hands the members to put; callers then read them with find or the typed getters, or pass the
// object to mistyped with a table of accepted kinds. Going out, the set functions also end in put,
// and dump writes the members in list order. The kind of a Value selects which of its fields
// counts.
struct Value {
    // The numeric order matters: mistyped shifts 1u by the kind and indexes its list of names with
    // it, so a new or moved kind must be carried there too. The parser relies on the default Null.
    enum Kind { Null, Bool, Number, String, Raw } kind = Null;
    bool b = false;
    double n = 0;
    std::string s; // String: the text; Raw: nested JSON kept as it stands
};

class Object {
public:
    bool has(const std::string& key) const { return find(key) != nullptr; }
    // Returns a pointer into items_, so it holds only until the object is next changed or
    // destroyed. Null means the key is absent; a member that holds JSON null still gives a
    // pointer.
    const Value* find(const std::string& key) const {
        for(const auto& [k, v] : items_) {
            if(k == key) return &v;
        }
        return nullptr;
    }
    // A missing key and a value of another kind both give the fallback: a member holding the
    // number 5 reads as "" here, not "5". Nested JSON is not returned either; it has to be fetched
    // with find.
    std::string str(const std::string& key, const std::string& fallback = "") const {
        const Value* v = find(key);
        return v && v->kind == Value::String ? v->s : fallback;
    }
    double num(const std::string& key, double fallback = 0) const {
        const Value* v = find(key);
        return v && v->kind == Value::Number ? v->n : fallback;
    }
    bool boolean(const std::string& key, bool fallback = false) const {
        const Value* v = find(key);
        return v && v->kind == Value::Bool ? v->b : fallback;
    }

    Object& set(const std::string& key, const std::string& value) { return put(key, {Value::String, false, 0, value}); }
    // Without this overload a string literal would pick the bool one, since pointer to bool is a
    // built-in conversion and beats the one to std::string.
    Object& set(const std::string& key, const char* value) { return set(key, std::string(value)); }
    Object& set(const std::string& key, bool value) { return put(key, {Value::Bool, value, 0, {}}); }
    Object& set(const std::string& key, double value) { return put(key, {Value::Number, false, value, {}}); }
    // The integer overloads keep a call with an int or long from being ambiguous between bool and
    // double. The value is stored as a double, so integers are exact only up to 2^53 in magnitude.
    Object& set(const std::string& key, int value) { return set(key, static_cast<double>(value)); }
    Object& set(const std::string& key, long value) { return set(key, static_cast<double>(value)); }
    Object& set(const std::string& key, long long value) { return set(key, static_cast<double>(value)); }
    Object& set(const std::string& key, unsigned value) { return set(key, static_cast<double>(value)); }
    Object& set(const std::string& key, unsigned long value) { return set(key, static_cast<double>(value)); }
    Object& set(const std::string& key, unsigned long long value) { return set(key, static_cast<double>(value)); }
    Object& set(const std::string& key, const Value& value) { return put(key, value); }
    Object& set_null(const std::string& key) { return put(key, {}); }
    // A nested value already written as JSON (an array or an object).
    Object& set_raw(const std::string& key, std::string json) {
        // Nothing checks this text and dump writes it unchanged, so the caller must pass valid
        // JSON, without line breaks if the result is to stay one line.
        return put(key, {Value::Raw, false, 0, std::move(json)});
    }

    Object& erase(const std::string& key) {
        std::erase_if(items_, [&](const auto& item) { return item.first == key; });
        return *this;
    }

    std::string dump() const {
        std::string out = "{";
        bool first = true;
        for(const auto& [k, v] : items_) {
            if(!first) out += ",";
            first = false;
            out += quote(k) + ":" + dump(v);
        }
        return out + "}";
    }

    static std::string quote(const std::string& text) {
        std::string out = "\"";
        // Unsigned, so that bytes from 0x80 up (UTF-8 sequences) do not compare as negative and
        // fall under the control character test; they pass through unchanged.
        for(unsigned char c : text) {
            switch(c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if(c < 0x20) {
                    char hex[8];
                    snprintf(hex, sizeof hex, "\\u%04x", c);
                    out += hex;
                } else {
                    out += static_cast<char>(c);
                }
            }
        }
        return out + "\"";
    }

    // Parses one object; false on anything but a flat object (nested values are kept raw).
    static bool parse(const std::string& text, Object* out) {
        // The end check rejects text after the closing brace, other than white space. Members go
        // into out as they are read and out is not cleared first, so after a false it may hold
        // those that came before the error.
        Parser p{text, 0};
        return p.object(out) && p.end();
    }

private:
    Object& put(const std::string& key, Value value) {
        // Keeps keys unique: a repeated key replaces the value in its old position, and a new key
        // goes to the end.
        for(auto& [k, v] : items_) {
            if(k == key) {
                v = std::move(value);
                return *this;
            }
        }
        items_.emplace_back(key, std::move(value));
        return *this;
    }

    static std::string dump(const Value& v) {
        switch(v.kind) {
        case Value::Null: return "null";
        case Value::Bool: return v.b ? "true" : "false";
        case Value::Number: {
            if(!std::isfinite(v.n)) return "null"; // JSON has no infinities
            char text[40];
            // Whole numbers print without a fraction or exponent: 5.0 gives "5", while 0.1 gives
            // "0.10000000000000001", enough digits to read back the same double. The limit is
            // tested first because casting a double beyond the range of long long is undefined.
            if(std::fabs(v.n) < 9.2e18 && v.n == static_cast<double>(static_cast<long long>(v.n))) {
                snprintf(text, sizeof text, "%lld", static_cast<long long>(v.n));
            } else {
                snprintf(text, sizeof text, "%.17g", v.n);
            }
            return text;
        }
        case Value::String: return quote(v.s);
        case Value::Raw: return v.s;
        }
        return "null";
    }

    // The methods share the index i and move it forward only. A false from string, nested, value
    // or object ends the whole parse, so nothing rewinds; a false from eat has skipped white space
    // at most, so another character can be tried next. The text is held by reference and must
    // outlive the parser.
    struct Parser {
        const std::string& t;
        size_t i;
        void ws() {
            while(i < t.size() && (t[i] == ' ' || t[i] == '\t' || t[i] == '\r' || t[i] == '\n')) i++;
        }
        bool end() {
            ws();
            return i == t.size();
        }
        bool eat(char c) {
            ws();
            if(i < t.size() && t[i] == c) {
                i++;
                return true;
            }
            return false;
        }
        bool string(std::string* out) {
            if(!eat('"')) return false;
            while(i < t.size() && t[i] != '"') {
                char c = t[i++];
                // A backslash as the last character is kept as it is; the missing closing quote
                // then makes the string fail.
                if(c == '\\' && i < t.size()) {
                    char e = t[i++];
                    switch(e) {
                    case 'n': c = '\n'; break;
                    case 'r': c = '\r'; break;
                    case 't': c = '\t'; break;
                    case 'u':
                        // Four characters must remain after the u, or the string is refused.
                        if(i + 4 > t.size()) return false;
                        c = static_cast<char>(strtol(t.substr(i, 4).c_str(), nullptr, 16));
                        i += 4;
                        break;
                    default: c = e;
                    }
                }
                out->push_back(c);
            }
            // The loop stops at a quote or at the end of the text, so this fails only for an
            // unterminated string.
            return eat('"');
        }
        // Skips a nested array or object, keeping its text.
        bool nested(std::string* out) {
            size_t start = i;
            int depth = 0;
            bool in_string = false;
            for(; i < t.size(); i++) {
                char c = t[i];
                if(in_string) {
                    // Steps over the escaped character as well, so an escaped quote does not end
                    // the string.
                    if(c == '\\')
                        i++;
                    else if(c == '"')
                        in_string = false;
                    continue;
                }
                if(c == '"')
                    in_string = true;
                else if(c == '[' || c == '{')
                    depth++;
                else if(c == ']' || c == '}') {
                    // Brackets inside strings are not counted. For [1,{"a":"]"}] the depth runs 1,
                    // 2, 1, 0, and the text is cut just after the last bracket.
                    if(--depth == 0) {
                        i++;
                        *out = t.substr(start, i - start);
                        return true;
                    }
                }
            }
            return false;
        }
        bool value(Value* v) {
            ws();
            if(i >= t.size()) return false;
            char c = t[i];
            if(c == '"') {
                v->kind = Value::String;
                return string(&v->s);
            }
            if(c == '[' || c == '{') {
                v->kind = Value::Raw;
                return nested(&v->s);
            }
            // The compare stops at the end of the text, so a cut-off word such as "tr" simply does
            // not match.
            if(t.compare(i, 4, "true") == 0) {
                i += 4;
                v->kind = Value::Bool;
                v->b = true;
                return true;
            }
            if(t.compare(i, 5, "false") == 0) {
                i += 5;
                v->kind = Value::Bool;
                return true;
            }
            if(t.compare(i, 4, "null") == 0) {
                // Kind stays at the Null of a fresh Value; object makes a new one for each member.
                i += 4;
                return true;
            }
            char* endp = nullptr;
            // Parsing stops at the first character that cannot belong to the number: for "12,"
            // endp is at the comma and i moves on by 2. An unmoved endp means that no number was
            // there.
            v->n = strtod(t.c_str() + i, &endp);
            if(endp == t.c_str() + i) return false;
            i = static_cast<size_t>(endp - t.c_str());
            v->kind = Value::Number;
            return true;
        }
        bool object(Object* out) {
            if(!eat('{')) return false;
            if(eat('}')) return true;
            for(;;) {
                std::string key;
                Value v;
                if(!string(&key) || !eat(':') || !value(&v)) return false;
                out->put(key, std::move(v));
                // A comma must be followed by another quoted key, so {"a":1,} is refused.
                if(eat(',')) continue;
                return eat('}');
            }
        }
    };

    std::vector<std::pair<std::string, Value>> items_;
};

// The longest control line (a request, or a request as forwarded).
constexpr size_t kLineMax = 65536;

// The kinds of value a member of a request takes, a bit per kind.
constexpr unsigned kTakesNull = 1u << Value::Null, kTakesBool = 1u << Value::Bool, kTakesNumber = 1u << Value::Number,
                   kTakesString = 1u << Value::String, kTakesNested = 1u << Value::Raw;

// A member that a command takes: `cmd` null for every command.
struct Member {
    const char* cmd;
    const char* key;
    unsigned takes;
};

// The error text for the first member of `request` that `table` names for its command and that
// holds a kind of value the member does not take; "" when every one fits. Absent members are the
// command's own business (they have defaults).
inline std::string mistyped(const Object& request, std::span<const Member> table) {
    // Indexed by kind, so the order must match the enum in Value.
    static const char* const names[] = {"null", "true or false", "a number", "a string", "an array or an object"};
    // A request without a string "cmd" gives "" here, so table entries with a null cmd still apply
    // to it.
    const std::string cmd = request.str("cmd");
    for(const Member& m : table) {
        if(m.cmd && cmd != m.cmd) continue;
        const Value* v = request.find(m.key);
        if(!v || (m.takes & (1u << v->kind))) continue;
        std::string takes;
        for(unsigned kind = 0; kind < 5; kind++) {
            if(!(m.takes & (1u << kind))) continue;
            // For a member "x" that takes numbers and strings but holds true, the result is: "x"
            // takes a number or a string, not true or false.
            takes += (takes.empty() ? "" : " or ") + std::string(names[kind]);
        }
        return "\"" + std::string(m.key) + "\" takes " + takes + ", not " + names[v->kind];
    }
    return "";
}

} // namespace sim_json
