/* The edited line of the shell: editing keys, history and entering a line. */
#include "cli_shell_i.h"

#include <vuxo/core/check.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

// Keeps the line being typed and a short history, and mirrors every edit on the terminal with
// escape sequences, so most keys need no full redraw. The key actions change the shown entry and
// line_position, then print just what differs. Up and Down show older entries in place; the first
// edit copies such an entry into entry 0, so the history itself stays as entered. Enter files the
// trimmed text as the newest entry, runs it through the shell and prints a new prompt. Text and
// screen stay in step only if line_position never exceeds the shown entry's length.
struct CliShellLine {
    VuxoString* history[CLI_SHELL_HISTORY_SIZE]; // 0: the line being edited; then older lines, newest first
    // At least 1, as entry 0 always exists. Slots from this count upward are null.
    size_t history_entries;
    // Index of the entry on show; 0 while the line itself is being edited.
    size_t history_position;
    size_t line_position;
    CliShell* shell;
    bool about_to_exit;
};

namespace {

constexpr const char* kTrimSet = " \n\r\t";

enum class CharClass { Word, Space, Other };

CliShellLine* as_line(void* context) {
    vuxo_assert(context);
    return static_cast<CliShellLine*>(context);
}

VuxoString* shown(CliShellLine* line) {
    return line->history[line->history_position];
}

size_t shown_length(CliShellLine* line) {
    return vuxo_string_size(shown(line));
}

// Terminal columns start at 1: with no prompt set, the length is 3 and position 0 is column 4.
size_t column_of(CliShellLine* line, size_t position) {
    return cli_shell_line_prompt_length(line) + position + 1;
}

// Writes the same text as cli_shell_line_format_prompt, and cli_shell_line_prompt_length counts
// it. The three must change together, or each cursor column is off.
void print_prompt_text(CliShellLine* line) {
    const char* prompt = line->shell->prompt;
    printf("%s>: ", prompt ? prompt : "");
}

// Signs such as '-' and '.' form a class of their own, so "log-a" counts as three runs for the
// word keys.
CharClass class_of(char c) {
    if((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_') return CharClass::Word;
    if(c == ' ') return CharClass::Space;
    return CharClass::Other;
}

// Start of the run of one class that ends at the cursor.
size_t run_start_left(CliShellLine* line) {
    const char* text = vuxo_string_get_cstr(shown(line));
    size_t at = line->line_position;
    if(at == 0) return 0;
    // Spaces are a run too: in "foo bar" repeated steps from 7 stop at 4, 3 and 0.
    const CharClass run = class_of(text[at - 1]);
    while(at > 0 && class_of(text[at - 1]) == run) at--;
    return at;
}

// End of the run of one class that starts under the cursor.
size_t run_end_right(CliShellLine* line) {
    const char* text = vuxo_string_get_cstr(shown(line));
    const size_t length = shown_length(line);
    size_t at = line->line_position;
    if(at >= length) return length;
    // The mirror of run_start_left: in "foo bar" the stops from 0 are 3, 4 and 7.
    const CharClass run = class_of(text[at]);
    while(at < length && class_of(text[at]) == run) at++;
    return at;
}

void move_cursor_to(CliShellLine* line, size_t position) {
    line->line_position = position;
    printf("\033[%zuG", column_of(line, position));
}

bool action_ctrl_c(CliKeyCombo combo, void* context) {
    (void)combo;
    CliShellLine* line = as_line(context);
    // Only entry 0 is emptied. An older entry on show is just left, and stays in the history.
    vuxo_string_reset(line->history[0]);
    line->history_position = 0;
    line->line_position = 0;
    printf("^C");
    cli_shell_line_prompt(line);
    return true;
}

bool action_ctrl_d(CliKeyCombo combo, void* context) {
    (void)combo;
    CliShellLine* line = as_line(context);
    // Set before the command runs. The line typed so far is neither run nor filed, and no new
    // prompt follows.
    line->about_to_exit = true;
    printf("^D");
    cli_shell_execute_command(line->shell, "exit");
    return true;
}

bool action_enter(CliKeyCombo combo, void* context) {
    (void)combo;
    CliShellLine* line = as_line(context);
    // A copy of its own, because the entry it comes from may be freed or overwritten below, while
    // the command still needs the text.
    VuxoString* text = vuxo_string_alloc_set(shown(line));
    vuxo_string_trim(text, kTrimSet);
    if(vuxo_string_empty(text)) {
        // The screen shows an empty prompt next, so the buffer starts empty too.
        vuxo_string_free(text);
        vuxo_string_reset(line->history[0]);
        line->history_position = 0;
        line->line_position = 0;
        cli_shell_line_prompt(line);
        return true;
    }

    // An older entry on show needs no search: entered lines are kept without duplicates, so it is
    // the only copy.
    if(line->history_position == 0) {
        for(size_t i = 1; i < line->history_entries; i++) {
            if(vuxo_string_equal(line->history[i], text)) {
                line->history_position = i;
                break;
            }
        }
    }
    if(line->history_position > 0) {
        // The older copy leaves its place; the line comes back as the newest.
        vuxo_string_free(line->history[line->history_position]);
        // Closes the gap. With "help", "log", "top" at 1 to 3, entering "log" frees slot 2, moves
        // "top" there and leaves slot 3 null; after the shift below the order is "log", "help",
        // "top".
        for(size_t i = line->history_position; i + 1 < line->history_entries; i++) {
            line->history[i] = line->history[i + 1];
        }
        line->history_entries--;
        line->history[line->history_entries] = nullptr;
    }
    // Also replaces a draft left in entry 0 when an older entry was entered.
    vuxo_string_set(line->history[0], text);
    // Makes room for the shift: the oldest line, at index 9, is dropped. Ten slots thus hold nine
    // entered lines and the one being edited. After a duplicate was taken out there is room
    // already.
    if(line->history_entries == CLI_SHELL_HISTORY_SIZE) {
        vuxo_string_free(line->history[CLI_SHELL_HISTORY_SIZE - 1]);
        line->history[CLI_SHELL_HISTORY_SIZE - 1] = nullptr;
        line->history_entries--;
    }
    // Runs from the top down so that no pointer is overwritten before it has moved. Slots 0 and 1
    // then hold the same string until entry 0 gets a new one.
    for(size_t i = line->history_entries; i > 0; i--) line->history[i] = line->history[i - 1];
    line->history[0] = vuxo_string_alloc();
    line->history_entries++;
    line->history_position = 0;
    line->line_position = 0;

    printf("\r\n");
    // The history and cursor are settled by now, so a command that looks at them finds its own
    // line as entry 1.
    cli_shell_execute_command(line->shell, vuxo_string_get_cstr(text));
    vuxo_string_free(text);
    // Read after the command, so one that sets the flag while running ends without another prompt.
    if(!line->about_to_exit) cli_shell_line_prompt(line);
    return true;
}

void show_entry(CliShellLine* line, size_t position) {
    if(position == line->history_position) return;
    line->history_position = position;
    // The cursor goes to the end of the new entry, where printing leaves it on the screen as well.
    line->line_position = shown_length(line);
    printf("\033[1G");
    print_prompt_text(line);
    // The erase removes the tail of a longer entry shown before.
    printf("%s\033[0K", vuxo_string_get_cstr(shown(line)));
}

bool action_up(CliKeyCombo combo, void* context) {
    (void)combo;
    CliShellLine* line = as_line(context);
    // At the oldest entry the key is taken without effect. The draft in entry 0 is untouched and
    // comes back with Down.
    if(line->history_position + 1 < line->history_entries) show_entry(line, line->history_position + 1);
    return true;
}

bool action_down(CliKeyCombo combo, void* context) {
    (void)combo;
    CliShellLine* line = as_line(context);
    if(line->history_position > 0) show_entry(line, line->history_position - 1);
    return true;
}

bool action_left(CliKeyCombo combo, void* context) {
    (void)combo;
    CliShellLine* line = as_line(context);
    if(line->line_position > 0) {
        line->line_position--;
        printf("\033[1D");
    }
    return true;
}

bool action_right(CliKeyCombo combo, void* context) {
    (void)combo;
    CliShellLine* line = as_line(context);
    if(line->line_position < shown_length(line)) {
        line->line_position++;
        printf("\033[1C");
    }
    return true;
}

bool action_home(CliKeyCombo combo, void* context) {
    (void)combo;
    move_cursor_to(as_line(context), 0);
    return true;
}

bool action_end(CliKeyCombo combo, void* context) {
    (void)combo;
    CliShellLine* line = as_line(context);
    move_cursor_to(line, shown_length(line));
    return true;
}

bool action_backspace(CliKeyCombo combo, void* context) {
    (void)combo;
    CliShellLine* line = as_line(context);
    if(line->line_position == 0) {
        printf("\a");
        return true;
    }
    // Must come before shown is called, because it can change which entry that is.
    cli_shell_line_ensure_not_overwriting_history(line);
    VuxoString* text = shown(line);
    line->line_position--;
    vuxo_string_replace_at(text, line->line_position, 1, "");
    const char* rest = vuxo_string_get_cstr(text) + line->line_position;
    const size_t rest_length = strlen(rest);
    // Steps back, prints the rest one column to the left and erases the leftover last character.
    // Removing "c" from "abcd" prints "d" and then moves back 1.
    printf("\033[1D%s\033[0K", rest);
    // Terminals read a count of 0 as 1, so at the end of the line the move must be left out.
    if(rest_length > 0) printf("\033[%zuD", rest_length);
    return true;
}

bool action_clear_screen(CliKeyCombo combo, void* context) {
    (void)combo;
    CliShellLine* line = as_line(context);
    // Clears the screen and the scrollback, then goes to the top left corner; the prompt and line
    // are drawn anew there with the cursor in its old place.
    printf("\033[2J\033[3J\033[1;1H");
    print_prompt_text(line);
    printf("%s\033[%zuG", vuxo_string_get_cstr(shown(line)), cli_shell_line_cursor_column(line));
    return true;
}

bool action_word_left(CliKeyCombo combo, void* context) {
    (void)combo;
    CliShellLine* line = as_line(context);
    move_cursor_to(line, run_start_left(line));
    return true;
}

bool action_word_right(CliKeyCombo combo, void* context) {
    (void)combo;
    CliShellLine* line = as_line(context);
    move_cursor_to(line, run_end_right(line));
    return true;
}

bool action_delete_word(CliKeyCombo combo, void* context) {
    (void)combo;
    CliShellLine* line = as_line(context);
    const size_t start = run_start_left(line);
    // True only at the start of the line, since elsewhere the run holds at least one character.
    if(start == line->line_position) return true;
    cli_shell_line_ensure_not_overwriting_history(line);
    VuxoString* text = shown(line);
    vuxo_string_replace_at(text, start, line->line_position - start, "");
    line->line_position = start;
    const size_t column = column_of(line, start);
    // Prints what followed the cursor from the start of the removed run, erases the remainder and
    // returns to that column.
    printf("\033[%zuG%s\033[0K\033[%zuG", column, vuxo_string_get_cstr(text) + start, column);
    return true;
}

bool action_insert(CliKeyCombo combo, void* context) {
    CliShellLine* line = as_line(context);
    // Only printable ASCII is inserted. One byte then takes one column, which the column
    // arithmetic relies on; other keys are refused.
    if(combo.modifiers != CliModKeyNo || combo.key < 0x20 || combo.key > 0x7E) return false;
    cli_shell_line_ensure_not_overwriting_history(line);
    VuxoString* text = shown(line);
    const char c = static_cast<char>(combo.key);
    if(vuxo_string_size(text) >= CLI_SHELL_LINE_LENGTH_MAX) {
        printf("\a");
        return true;
    }
    if(line->line_position == vuxo_string_size(text)) {
        vuxo_string_push_back(text, c);
        printf("%c", c);
    } else {
        const char inserted[2] = {c, '\0'};
        // Replacing 0 characters inserts. The terminal does the same in its insert mode, switched
        // on for this one character so that the rest of the line shifts right without being
        // printed again.
        vuxo_string_replace_at(text, line->line_position, 0, inserted);
        printf("\033[4h%c\033[4l", c);
    }
    line->line_position++;
    return true;
}

// Backspace and DEL share an action because terminals differ in which one the Backspace key sends.
constexpr CliShellKeyComboRecord kLineRecords[] = {
    {{CliModKeyNo, CliKeyETX}, action_ctrl_c},       {{CliModKeyNo, CliKeyEOT}, action_ctrl_d},
    {{CliModKeyNo, CliKeyCR}, action_enter},         {{CliModKeyNo, CliKeyUp}, action_up},
    {{CliModKeyNo, CliKeyDown}, action_down},        {{CliModKeyNo, CliKeyLeft}, action_left},
    {{CliModKeyNo, CliKeyRight}, action_right},      {{CliModKeyNo, CliKeyHome}, action_home},
    {{CliModKeyNo, CliKeyEnd}, action_end},          {{CliModKeyNo, CliKeyBackspace}, action_backspace},
    {{CliModKeyNo, CliKeyDEL}, action_backspace},    {{CliModKeyNo, CliKeyFF}, action_clear_screen},
    {{CliModKeyCtrl, CliKeyLeft}, action_word_left}, {{CliModKeyCtrl, CliKeyRight}, action_word_right},
    {{CliModKeyNo, CliKeyETB}, action_delete_word},
};

} // namespace

// Typed characters have no record of their own and are handled by the fallback, action_insert.
const CliShellKeyComboSet cli_shell_line_key_combo_set = {action_insert, VUXO_COUNT_OF(kLineRecords), kLineRecords};

CliShellLine* cli_shell_line_alloc(CliShell* shell) {
    vuxo_check(shell);
    auto* line = static_cast<CliShellLine*>(calloc(1, sizeof(CliShellLine)));
    line->shell = shell;
    line->history[0] = vuxo_string_alloc();
    // Entry 0 counts as an entry from the start, so shown has a string before the first key.
    line->history_entries = 1;
    return line;
}

void cli_shell_line_free(CliShellLine* line) {
    vuxo_check(line);
    // Slots beyond the count hold nothing to free. The shell is only borrowed.
    for(size_t i = 0; i < line->history_entries; i++) vuxo_string_free(line->history[i]);
    free(line);
}

void cli_shell_line_format_prompt(CliShellLine* line, VuxoString* out) {
    vuxo_check(line);
    vuxo_check(out);
    const char* prompt = line->shell->prompt;
    vuxo_string_printf(out, "%s>: ", prompt ? prompt : "");
}

size_t cli_shell_line_prompt_length(CliShellLine* line) {
    vuxo_check(line);
    const char* prompt = line->shell->prompt;
    // The 3 is the length of ">: ". The prompt is counted in bytes, so each of them should take
    // one column.
    return (prompt ? strlen(prompt) : 0) + 3;
}

void cli_shell_line_prompt(CliShellLine* line) {
    vuxo_check(line);
    printf("\r\n");
    print_prompt_text(line);
}

// The string stays owned by the line. Fetch it again after an edit or Enter, which may show
// another entry or free this one.
VuxoString* cli_shell_line_get_selected(CliShellLine* line) {
    vuxo_check(line);
    return shown(line);
}

size_t cli_shell_line_get_line_position(CliShellLine* line) {
    vuxo_check(line);
    return line->line_position;
}

void cli_shell_line_set_line_position(CliShellLine* line, size_t position) {
    vuxo_check(line);
    // Checked against the text as it is now, so a caller that makes the text longer must do that
    // before moving the cursor.
    vuxo_check(position <= shown_length(line));
    line->line_position = position;
}

size_t cli_shell_line_cursor_column(CliShellLine* line) {
    vuxo_check(line);
    return column_of(line, line->line_position);
}

void cli_shell_line_ensure_not_overwriting_history(CliShellLine* line) {
    vuxo_check(line);
    if(line->history_position > 0) {
        // The draft that was in entry 0 is lost here. The cursor keeps its position, as the copy
        // has the same text.
        vuxo_string_set(line->history[0], line->history[line->history_position]);
        line->history_position = 0;
    }
    const size_t length = shown_length(line);
    if(line->line_position > length) line->line_position = length;
}

void cli_shell_line_set_about_to_exit(CliShellLine* line) {
    vuxo_check(line);
    line->about_to_exit = true;
}

bool cli_shell_line_is_about_to_exit(CliShellLine* line) {
    vuxo_check(line);
    return line->about_to_exit;
}

size_t cli_shell_line_history_entries(CliShellLine* line) {
    vuxo_check(line);
    return line->history_entries;
}

// Index 0 is the line being edited, 1 the newest entered one. The pointer may dangle after the
// next Enter, which can free entries.
const VuxoString* cli_shell_line_history_entry(CliShellLine* line, size_t index) {
    vuxo_check(line);
    vuxo_check(index < line->history_entries);
    return line->history[index];
}
