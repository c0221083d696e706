/*
 * Checks the string type in two ways: by the text an operation leaves and by the heap bytes it
 * costs. Most tests walk a table of inputs and expected results, building a fresh string per row
 * so that no row depends on another. The memory tests run on a heap region of their own, where
 * block sizes can be worked out exactly. The last test runs each kind of misuse in a child process
 * and matches the condition that failed.
 */
#include <vuxo/core/memmgr.h>
#include <vuxo/core/memmgr_heap.h>
#include <vuxo/core/string.h>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

// Searches report a miss with this value, and the UTF-8 length uses it for malformed text.
constexpr size_t kNotFound = VUXO_STRING_FAILURE;

// Owns a string for the length of a test.
struct Str {
    VuxoString* v;
    explicit Str(const char* text = "") : v(vuxo_string_alloc_set_str(text)) {}
    ~Str() { vuxo_string_free(v); }
    // A copy would hold the same pointer, and both destructors would free it.
    Str(const Str&) = delete;
    Str& operator=(const Str&) = delete;
    // Lets a Str be passed straight to the C functions. It lends the pointer and keeps ownership,
    // so a Str must not be given to a call that consumes its argument.
    operator VuxoString*() const { return v; }
    // Takes the length from the stored size, not from the terminator, so a wrong size shows up in
    // a comparison.
    std::string text() const { return std::string(vuxo_string_get_cstr(v), vuxo_string_size(v)); }
};

TEST(String, AllocAndSetHoldTheText) {
    const std::string long_text(100, 'x');
    // Six bytes is the longest text kept inside the object and seven the first that needs the
    // heap, so the lengths 0, 1, 6, 7 and 100 cover both sides of that limit.
    for(const char* text : {"", "a", "abcdef", "abcdefg", long_text.c_str()}) {
        SCOPED_TRACE(text);
        Str s(text);
        EXPECT_EQ(s.text(), text);
        EXPECT_EQ(vuxo_string_size(s), strlen(text));
        EXPECT_EQ(vuxo_string_empty(s), *text == '\0');
        EXPECT_EQ(vuxo_string_get_cstr(s)[strlen(text)], '\0');

        VuxoString* copy = vuxo_string_alloc_set(s);
        EXPECT_STREQ(vuxo_string_get_cstr(copy), text);
        vuxo_string_free(copy);

        // Starts out on the heap, so the set has to replace a longer text by a shorter one as well
        // as grow for the 100 bytes.
        Str other("previous text that is longer than six bytes");
        vuxo_string_set(other, s);
        EXPECT_EQ(other.text(), text);
    }

    VuxoString* empty = vuxo_string_alloc();
    EXPECT_TRUE(vuxo_string_empty(empty));
    EXPECT_STREQ(vuxo_string_get_cstr(empty), "");
    vuxo_string_free(empty);
}

TEST(String, CharactersAreReadAndWrittenInPlace) {
    Str s("hello");
    EXPECT_EQ(vuxo_string_get_char(s, 0), 'h');
    EXPECT_EQ(vuxo_string_get_char(s, 4), 'o');
    vuxo_string_set_char(s, 0, 'j');
    EXPECT_EQ(s.text(), "jello");
}

TEST(String, SetNCopiesAPieceEvenOfItself) {
    // A length beyond the end is cut to what is left: offset 6 with length 100 in an 11-byte text
    // gives the last 5 bytes. An offset equal to the size is valid and gives an empty text.
    // SIZE_MAX must be limited before anything is added to it, or the sum would wrap.
    struct {
        const char* text;
        size_t offset;
        size_t length;
        const char* expected;
    } cases[] = {
        {"hello world", 6, 5, "world"},
        {"hello world", 6, 100, "world"},
        {"hello world", 0, 5, "hello"},
        {"hello world", 11, 3, ""},
        {"hello world", 3, 0, ""},
        {"abc", 0, SIZE_MAX, "abc"},
        {"a much longer text than the inline room", 7, 6, "longer"},
    };
    for(const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.text << " " << c.offset << " " << c.length);
        Str source(c.text);
        Str target("something else");
        vuxo_string_set_n(target, source, c.offset, c.length);
        EXPECT_EQ(target.text(), c.expected);
        // Source and target now share one buffer, so the piece has to move to the front without
        // being overwritten on the way. This comes last because it changes the source.
        vuxo_string_set_n(source, source, c.offset, c.length);
        EXPECT_EQ(source.text(), c.expected);
    }
}

TEST(String, AppendsGrowTheText) {
    Str s;
    // Pushing 26 letters one at a time moves the text out of the object and then through several
    // buffers, and each move must keep the earlier letters.
    for(char c = 'a'; c <= 'z'; ++c) vuxo_string_push_back(s, c);
    EXPECT_EQ(s.text(), "abcdefghijklmnopqrstuvwxyz");

    Str tail("0123");
    vuxo_string_cat(s, tail);
    vuxo_string_cat_str(s, "!");
    vuxo_string_cat_str(s, "");
    EXPECT_EQ(s.text(), "abcdefghijklmnopqrstuvwxyz0123!");

    // A string appended to itself, also through its own C string, while the buffer moves.
    Str twice("abcd");
    // Going from 4 to 8 bytes leaves the room inside the object, so the bytes to append must still
    // be readable after the move.
    vuxo_string_cat(twice, twice);
    EXPECT_EQ(twice.text(), "abcdabcd");
    vuxo_string_cat_str(twice, vuxo_string_get_cstr(twice));
    EXPECT_EQ(twice.text(), "abcdabcdabcdabcd");
    // The new text is the tail of the string's own 16 bytes. It has to be copied down before the
    // old contents are given up.
    vuxo_string_set_str(twice, vuxo_string_get_cstr(twice) + 12);
    EXPECT_EQ(twice.text(), "abcd");
}

TEST(String, PrintfReplacesAndCatPrintfAppends) {
    Str s("old text");
    const std::string hundred(100, 'z');
    Str empty;
    // The result counts characters without the terminator. An empty string has no room for 100 of
    // them, so the buffer must grow before the whole text can be written.
    EXPECT_EQ(vuxo_string_printf(empty, "%s", hundred.c_str()), 100);
    EXPECT_EQ(empty.text(), hundred);

    struct {
        int value;
        const char* expected;
    } cases[] = {{1, "n=1"}, {123, "n=123"}, {1234, "n=1234"}, {12345, "n=12345"}, {-1234567, "n=-1234567"}};
    for(const auto& c : cases) {
        EXPECT_EQ(vuxo_string_printf(s, "n=%d", c.value), static_cast<int>(strlen(c.expected)));
        EXPECT_EQ(s.text(), c.expected);
    }

    vuxo_string_printf(s, "%s", "");
    EXPECT_TRUE(vuxo_string_empty(s));

    vuxo_string_set_str(s, "tick ");
    // Only the appended characters are counted: "42 2.2" is 6. The value 2.25 is exact in binary,
    // so it is a tie and rounds to the even digit, 2.2.
    EXPECT_EQ(vuxo_string_cat_printf(s, "%lu %.1f", 42ul, 2.25), 6);
    EXPECT_EQ(s.text(), "tick 42 2.2");
    // cat_printf formats apart, so its arguments may be the string itself.
    EXPECT_EQ(vuxo_string_cat_printf(s, "|%s|", vuxo_string_get_cstr(s)), 13);
    // The 13 is the 11 bytes of "tick 42 2.2" plus the two bars.
    EXPECT_EQ(s.text(), "tick 42 2.2|tick 42 2.2|");

    VuxoString* made = vuxo_string_alloc_printf("%05u-%s", 7u, "end");
    EXPECT_STREQ(vuxo_string_get_cstr(made), "00007-end");
    vuxo_string_free(made);
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat"
#pragma GCC diagnostic ignored "-Wformat-extra-args"
TEST(String, BadFormatLeavesPrintfEmptyAndCatPrintfUnchanged) {
    Str s("some text here");
    // The unknown conversion is deliberate, which is why the format warnings are switched off
    // around this test. On failure printf has already given up the old text, while cat_printf
    // keeps it.
    EXPECT_LT(vuxo_string_printf(s, "bad %y format"), 0);
    EXPECT_TRUE(vuxo_string_empty(s));
    vuxo_string_set_str(s, "kept");
    EXPECT_LT(vuxo_string_cat_printf(s, "bad %y format"), 0);
    EXPECT_EQ(s.text(), "kept");
}
#pragma GCC diagnostic pop

// The comparisons are held to the sign of their result, not its size, so it is reduced to -1, 0 or
// 1 first. For v = -5 this gives 0 - 1 = -1.
int sign(int v) {
    return (v > 0) - (v < 0);
}

TEST(String, ComparesByBytes) {
    // Bytes compare as unsigned: 0xc3 is 195 and sorts after 'e' at 101, where a signed char would
    // be negative and sort before it. A prefix sorts before the longer text. Ignoring case can
    // turn the order round: 'Z' (90) is below 'a' (97), but z comes after a.
    struct {
        const char* a;
        const char* b;
        int cmp;
        int cmpi;
    } cases[] = {
        {"abc", "abc", 0, 0},      {"abc", "abd", -1, -1},  {"abd", "abc", 1, 1}, {"ab", "abc", -1, -1},
        {"abc", "ab", 1, 1},       {"", "", 0, 0},          {"", "a", -1, -1},    {"Hello", "hELLO", -1, 0},
        {"ZEBRA", "apple", -1, 1}, {"\xc3\xa9", "e", 1, 1}, {"a[", "A_", 1, -1},
    };
    for(const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << '"' << c.a << "\" vs \"" << c.b << '"');
        Str a(c.a);
        Str b(c.b);
        EXPECT_EQ(sign(vuxo_string_cmp(a, b)), c.cmp);
        EXPECT_EQ(sign(vuxo_string_cmp_str(a, c.b)), c.cmp);
        EXPECT_EQ(sign(vuxo_string_cmpi_str(a, c.b)), c.cmpi);
        // Equality must agree with a comparison result of zero in each row.
        EXPECT_EQ(vuxo_string_equal(a, b), c.cmp == 0);
        EXPECT_EQ(vuxo_string_equal_str(a, c.b), c.cmp == 0);
    }
}

TEST(String, PrefixesAndSuffixes) {
    // An empty part matches at both ends, even in an empty text. A part longer than the text must
    // fail before the sizes are subtracted, since 3 - 4 would wrap in size_t.
    struct {
        const char* text;
        const char* part;
        bool starts;
        bool ends;
    } cases[] = {
        {"filename.json", "file", true, false}, {"filename.json", ".json", false, true},
        {"filename.json", "", true, true},      {"", "", true, true},
        {"abc", "abcd", false, false},          {"abc", "abc", true, true},
    };
    for(const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.text << " / " << c.part);
        Str text(c.text);
        Str part(c.part);
        EXPECT_EQ(vuxo_string_start_with(text, part), c.starts);
        EXPECT_EQ(vuxo_string_start_with_str(text, c.part), c.starts);
        EXPECT_EQ(vuxo_string_end_with(text, part), c.ends);
        EXPECT_EQ(vuxo_string_end_with_str(text, c.part), c.ends);
    }
}

TEST(String, SearchesFromAStart) {
    Str s("one/two/three");
    // Positions count from the start of the string, not of the search: "/" from 4 is found at 7.
    // The start is a lower bound for the reverse search too, which returns the last match at or
    // after it. From 0 that is 7, and from 8 there is none.
    struct {
        const char* what;
        size_t start;
        size_t str;
        size_t chr;
        size_t rchr;
    } cases[] = {
        {"/", 0, 3, 3, 7},
        {"/", 4, 7, 7, 7},
        {"/", 8, kNotFound, kNotFound, kNotFound},
        {"t", 0, 4, 4, 8},
        {"x", 0, kNotFound, kNotFound, kNotFound},
        {"e", 13, kNotFound, kNotFound, kNotFound}, // start at the size is allowed
        {"", 5, 5, kNotFound, kNotFound},           // an empty pattern matches where the search starts
        {"three", 0, 8, kNotFound, kNotFound},
        {"threes", 0, kNotFound, kNotFound, kNotFound},
    };
    for(const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << '"' << c.what << "\" from " << c.start);
        EXPECT_EQ(vuxo_string_search_str(s, c.what, c.start), c.str);
        // The two character searches apply only to one-character patterns. In the other rows their
        // columns are fillers and are not checked.
        if(strlen(c.what) == 1) {
            EXPECT_EQ(vuxo_string_search_char(s, c.what[0], c.start), c.chr);
            EXPECT_EQ(vuxo_string_search_rchar(s, c.what[0], c.start), c.rchr);
        }
    }
    // The terminator is not part of the text, so looking for it fails, unlike with strchr.
    EXPECT_EQ(vuxo_string_search_char(s, '\0', 0), kNotFound);
}

TEST(String, CutsKeepTheRequestedPart) {
    // Left keeps the first n bytes, right drops the first index bytes and mid keeps n bytes from
    // index on. The field an operation does not use is 0. Here an index past the end gives an
    // empty text, whereas set_n halts on such an offset.
    struct {
        const char* op;
        size_t index;
        size_t n;
        const char* expected;
    } cases[] = {
        {"left", 0, 3, "hel"},
        {"left", 0, 11, "hello world"},
        {"left", 0, 100, "hello world"},
        {"left", 0, 0, ""},
        {"right", 6, 0, "world"},
        {"right", 11, 0, ""},
        {"right", 100, 0, ""},
        {"right", 0, 0, "hello world"},
        {"mid", 2, 3, "llo"},
        {"mid", 6, 100, "world"},
        {"mid", 20, 2, ""},
    };
    for(const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.op << " " << c.index << " " << c.n);
        Str s("hello world");
        if(strcmp(c.op, "left") == 0) vuxo_string_left(s, c.n);
        if(strcmp(c.op, "right") == 0) vuxo_string_right(s, c.index);
        if(strcmp(c.op, "mid") == 0) vuxo_string_mid(s, c.index, c.n);
        EXPECT_EQ(s.text(), c.expected);
        // The text comparison goes by size and would not notice a missing terminator after a cut.
        EXPECT_EQ(vuxo_string_get_cstr(s)[vuxo_string_size(s)], '\0');
    }
}

TEST(String, ReplaceAtAndReplaceStr) {
    // A length of 0 inserts, and position 11, the size, appends. The replacement may be shorter or
    // longer than the range, so the tail moves either way: "everybody" takes the text from 11 to
    // 15 bytes.
    struct {
        size_t pos;
        size_t len;
        const char* with;
        const char* expected;
    } cases[] = {
        {0, 5, "HELLO", "HELLO world"}, {0, 5, "hi", "hi world"},     {6, 5, "everybody", "hello everybody"},
        {5, 0, ",", "hello, world"},    {11, 0, "!", "hello world!"}, {0, 11, "", ""},
        {0, 0, "", "hello world"},
    };
    for(const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.pos << " " << c.len << " " << c.with);
        Str s("hello world");
        vuxo_string_replace_at(s, c.pos, c.len, c.with);
        EXPECT_EQ(s.text(), c.expected);
    }

    Str s("a-b-c");
    // The result is the position of the replaced match, and only the first match from the start
    // changes. After "a+b-c", a search from 2 finds the dash at 3. A miss leaves the text as it
    // was.
    EXPECT_EQ(vuxo_string_replace_str(s, "-", "+", 0), 1u);
    EXPECT_EQ(vuxo_string_replace_str(s, "-", "==", 2), 3u);
    EXPECT_EQ(s.text(), "a+b==c");
    EXPECT_EQ(vuxo_string_replace_str(s, "-", "+", 0), kNotFound);
    EXPECT_EQ(s.text(), "a+b==c");

    // The replacement may come from the string itself.
    Str self("abc");
    // Byte 1 gives way to the whole text: a, then abc, then c. Opening the gap moves the tail, so
    // the source must be secured before that or it would be read back changed.
    vuxo_string_replace_at(self, 1, 1, vuxo_string_get_cstr(self));
    EXPECT_EQ(self.text(), "aabcc");
}

TEST(String, ReplaceAllScansLeftToRight) {
    // The scan goes on behind each inserted text and never looks at it again. So "aaa" with "aa"
    // to "b" becomes "b" plus the leftover "a", and "aa" with "a" to "aa" stops at four letters.
    // The rows cover replacements that shrink, grow and keep the length.
    struct {
        const char* text;
        const char* pattern;
        const char* with;
        const char* expected;
    } cases[] = {
        {"aaaa", "aa", "b", "bb"},
        {"aa", "a", "aa", "aaaa"},
        {"aaa", "aa", "b", "ba"},
        {"aa", "a", "ab", "abab"}, // the replacement holds the pattern: no endless loop
        {"path/to/file", "/", "\\", "path\\to\\file"},
        {"nothing here", "xyz", "!", "nothing here"},
        {"", "a", "b", ""},
        {"x.x.x", ".", "", "xxx"},
    };
    for(const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.text << ": " << c.pattern << " -> " << c.with);
        Str s(c.text);
        vuxo_string_replace_all_str(s, c.pattern, c.with);
        EXPECT_EQ(s.text(), c.expected);
    }
}

TEST(String, TrimRemovesTheSetFromBothEnds) {
    // The set is a list of single characters, so order and repeats do not matter. Only the ends
    // are trimmed: the space inside "hello world" stays. An empty set removes nothing, and a text
    // made up entirely of set characters becomes empty.
    struct {
        const char* text;
        const char* set;
        const char* expected;
    } cases[] = {
        {"      ", "  \n\r\t", ""},     {"  \t hello world \r\n", "  \n\r\t", "hello world"},
        {"hello", "  \n\r\t", "hello"}, {"", "  \n\r\t", ""},
        {"xxhixx", "x", "hi"},          {" a ", "", " a "},
    };
    for(const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << '"' << c.text << '"');
        Str s(c.text);
        vuxo_string_trim(s, c.set);
        EXPECT_EQ(s.text(), c.expected);
    }
}

TEST(String, ToUpperChangesAsciiLettersOnly) {
    // The bytes 0xc3 0xb6 form one non-ASCII letter. Changing either would damage the UTF-8, so
    // both must come through as they are.
    Str s("Hello, w\xc3\xb6rld 42z");
    vuxo_string_to_upper_in_place(s);
    EXPECT_EQ(s.text(), "HELLO, W\xc3\xb6RLD 42Z");
}

TEST(String, Utf8LengthCountsCompleteCodePoints) {
    // A lead byte announces how many continuation bytes follow. Text that merely ends too early
    // leaves out the unfinished character, while a wrong byte inside a sequence fails the whole
    // count. Some literals are split in two because an 'a' directly after a hex escape would be
    // read as another hex digit.
    struct {
        const char* text;
        size_t length;
    } cases[] = {
        {"", 0},
        {"abc", 3},
        {"\xc3\xa9"
         "a",
         2},                      // two-byte letter and an ASCII letter
        {"\x80", kNotFound},      // lone continuation byte
        {"\xe2\x82\xac", 1},      // three bytes
        {"\xf0\x9f\x98\x80!", 2}, // four bytes
        {"ab\xe2\x82", 2},        // unfinished at the end: not counted
        {"\xc3"
         "a",
         kNotFound}, // a non-continuation inside a sequence
        {"\xff", kNotFound},
    };
    for(const auto& c : cases) {
        SCOPED_TRACE(c.text);
        Str s(c.text);
        EXPECT_EQ(vuxo_string_utf8_length(s), c.length);
    }
}

TEST(String, HashIsFnv1a) {
    // These are 32-bit values. Where size_t is wider, the hash must still be kept to 32 bits to
    // match them. The empty text gives the start value of FNV-1a, as no byte has been mixed in.
    struct {
        const char* text;
        size_t hash;
    } cases[] = {{"", 0x811c9dc5u}, {"a", 0xe40c292cu}, {"foobar", 0xbf9cf968u}};
    for(const auto& c : cases) {
        Str s(c.text);
        EXPECT_EQ(vuxo_string_hash(s), c.hash) << c.text;
    }
}

TEST(String, MoveTakesTheTextOver) {
    Str target("short");
    VuxoString* source = vuxo_string_alloc_set_str("a text long enough for the heap");
    // The move consumes the source, which is why it is not freed here and must not be used again.
    vuxo_string_move(target, source);
    EXPECT_EQ(target.text(), "a text long enough for the heap");

    VuxoString* small = vuxo_string_alloc_set_str("tiny");
    // This text sits inside the source object, so there is no buffer to hand over. Its bytes have
    // to be copied before that object goes, and the target's old heap buffer is released.
    vuxo_string_move(target, small);
    EXPECT_EQ(target.text(), "tiny");
}

// On the device: a string record of three words is 12 bytes, a heap block header of two is 8.
constexpr size_t kObject = 3 * sizeof(void*);
// Both sizes are given in pointers, so the figures hold on a 64-bit host as well as on the device.
constexpr size_t kHeader = 2 * sizeof(void*);

// Heap figures on a pass-through heap of the test's own, where each block costs exactly its size
// plus the header, rounded up to 8 bytes. (The arena may leave a rest of up to two headers with a
// block it places in a hole, so its figures hang on where the freed buffers lie.)
class StringHeap : public testing::Test {
protected:
    void SetUp() override {
        // The region has to be in place before the baseline is read, so that used() starts at
        // zero.
        memmgr_heap_test_use_region(region_, sizeof(region_), true);
        baseline_ = memmgr_get_free_heap();
    }
    // Strings must be freed before this point, while the heap they came from is still the one in
    // use.
    void TearDown() override { memmgr_heap_test_use_region(nullptr, 0, false); }

    size_t used() const { return baseline_ - memmgr_get_free_heap(); }
    // Adding 7 and clearing the low three bits rounds up to a multiple of 8. With 8-byte pointers,
    // a 12-byte buffer costs 12 + 16 = 28, rounded to 32.
    static size_t block(size_t bytes) { return (bytes + kHeader + 7) & ~size_t{7}; }

    alignas(8) static inline uint8_t region_[64 * 1024];
    size_t baseline_ = 0;
};

TEST_F(StringHeap, ShortTextsStayInTheObjectAndLongerOnesGrowByHalf) {
    VuxoString* s = vuxo_string_alloc();
    const size_t object = used();
    EXPECT_EQ(object, block(kObject));

    // Length at which the buffer changes, and the capacity it then has: n + n/2 for n bytes needed.
    struct {
        // The bytes needed include the terminator. Length 7 needs 8, so the capacity is 8 + 4 =
        // 12. That lasts up to length 11, and length 12 needs 13, giving 13 + 6 = 19. The last
        // step, 47 + 23 = 70, covers the rest of the loop up to 60.
        size_t length;
        size_t capacity;
    } steps[] = {{7, 12}, {12, 19}, {19, 30}, {30, 46}, {46, 70}};
    std::vector<std::pair<size_t, size_t>> changes;
    size_t last = 0;
    for(size_t length = 1; length <= 60; ++length) {
        vuxo_string_push_back(s, 'x');
        const size_t buffer = used() - object;
        // A new buffer is noticed only by its changed block size. This works because the five
        // capacities round to different sizes: 32, 40, 48, 64 and 88 bytes with 8-byte pointers.
        if(buffer != last) changes.emplace_back(length, buffer);
        last = buffer;
    }
    std::vector<std::pair<size_t, size_t>> expected;
    for(const auto& step : steps) expected.emplace_back(step.length, block(step.capacity));
    EXPECT_EQ(changes, expected);

    // Reset also gives the buffer back, where setting a shorter text would keep it.
    vuxo_string_reset(s);
    EXPECT_EQ(used(), object);
    EXPECT_TRUE(vuxo_string_empty(s));

    vuxo_string_set_str(s, "abcdef");
    EXPECT_EQ(used(), object) << "six bytes fit in the object";
    vuxo_string_free(s);
    EXPECT_EQ(used(), 0u);
}

TEST_F(StringHeap, ReserveSetsTheCapacityExactly) {
    VuxoString* s = vuxo_string_alloc_set_str("0123456789"); // 10 bytes
    const size_t object = block(kObject);

    struct {
        // The given number becomes the capacity itself, without the extra half, and a smaller one
        // shrinks the buffer. It cannot go below what the text needs: 10 bytes plus the terminator
        // make 11, so reserving 0 leaves 11.
        size_t reserve;
        size_t buffer; // heap bytes of the buffer afterwards; 0: inline
    } cases[] = {{100, block(100)}, {40, block(40)}, {41, block(41)}, {0, block(11)}, {11, block(11)}};
    for(const auto& c : cases) {
        vuxo_string_reserve(s, c.reserve);
        EXPECT_EQ(used() - object, c.buffer) << "reserve " << c.reserve;
        EXPECT_EQ(std::string(vuxo_string_get_cstr(s)), "0123456789");
    }

    vuxo_string_set_str(s, "ab");
    // The room inside the object is 7 bytes with the terminator. Reserving 3 therefore moves "ab"
    // back there and frees the buffer, 7 changes nothing, and 8 is the first size to need the
    // heap.
    vuxo_string_reserve(s, 3);
    EXPECT_EQ(used(), object) << "back in the object";
    EXPECT_EQ(std::string(vuxo_string_get_cstr(s)), "ab");
    vuxo_string_reserve(s, 7);
    EXPECT_EQ(used(), object);
    vuxo_string_reserve(s, 8);
    EXPECT_EQ(used() - object, block(8));
    EXPECT_EQ(std::string(vuxo_string_get_cstr(s)), "ab");
    vuxo_string_free(s);
    EXPECT_EQ(used(), 0u);
}

TEST_F(StringHeap, PrintfGrowsOnceForALongText) {
    VuxoString* s = vuxo_string_alloc();
    const std::string hundred(100, 'p');
    EXPECT_EQ(vuxo_string_printf(s, "%s", hundred.c_str()), 100);
    EXPECT_EQ(std::string(vuxo_string_get_cstr(s)), hundred);
    // The text needs 101 bytes with its terminator, and half of that, 50, is added on top.
    EXPECT_EQ(used(), block(kObject) + block(101 + 50));

    vuxo_string_printf(s, "%d", 5); // capacity never shrinks by itself
    EXPECT_EQ(used(), block(kObject) + block(151));
    vuxo_string_free(s);
    EXPECT_EQ(used(), 0u);
}

TEST_F(StringHeap, EveryOperationGivesItsMemoryBack) {
    // Each round must end at zero by itself, so a leak is reported in the round where it happens.
    for(int round = 0; round < 3; ++round) {
        VuxoString* a = vuxo_string_alloc_printf("round %d of a string that needs the heap", round);
        VuxoString* b = vuxo_string_alloc_set(a);
        vuxo_string_cat_printf(a, " and %s", vuxo_string_get_cstr(b));
        vuxo_string_replace_all_str(a, "a", "AAA");
        // The replacement points into the string being changed, so any temporary copy made for it
        // has to be released as well.
        vuxo_string_replace_at(a, 0, 5, vuxo_string_get_cstr(a) + 3);
        vuxo_string_trim(a, "A");
        // The move frees b's old buffer and disposes of a, which leaves b as the only string to
        // free.
        vuxo_string_move(b, a);
        vuxo_string_free(b);
        EXPECT_EQ(used(), 0u) << "round " << round;
    }
}

// Misuse halts through assert, whose crash text is the failed expression.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat"
#pragma GCC diagnostic ignored "-Wformat-security"
TEST(StringDeathTest, MisuseHaltsWithTheBrokenCondition) {
    // The message is a regular expression that has to match only a part of the crash text, so the
    // quoted conditions may stop short.
    struct {
        const char* what;
        std::function<void()> misuse;
        const char* message;
    } cases[] = {
        {"NULL string", [] { vuxo_string_size(nullptr); }, "v != nullptr"},
        {"NULL other",
         [] {
             Str s;
             vuxo_string_cat(s, nullptr);
         },
         "other != nullptr"},
        {"NULL text",
         [] {
             Str s;
             vuxo_string_set_str(s, nullptr);
         },
         "s != nullptr"},
        {"get beyond",
         [] {
             Str s("abc");
             // Index 3 is the terminator's place. It lies outside the text, although the buffer
             // holds a byte there.
             vuxo_string_get_char(s, 3);
         },
         "index < size_of"},
        {"set beyond",
         [] {
             Str s;
             vuxo_string_set_char(s, 0, 'x');
         },
         "index < size_of"},
        {"search start",
         [] {
             Str s("abc");
             // The size itself, 3, is still a valid start and simply finds nothing. 4 is the first
             // that halts.
             vuxo_string_search_char(s, 'a', 4);
         },
         "start <= size_of"},
        {"search str start",
         [] {
             Str s("abc");
             vuxo_string_search_str(s, "a", 4);
         },
         "start <= size_of"},
        {"rsearch start",
         [] {
             Str s("abc");
             vuxo_string_search_rchar(s, 'a', 4);
         },
         "start <= size_of"},
        {"replace start",
         [] {
             Str s("abc");
             vuxo_string_replace_str(s, "a", "b", 4);
         },
         "start <= size_of"},
        {"replace position",
         [] {
             Str s("abc");
             vuxo_string_replace_at(s, 4, 0, "x");
         },
         "pos <= size"},
        {"replace range",
         [] {
             Str s("abc");
             // Position 2 is valid, but only one byte follows it. The condition subtracts the
             // position from the size, which cannot wrap once the position has been checked,
             // whereas a sum of position and length could.
             vuxo_string_replace_at(s, 2, 2, "x");
         },
         "len <= size - pos"},
        {"set_n offset",
         [] {
             Str a("abc");
             Str b;
             vuxo_string_set_n(b, a, 4, 1);
         },
         "offset <= other_size"},
        {"empty pattern",
         [] {
             Str s("abc");
             // An empty pattern would match at every position without moving the scan forward. A
             // plain search accepts one, since it stops at its first match.
             vuxo_string_replace_all_str(s, "", "x");
         },
         "pattern_size > 0"},
        {"move into itself",
         [] {
             Str s("abc");
             // The source is disposed of by a move, so moving a string into itself would destroy
             // the target too.
             vuxo_string_move(s, s);
         },
         "v != other"},
        {"NULL format",
         [] {
             Str s;
             const char* none = nullptr;
             vuxo_string_printf(s, none);
         },
         "format != nullptr"},
    };
    for(auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each misuse halts in its own child process, so the strings it leaves behind do not
        // affect the next case.
        EXPECT_DEATH(c.misuse(), c.message);
    }
}
#pragma GCC diagnostic pop

} // namespace
