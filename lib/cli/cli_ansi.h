/*
 * Key input of the command shell: bytes from a terminal become key combinations through a small
 * ANSI escape-sequence parser.
 */
#pragma once

#include <vuxo/core/base.h>

#ifdef __cplusplus
extern "C" {
#endif

/* One byte; printable characters are their own codes. */
typedef enum {
    CliKeyUnrecognized = 0,
    CliKeySOH = 1,
    CliKeyETX = 3,
    CliKeyEOT = 4,
    CliKeyBell = 7,
    CliKeyBackspace = 8,
    CliKeyTab = 9,
    CliKeyLF = 10,
    CliKeyFF = 12,
    CliKeyCR = 13,
    CliKeyETB = 23,
    CliKeyEsc = 27,
    CliKeyUS = 31,
    CliKeySpace = 32,
    CliKeyDEL = 127,
    CliKeySpecial = 128,
    CliKeyLeft = 129,
    CliKeyRight = 130,
    CliKeyUp = 131,
    CliKeyDown = 132,
    CliKeyHome = 133,
    CliKeyEnd = 134,
} CliKey;

typedef enum {
    CliModKeyNo = 0,
    CliModKeyAlt = 2,
    CliModKeyCtrl = 4,
    CliModKeyMeta = 8,
} CliModKey;

typedef struct {
    CliModKey modifiers;
    CliKey key;
} CliKeyCombo;

typedef struct {
    bool is_done;
    CliKeyCombo result;
} CliAnsiParserResult;

typedef enum {
    CliAnsiParserStateInitial = 0,
    CliAnsiParserStateEscape = 1,
    CliAnsiParserStateEscapeBrace = 2,
    CliAnsiParserStateEscapeBraceOne = 3,
    CliAnsiParserStateEscapeBraceOneSemicolon = 4,
    CliAnsiParserStateEscapeBraceOneSemicolonModifiers = 5,
} CliAnsiParserState;

typedef struct {
    CliAnsiParserState state;
    CliModKey modifiers;
} CliAnsiParser;

CliAnsiParser* cli_ansi_parser_alloc(void);
void cli_ansi_parser_free(CliAnsiParser* parser);
/* 'A' Up, 'B' Down, 'C' Right, 'D' Left, 'F' End, 'H' Home, anything else Unrecognized. */
CliKey cli_ansi_key_from_mnemonic(char letter);
CliAnsiParserResult cli_ansi_parser_feed(CliAnsiParser* parser, char byte);
/* No byte came in time: a lone ESC is the Esc key; a partial sequence is dropped. */
CliAnsiParserResult cli_ansi_parser_feed_timeout(CliAnsiParser* parser);

#ifdef __cplusplus
}
#endif
