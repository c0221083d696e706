/*
 * Turns terminal bytes into key combinations with a state machine that is fed one byte at a time.
 * A result counts when is_done is true; until then the parser keeps its place in the sequence. A
 * lone ESC looks the same as the start of a sequence, so the caller must also report silence
 * through cli_ansi_parser_feed_timeout.
 */
#include "cli_ansi.h"

#include <vuxo/core/check.h>

#include <stdlib.h>

namespace {

constexpr CliAnsiParserResult kNotDone = {false, {CliModKeyNo, CliKeyUnrecognized}};

CliAnsiParserResult done(CliModKey modifiers, CliKey key) {
    return {true, {modifiers, key}};
}

// The step through uint8_t keeps bytes from 0x80 up at 128 to 255 where char is signed; a direct
// cast would make them negative.
CliKey key_of(char byte) {
    return static_cast<CliKey>(static_cast<uint8_t>(byte));
}

} // namespace

CliAnsiParser* cli_ansi_parser_alloc(void) {
    // Zeroed memory is a ready parser: CliAnsiParserStateInitial and CliModKeyNo are both 0.
    return static_cast<CliAnsiParser*>(calloc(1, sizeof(CliAnsiParser)));
}

void cli_ansi_parser_free(CliAnsiParser* parser) {
    vuxo_check(parser);
    free(parser);
}

CliKey cli_ansi_key_from_mnemonic(char letter) {
    switch(letter) {
    case 'A': return CliKeyUp;
    case 'B': return CliKeyDown;
    case 'C': return CliKeyRight;
    case 'D': return CliKeyLeft;
    case 'F': return CliKeyEnd;
    case 'H': return CliKeyHome;
    default: return CliKeyUnrecognized;
    }
}

CliAnsiParserResult cli_ansi_parser_feed(CliAnsiParser* parser, char byte) {
    vuxo_check(parser);
    switch(parser->state) {
    case CliAnsiParserStateInitial:
        if(byte == CliKeyEsc) {
            parser->state = CliAnsiParserStateEscape;
            return kNotDone;
        }
        return done(CliModKeyNo, key_of(byte));
    case CliAnsiParserStateEscape:
        if(byte == CliKeyEsc) {
            parser->state = CliAnsiParserStateInitial;
            return done(CliModKeyNo, CliKeyEsc);
        }
        if(byte == '[') {
            parser->state = CliAnsiParserStateEscapeBrace;
            return kNotDone;
        }
        // Terminals send Alt+b as ESC followed by 'b'.
        parser->state = CliAnsiParserStateInitial;
        return done(CliModKeyAlt, key_of(byte));
    case CliAnsiParserStateEscapeBrace:
        if(byte == '1') {
            parser->state = CliAnsiParserStateEscapeBraceOne;
            return kNotDone;
        }
        parser->state = CliAnsiParserStateInitial;
        return done(CliModKeyNo, cli_ansi_key_from_mnemonic(byte));
    case CliAnsiParserStateEscapeBraceOne:
        if(byte == ';') {
            parser->state = CliAnsiParserStateEscapeBraceOneSemicolon;
            return kNotDone;
        }
        parser->state = CliAnsiParserStateInitial;
        return done(CliModKeyNo, CliKeyUnrecognized);
    // In ESC [ 1 ; 5 C the '5' gives 5 & ~1 = 4, which is CliModKeyCtrl, and the final 'C' then
    // yields Ctrl+Right.
    case CliAnsiParserStateEscapeBraceOneSemicolon:
        // One digit: the terminal sends 1 + (Shift 1, Alt 2, Ctrl 4, Meta 8); Shift reads as Alt.
        parser->modifiers = static_cast<CliModKey>(static_cast<uint8_t>(byte - '0') & ~1U);
        parser->state = CliAnsiParserStateEscapeBraceOneSemicolonModifiers;
        return kNotDone;
    case CliAnsiParserStateEscapeBraceOneSemicolonModifiers:
        parser->state = CliAnsiParserStateInitial;
        return done(parser->modifiers, cli_ansi_key_from_mnemonic(byte));
    }
    // Reached only when state holds none of the six values, as each case returns.
    vuxo_crash(VUXO_CRASH_CODE_FATAL);
}

CliAnsiParserResult cli_ansi_parser_feed_timeout(CliAnsiParser* parser) {
    vuxo_check(parser);
    // Read before the reset below, which would erase it.
    const bool lone_escape = parser->state == CliAnsiParserStateEscape;
    parser->state = CliAnsiParserStateInitial;
    return lone_escape ? done(CliModKeyNo, CliKeyEsc) : kNotDone;
}
