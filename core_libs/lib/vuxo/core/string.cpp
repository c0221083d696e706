/*
 * Implements a growable byte string that keeps short texts inside its own record and longer ones
 * in a heap buffer. The helpers in the unnamed namespace hide which of the two modes is in use;
 * the public functions check the record, make room with fit, move the bytes and finish with
 * set_size, which writes the length and the closing zero together. A change of mode or a growth
 * moves the text, so data pointers are fetched again after fit. Arguments that may point into the
 * string being changed go through StableText first.
 */
#include <vuxo/core/string.h>

#include <printf/printf.h>

#include <assert.h>
#include <stdlib.h>
#include <string.h>

#include <string_view>

// Three words: in heap mode {size, capacity} and the buffer; in inline mode up to 6 bytes and the
// zero in local[0..6], the length in local[7], and a NULL buffer pointer.
struct VuxoString {
    union {
        // These words share memory with local, so a change of mode must read the old form
        // completely before it writes the new one.
        struct {
            size_t size;
            size_t capacity;
        } heap;
        char local[8];
    } u;
    // Owned by the record. NULL is the only mark of inline mode, so it must be set or cleared
    // together with the union's contents.
    char* buffer;
};

static_assert(sizeof(VuxoString) == 3 * sizeof(void*), "the string record is three words");

namespace {

// Counts the closing zero, as the heap capacity does; in both modes the size therefore has to stay
// below the capacity.
constexpr size_t kInlineCapacity = 7;
constexpr size_t kLengthByte = 7;

bool is_inline(const VuxoString* v) {
    return v->buffer == nullptr;
}

size_t size_of(const VuxoString* v) {
    return is_inline(v) ? static_cast<unsigned char>(v->u.local[kLengthByte]) : v->u.heap.size;
}

size_t capacity_of(const VuxoString* v) {
    return is_inline(v) ? kInlineCapacity : v->u.heap.capacity;
}

char* data_of(VuxoString* v) {
    return is_inline(v) ? v->u.local : v->buffer;
}

const char* data_of(const VuxoString* v) {
    return is_inline(v) ? v->u.local : v->buffer;
}

std::string_view view_of(const VuxoString* v) {
    return {data_of(v), size_of(v)};
}

void check_invariants(const VuxoString* v) {
    const size_t size = size_of(v);
    const size_t capacity = capacity_of(v);
    assert(size < capacity);
    assert(data_of(v)[size] == '\0');
}

// The caller must have made room first: size has to be below the capacity. Inline, a size of 7
// would put the zero over the length byte. Bytes before the new end are left as they are.
void set_size(VuxoString* v, size_t size) {
    if(is_inline(v)) {
        v->u.local[kLengthByte] = static_cast<char>(size);
    } else {
        v->u.heap.size = size;
    }
    data_of(v)[size] = '\0';
}

// All zero bytes already form a valid empty string: NULL buffer, length byte 0 and a zero as the
// first character.
void init_empty(VuxoString* v) {
    memset(v, 0, sizeof(*v));
}

// Room for `needed` bytes (text and zero); a buffer that is too small grows to needed + needed/2.
void fit(VuxoString* v, size_t needed) {
    // Never shrinks. A 7-byte text needs 8 bytes with its zero, which is above the inline 7, so
    // the block gets 8 + 4 = 12 bytes and the next few appends need no allocation.
    if(needed <= capacity_of(v)) return;
    size_t grown = needed + needed / 2;
    if(grown < needed) grown = SIZE_MAX; // more than any heap: it halts there
    if(is_inline(v)) {
        // Size and text are taken out before u.heap is written, because those writes land on the
        // same bytes as local.
        const size_t size = size_of(v);
        char* block = static_cast<char*>(malloc(grown));
        memcpy(block, v->u.local, size + 1);
        v->buffer = block;
        v->u.heap.size = size;
    } else {
        // realloc may move the text, which makes pointers taken from data_of before this call
        // stale.
        v->buffer = static_cast<char*>(realloc(v->buffer, grown));
    }
    v->u.heap.capacity = grown;
}

// Compares integers because the order of pointers into unrelated objects is not defined by the
// language. The whole capacity counts as inside, not just the text, since all of it can be moved
// or overwritten.
bool points_into(const VuxoString* v, const char* s) {
    const uintptr_t start = reinterpret_cast<uintptr_t>(data_of(v));
    const uintptr_t p = reinterpret_cast<uintptr_t>(s);
    return p >= start && p < start + capacity_of(v);
}

// A C string argument that may point into the string being changed: such a text is copied first.
class StableText {
public:
    // The length is measured before anything changes. Only an overlapping text costs an
    // allocation; for others the caller's pointer is used directly, so it must stay valid as long
    // as this object.
    StableText(const VuxoString* v, const char* s) : text_(s), size_(strlen(s)) {
        if(points_into(v, s)) {
            copy_ = static_cast<char*>(malloc(size_ + 1));
            memcpy(copy_, s, size_ + 1);
            text_ = copy_;
        }
    }
    ~StableText() {
        if(copy_) free(copy_);
    }
    // Copying is ruled out because two objects would free the same copy_.
    StableText(const StableText&) = delete;
    StableText& operator=(const StableText&) = delete;

    const char* text() const { return text_; }
    size_t size() const { return size_; }
    std::string_view view() const { return {text_, size_}; }

private:
    const char* text_;
    size_t size_;
    char* copy_ = nullptr;
};

// `text` must not point into v.
void replace_range(VuxoString* v, size_t pos, size_t len, const char* text, size_t text_size) {
    const size_t size = size_of(v);
    // Equal lengths leave the tail and the size alone, so only the bytes themselves are
    // overwritten.
    if(text_size != len) {
        const size_t new_size = size - len + text_size;
        fit(v, new_size + 1);
        char* data = data_of(v);
        // Moves the tail with its zero. Replacing 2 bytes at position 1 of "abcdef" by 4 gives a
        // new size of 8, and the 4 bytes "def" plus zero go from offset 3 to offset 5. memmove is
        // needed because the two ranges can overlap.
        memmove(data + pos + text_size, data + pos + len, size - pos - len + 1);
        set_size(v, new_size);
    }
    memcpy(data_of(v) + pos, text, text_size);
}

// Unlike StableText's users, a caller passing text from inside v would lose it if fit reallocates;
// the callers here pass a different string or a stable copy.
void assign(VuxoString* v, const char* text, size_t size) {
    fit(v, size + 1);
    memmove(data_of(v), text, size);
    set_size(v, size);
}

// Orders by unsigned byte value, and when one text is the start of the other the shorter comes
// first: "ab" against "abc" gives -1. Callers may rely on the sign only, since memcmp's result is
// passed on.
int compare_bytes(std::string_view a, std::string_view b) {
    const size_t common = a.size() < b.size() ? a.size() : b.size();
    const int r = common ? memcmp(a.data(), b.data(), common) : 0;
    if(r != 0) return r;
    return a.size() < b.size() ? -1 : a.size() > b.size() ? 1 : 0;
}

// Changes only A to Z, whatever the locale; bytes of multi-byte characters pass through unchanged.
unsigned char ascii_lower(unsigned char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c - 'A' + 'a') : c;
}

} // namespace

extern "C" {

// ---- Life cycle ----

VuxoString* vuxo_string_alloc(void) {
    auto* v = static_cast<VuxoString*>(malloc(sizeof(VuxoString)));
    init_empty(v);
    return v;
}

VuxoString* vuxo_string_alloc_set(const VuxoString* other) {
    VuxoString* v = vuxo_string_alloc();
    vuxo_string_set(v, other);
    return v;
}

VuxoString* vuxo_string_alloc_set_str(const char* s) {
    VuxoString* v = vuxo_string_alloc();
    vuxo_string_set_str(v, s);
    return v;
}

VuxoString* vuxo_string_alloc_printf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    VuxoString* v = vuxo_string_alloc_vprintf(format, args);
    va_end(args);
    return v;
}

VuxoString* vuxo_string_alloc_vprintf(const char* format, va_list args) {
    VuxoString* v = vuxo_string_alloc();
    vuxo_string_vprintf(v, format, args);
    return v;
}

void vuxo_string_free(VuxoString* v) {
    assert(v != nullptr);
    check_invariants(v);
    if(!is_inline(v)) free(v->buffer);
    free(v);
}

// ---- Capacity ----

void vuxo_string_reserve(VuxoString* v, size_t n) {
    // Unlike fit this sets the capacity exactly and can also shrink it. n includes the closing
    // zero, so 20 leaves room for 19 characters; a value too small for the present text is raised
    // to its size plus one.
    assert(v != nullptr);
    check_invariants(v);
    const size_t size = size_of(v);
    const size_t capacity = n > size + 1 ? n : size + 1;
    if(capacity <= kInlineCapacity) {
        if(!is_inline(v)) {
            // Going back inline overwrites the heap size and capacity words. The text and its zero
            // take at most 7 bytes, so they stop short of the length byte, and the block is freed
            // only after the copy.
            char* block = v->buffer;
            memcpy(v->u.local, block, size + 1);
            v->buffer = nullptr;
            v->u.local[kLengthByte] = static_cast<char>(size);
            free(block);
        }
    } else if(is_inline(v)) {
        char* block = static_cast<char*>(malloc(capacity));
        memcpy(block, v->u.local, size + 1);
        v->buffer = block;
        v->u.heap.size = size;
        v->u.heap.capacity = capacity;
    } else {
        v->buffer = static_cast<char*>(realloc(v->buffer, capacity));
        v->u.heap.capacity = capacity;
    }
}

// Gives the heap buffer back and returns to inline mode, whereas cutting the text to length 0
// would keep the capacity.
void vuxo_string_reset(VuxoString* v) {
    assert(v != nullptr);
    check_invariants(v);
    if(!is_inline(v)) free(v->buffer);
    init_empty(v);
}

void vuxo_string_move(VuxoString* v, VuxoString* other) {
    assert(v != nullptr);
    assert(other != nullptr);
    // Moving a string into itself would free the object that keeps the text.
    assert(v != other);
    check_invariants(v);
    check_invariants(other);
    if(!is_inline(v)) free(v->buffer);
    // The record's bytes carry either the inline text or the buffer pointer, so ownership passes
    // without copying a long text. Only the record of other is freed afterwards, and the caller
    // must not use other again.
    memcpy(v, other, sizeof(*v));
    free(other);
}

// ---- Access ----

const char* vuxo_string_get_cstr(const VuxoString* v) {
    // The pointer leads into the record itself or into its buffer, so it holds only until the
    // string is next changed, moved or freed.
    assert(v != nullptr);
    check_invariants(v);
    return data_of(v);
}

size_t vuxo_string_size(const VuxoString* v) {
    assert(v != nullptr);
    check_invariants(v);
    return size_of(v);
}

bool vuxo_string_empty(const VuxoString* v) {
    return vuxo_string_size(v) == 0;
}

char vuxo_string_get_char(const VuxoString* v, size_t index) {
    assert(v != nullptr);
    check_invariants(v);
    assert(index < size_of(v));
    return data_of(v)[index];
}

void vuxo_string_set_char(VuxoString* v, size_t index, char c) {
    assert(v != nullptr);
    check_invariants(v);
    // The closing zero is out of reach here, which keeps the invariant. Writing a zero byte inside
    // the text does not change the size, though C functions will see the text end there.
    assert(index < size_of(v));
    data_of(v)[index] = c;
}

// ---- Set ----

void vuxo_string_set(VuxoString* v, const VuxoString* other) {
    assert(v != nullptr);
    assert(other != nullptr);
    check_invariants(v);
    check_invariants(other);
    // Nothing would change, and returning here also keeps assign from being given text that lies
    // in v.
    if(v == other) return;
    assign(v, data_of(other), size_of(other));
}

void vuxo_string_set_str(VuxoString* v, const char* s) {
    assert(v != nullptr);
    assert(s != nullptr);
    check_invariants(v);
    // s may be a part of v's own text; without the copy a growing buffer could move away from
    // under it.
    const StableText text(v, s);
    assign(v, text.text(), text.size());
}

void vuxo_string_set_n(VuxoString* v, const VuxoString* other, size_t offset, size_t length) {
    assert(v != nullptr);
    assert(other != nullptr);
    check_invariants(v);
    check_invariants(other);
    const size_t other_size = size_of(other);
    assert(offset <= other_size);
    // Clamps to what is left after offset: 10 bytes from offset 4 of a 6-byte text give 2.
    // Comparing with the difference avoids an overflow in offset + length.
    const size_t n = length < other_size - offset ? length : other_size - offset;
    // When v is other no growth is needed, so the source stays in place; memmove handles overlap.
    fit(v, n + 1);
    memmove(data_of(v), data_of(other) + offset, n);
    set_size(v, n);
}

// ---- Append ----

void vuxo_string_push_back(VuxoString* v, char c) {
    assert(v != nullptr);
    check_invariants(v);
    const size_t size = size_of(v);
    // One byte for the new character and one for the zero.
    fit(v, size + 2);
    data_of(v)[size] = c;
    set_size(v, size + 1);
}

void vuxo_string_cat(VuxoString* v, const VuxoString* other) {
    assert(v != nullptr);
    assert(other != nullptr);
    check_invariants(v);
    check_invariants(other);
    const size_t size = size_of(v);
    // Both sizes are read before the text changes, so appending a string to itself doubles it:
    // "ab" has 2 + 2 bytes, needs 5 with the zero and becomes "abab".
    const size_t other_size = size_of(other);
    fit(v, size + other_size + 1);
    // Read other only now: when it is v, its buffer may just have moved.
    memmove(data_of(v) + size, data_of(other), other_size);
    set_size(v, size + other_size);
}

void vuxo_string_cat_str(VuxoString* v, const char* s) {
    assert(v != nullptr);
    assert(s != nullptr);
    check_invariants(v);
    const StableText text(v, s);
    const size_t size = size_of(v);
    fit(v, size + text.size() + 1);
    memcpy(data_of(v) + size, text.text(), text.size());
    set_size(v, size + text.size());
}

// ---- Formatted ----

int vuxo_string_printf(VuxoString* v, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const int length = vuxo_string_vprintf(v, format, args);
    va_end(args);
    return length;
}

// Replaces the text and returns the formatted length, or a negative value on failure. Neither the
// format nor a string argument may point into v, because the first pass already writes over its
// text.
int vuxo_string_vprintf(VuxoString* v, const char* format, va_list args) {
    assert(v != nullptr);
    assert(format != nullptr);
    check_invariants(v);
    va_list again;
    // A va_list is used up by one pass, so the second needs its own copy made before the first.
    va_copy(again, args);
    // First into the buffer as it is; a second pass only when the text did not fit.
    size_t capacity = capacity_of(v);
    int length = tp_vsnprintf(data_of(v), capacity, format, args);
    // The formatter returns the length the full text needs, even when it was cut. In an inline
    // string 6 characters fit with their zero; 7 need 8 bytes and cause the second pass.
    if(length > 0 && static_cast<size_t>(length) + 1 > capacity) {
        fit(v, static_cast<size_t>(length) + 1);
        capacity = capacity_of(v);
        length = tp_vsnprintf(data_of(v), capacity, format, again);
    }
    va_end(again);
    // A failed format leaves an empty string, so that the size never describes half-written
    // output.
    if(length < 0) {
        set_size(v, 0);
    } else {
        // Should the second pass ask for more than the first, the size is held to the last byte
        // before the zero, which keeps size below capacity.
        set_size(v, static_cast<size_t>(length) < capacity ? static_cast<size_t>(length) : capacity - 1);
    }
    return length;
}

int vuxo_string_cat_printf(VuxoString* v, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const int length = vuxo_string_cat_vprintf(v, format, args);
    va_end(args);
    return length;
}

int vuxo_string_cat_vprintf(VuxoString* v, const char* format, va_list args) {
    assert(v != nullptr);
    assert(format != nullptr);
    check_invariants(v);
    // Formatting into a separate string leaves v untouched until the text is complete, so
    // arguments may point into v. After a failure the temporary is empty: v keeps its text and the
    // negative result is returned.
    VuxoString* text = vuxo_string_alloc();
    const int length = vuxo_string_vprintf(text, format, args);
    vuxo_string_cat(v, text);
    vuxo_string_free(text);
    return length;
}

// ---- Compare ----

int vuxo_string_cmp(const VuxoString* v, const VuxoString* other) {
    assert(v != nullptr);
    assert(other != nullptr);
    check_invariants(v);
    check_invariants(other);
    return compare_bytes(view_of(v), view_of(other));
}

int vuxo_string_cmp_str(const VuxoString* v, const char* s) {
    assert(v != nullptr);
    assert(s != nullptr);
    check_invariants(v);
    return compare_bytes(view_of(v), s);
}

// Compares letter by letter with A to Z folded to lower case, then by length, so "ABC" equals
// "abc" and "ab" comes before "ABC".
int vuxo_string_cmpi_str(const VuxoString* v, const char* s) {
    assert(v != nullptr);
    assert(s != nullptr);
    check_invariants(v);
    const std::string_view a = view_of(v);
    const std::string_view b = s;
    const size_t common = a.size() < b.size() ? a.size() : b.size();
    for(size_t i = 0; i < common; ++i) {
        const unsigned char x = ascii_lower(static_cast<unsigned char>(a[i]));
        const unsigned char y = ascii_lower(static_cast<unsigned char>(b[i]));
        if(x != y) return x < y ? -1 : 1;
    }
    return a.size() < b.size() ? -1 : a.size() > b.size() ? 1 : 0;
}

bool vuxo_string_equal(const VuxoString* v, const VuxoString* other) {
    assert(v != nullptr);
    assert(other != nullptr);
    check_invariants(v);
    check_invariants(other);
    return view_of(v) == view_of(other);
}

bool vuxo_string_equal_str(const VuxoString* v, const char* s) {
    assert(v != nullptr);
    assert(s != nullptr);
    check_invariants(v);
    return view_of(v) == std::string_view(s);
}

bool vuxo_string_start_with(const VuxoString* v, const VuxoString* other) {
    assert(v != nullptr);
    assert(other != nullptr);
    check_invariants(v);
    check_invariants(other);
    // An empty prefix matches every string; a prefix longer than the text never does.
    return view_of(v).starts_with(view_of(other));
}

bool vuxo_string_start_with_str(const VuxoString* v, const char* s) {
    assert(v != nullptr);
    assert(s != nullptr);
    check_invariants(v);
    return view_of(v).starts_with(s);
}

bool vuxo_string_end_with(const VuxoString* v, const VuxoString* other) {
    assert(v != nullptr);
    assert(other != nullptr);
    check_invariants(v);
    check_invariants(other);
    return view_of(v).ends_with(view_of(other));
}

bool vuxo_string_end_with_str(const VuxoString* v, const char* s) {
    assert(v != nullptr);
    assert(s != nullptr);
    check_invariants(v);
    return view_of(v).ends_with(s);
}

// ---- Search ----
// std::string_view::npos is the all-ones size_t, VUXO_STRING_FAILURE.

size_t vuxo_string_search_str(const VuxoString* v, const char* s, size_t start) {
    assert(v != nullptr);
    assert(s != nullptr);
    check_invariants(v);
    // start may equal the size: nothing is left to search then, and only an empty pattern is
    // found, at start itself.
    assert(start <= size_of(v));
    return view_of(v).find(s, start);
}

size_t vuxo_string_search_char(const VuxoString* v, char c, size_t start) {
    assert(v != nullptr);
    check_invariants(v);
    assert(start <= size_of(v));
    return view_of(v).find(c, start);
}

// Finds the last occurrence in the whole text and then accepts it only at or after start. In
// "a/b/c" the last slash is at 3, so start 2 returns 3 and start 4 returns VUXO_STRING_FAILURE.
size_t vuxo_string_search_rchar(const VuxoString* v, char c, size_t start) {
    assert(v != nullptr);
    check_invariants(v);
    assert(start <= size_of(v));
    const size_t position = view_of(v).rfind(c);
    return (position != std::string_view::npos && position >= start) ? position : VUXO_STRING_FAILURE;
}

// ---- Cut ----

void vuxo_string_left(VuxoString* v, size_t n) {
    assert(v != nullptr);
    check_invariants(v);
    // An n at or above the size changes nothing, so this cannot lengthen the text. The capacity is
    // kept.
    if(n < size_of(v)) set_size(v, n);
}

// Keeps the text from index to the end, not the last index characters: "abcdef" with index 4
// becomes "ef".
void vuxo_string_right(VuxoString* v, size_t index) {
    assert(v != nullptr);
    check_invariants(v);
    const size_t size = size_of(v);
    if(index >= size) {
        set_size(v, 0);
        return;
    }
    char* data = data_of(v);
    memmove(data, data + index, size - index);
    set_size(v, size - index);
}

void vuxo_string_mid(VuxoString* v, size_t index, size_t n) {
    // Cutting the front first makes n count from index: "abcdef" with index 2 and n 3 becomes
    // "cdef", then "cde".
    vuxo_string_right(v, index);
    vuxo_string_left(v, n);
}

// ---- Replace ----

void vuxo_string_replace_at(VuxoString* v, size_t pos, size_t len, const char* s) {
    assert(v != nullptr);
    assert(s != nullptr);
    check_invariants(v);
    const size_t size = size_of(v);
    assert(pos <= size);
    // Written as a difference because pos + len could wrap and pass the test.
    assert(len <= size - pos);
    const StableText text(v, s);
    replace_range(v, pos, len, text.text(), text.size());
}

size_t vuxo_string_replace_str(VuxoString* v, const char* s1, const char* s2, size_t start) {
    assert(v != nullptr);
    assert(s1 != nullptr);
    assert(s2 != nullptr);
    check_invariants(v);
    assert(start <= size_of(v));
    const size_t position = view_of(v).find(s1, start);
    if(position == std::string_view::npos) return VUXO_STRING_FAILURE;
    // Measured before the replacement, since s1 may point into v and is not copied; after this
    // line it is no longer read.
    const size_t pattern_size = strlen(s1);
    const StableText text(v, s2);
    replace_range(v, position, pattern_size, text.text(), text.size());
    return position;
}

void vuxo_string_replace_all_str(VuxoString* v, const char* s1, const char* s2) {
    assert(v != nullptr);
    assert(s1 != nullptr);
    assert(s2 != nullptr);
    check_invariants(v);
    // Both arguments are kept stable for the whole loop, because each replacement can move or
    // overwrite text they point to.
    const StableText pattern(v, s1);
    const StableText text(v, s2);
    // An empty pattern matches at every position, itself included after each replacement.
    const size_t pattern_size = pattern.size();
    assert(pattern_size > 0);
    size_t position = 0;
    while((position = view_of(v).find(pattern.view(), position)) != std::string_view::npos) {
        replace_range(v, position, pattern_size, text.text(), text.size());
        // Steps over the inserted text, so it is not searched again and the loop ends even when
        // the replacement contains the pattern: "a" to "aa" turns "aab" into "aaaab".
        position += text.size();
    }
}

void vuxo_string_trim(VuxoString* v, const char* set) {
    assert(v != nullptr);
    assert(set != nullptr);
    check_invariants(v);
    // An empty set makes in_set false for each character, so the text stays as it is.
    const size_t set_length = strlen(set);
    // memchr over the set's own bytes: a zero byte in the text is never "in the set".
    auto in_set = [&](char c) { return set_length && memchr(set, c, set_length) != nullptr; };
    char* data = data_of(v);
    // The end is cut first, which leaves end at 0 for a text made up of set characters and stops
    // the second loop at once. For " ab " and a blank, end becomes 3 and begin 1, so 2 bytes move
    // to the front.
    size_t end = size_of(v);
    while(end > 0 && in_set(data[end - 1])) --end;
    size_t begin = 0;
    while(begin < end && in_set(data[begin])) ++begin;
    memmove(data, data + begin, end - begin);
    set_size(v, end - begin);
}

void vuxo_string_to_upper_in_place(VuxoString* v) {
    assert(v != nullptr);
    check_invariants(v);
    char* data = data_of(v);
    const size_t size = size_of(v);
    for(size_t i = 0; i < size; ++i) {
        // Only a to z change, one byte for one byte, so neither the size nor a multi-byte
        // character is affected.
        if(data[i] >= 'a' && data[i] <= 'z') data[i] = static_cast<char>(data[i] - 'a' + 'A');
    }
}

// Counts code points with a small state machine: a lead byte sets how many continuation bytes must
// follow, and the last of them adds one. The bytes 61 C3 A9 count 1 for the first and 1 more when
// A9 completes C3, giving 2. A text that ends inside a sequence returns the count of the complete
// ones.
size_t vuxo_string_utf8_length(const VuxoString* v) {
    assert(v != nullptr);
    check_invariants(v);
    VuxoStringUTF8State state = VuxoStringUTF8StateStarting;
    size_t count = 0;
    for(const char ch : view_of(v)) {
        const unsigned char c = static_cast<unsigned char>(ch);
        // Continuation bytes have the top bits 10, so 80 to BF pass.
        const bool continuation = (c & 0xC0) == 0x80;
        switch(state) {
        case VuxoStringUTF8StateStarting:
            if(c < 0x80) {
                ++count;
            } else if((c & 0xE0) == 0xC0) {
                state = VuxoStringUTF8StateDecoding1;
            } else if((c & 0xF0) == 0xE0) {
                state = VuxoStringUTF8StateDecoding2;
            } else if((c & 0xF8) == 0xF0) {
                state = VuxoStringUTF8StateDecoding3;
            } else {
                // Reached by a continuation byte without a lead and by F8 to FF, which start no
                // sequence.
                state = VuxoStringUTF8StateError;
            }
            break;
        case VuxoStringUTF8StateDecoding1:
            if(continuation) {
                state = VuxoStringUTF8StateStarting;
                ++count;
            } else {
                state = VuxoStringUTF8StateError;
            }
            break;
        case VuxoStringUTF8StateDecoding2:
            // After its first continuation byte a three-byte sequence is in the same position as a
            // two-byte one after its lead, so the states chain downwards.
            state = continuation ? VuxoStringUTF8StateDecoding1 : VuxoStringUTF8StateError;
            break;
        case VuxoStringUTF8StateDecoding3:
            state = continuation ? VuxoStringUTF8StateDecoding2 : VuxoStringUTF8StateError;
            break;
        case VuxoStringUTF8StateError: break;
        }
        if(state == VuxoStringUTF8StateError) return VUXO_STRING_FAILURE;
    }
    return count;
}

size_t vuxo_string_hash(const VuxoString* v) {
    assert(v != nullptr);
    check_invariants(v);
    // Kept in 32 bits so that the product wraps the same way whatever the width of size_t. An
    // empty string returns this start value.
    uint32_t hash = 2166136261u; // FNV-1a, 32 bits
    for(const char c : view_of(v)) {
        // The cast matters: a negative char would be sign-extended and flip the upper 24 bits of
        // the hash too.
        hash ^= static_cast<unsigned char>(c);
        hash *= 16777619u;
    }
    return hash;
}

} // extern "C"
