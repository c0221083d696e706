/*
 * Checks the escape-sequence parser against a table of inputs and the keys they should give. Each
 * row goes through parse(), which feeds a fresh parser byte by byte, turns the marker byte into a
 * time-out call and collects the finished results. The list is compared as a whole, so a missing,
 * extra or misplaced key fails the row.
 */
#include <gtest/gtest.h>

#include <cli/cli_ansi.h>

#include <string>
#include <vector>

namespace {

struct Key {
    CliModKey modifiers;
    int key;
    bool operator==(const Key& other) const { return modifiers == other.modifiers && key == other.key; }
};

// GoogleTest finds this by argument-dependent lookup and uses it to print the keys when a
// comparison fails.
void PrintTo(const Key& key, std::ostream* os) {
    *os << "{" << key.modifiers << ", " << key.key << "}";
}

// Feeds the bytes; a 0xFF byte in the input stands for the 10 ms time-out.
constexpr char kTimeout = '\xff';

std::vector<Key> parse(const std::string& input) {
    CliAnsiParser* parser = cli_ansi_parser_alloc();
    std::vector<Key> keys;
    for(char byte : input) {
        CliAnsiParserResult result =
            byte == kTimeout ? cli_ansi_parser_feed_timeout(parser) : cli_ansi_parser_feed(parser, byte);
        // Bytes in the middle of a sequence give no finished result, so "\033[A" adds one key, not
        // three.
        if(result.is_done) keys.push_back({result.result.modifiers, result.result.key});
    }
    cli_ansi_parser_free(parser);
    return keys;
}

struct ParserCase {
    const char* what;
    std::string input;
    std::vector<Key> keys;
};

TEST(CliAnsiParserTest, TurnsBytesIntoKeyCombinations) {
    // One input is written as two adjacent literals because a hex escape takes in every hex digit
    // that follows, and the A after \xff would be one.
    const ParserCase cases[] = {
        {"printable and control bytes",
         "a\r\003",
         {{CliModKeyNo, 'a'}, {CliModKeyNo, CliKeyCR}, {CliModKeyNo, CliKeyETX}}},
        {"arrows",
         "\033[A\033[B\033[C\033[D",
         {{CliModKeyNo, CliKeyUp}, {CliModKeyNo, CliKeyDown}, {CliModKeyNo, CliKeyRight}, {CliModKeyNo, CliKeyLeft}}},
        {"home and end", "\033[H\033[F", {{CliModKeyNo, CliKeyHome}, {CliModKeyNo, CliKeyEnd}}},
        {"unknown letter", "\033[Z", {{CliModKeyNo, CliKeyUnrecognized}}},
        {"Ctrl+Left", "\033[1;5D", {{CliModKeyCtrl, CliKeyLeft}}},
        {"Alt+Right", "\033[1;3C", {{CliModKeyAlt, CliKeyRight}}},
        {"Shift reads as Alt", "\033[1;2D", {{CliModKeyAlt, CliKeyLeft}}},
        {"ESC [ 1 without ;", "\033[1~x", {{CliModKeyNo, CliKeyUnrecognized}, {CliModKeyNo, 'x'}}},
        {"Alt+x", "\033x", {{CliModKeyAlt, 'x'}}},
        {"two ESCs", "\033\033", {{CliModKeyNo, CliKeyEsc}}},
        {"lone ESC then time-out", "\033\xff", {{CliModKeyNo, CliKeyEsc}}},
        {"time-out drops a partial sequence",
         "\033[1\xff"
         "A",
         {{CliModKeyNo, 'A'}}},
        {"time-out with nothing pending", "\xff", {}},
    };
    for(const ParserCase& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(parse(c.input), c.keys);
    }
}

} // namespace
