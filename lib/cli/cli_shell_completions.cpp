/* Completion of command names: Tab opens a menu of the names that begin with the typed word. */
#include "cli_shell_i.h"

#include <vuxo/core/check.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

// Offers the names that match the word before the cursor as a menu below the edited line, and
// writes the chosen one back into that line. Tab copies the matches from the registries into
// variants, the arrow keys move selected, and Enter puts the name in through the line component.
// An action that returns false leaves the key to the line component. Drawing moves the terminal
// cursor down from the edited line and back up to it, so the line and its cursor must stay as they
// were while the menu is open; keys outside the table close it first.
struct CliShellCompletions {
    CliRegistry* const* registries;
    CliShell* shell;
    CliShellLine* line;
    VuxoString** variants; // the candidate names, owned
    size_t variants_count;
    size_t variants_capacity;
    // Index into variants, set to 0 on opening; highlight keeps it below variants_count.
    size_t selected;
    bool is_displaying;
};

namespace {

constexpr size_t kColumns = CLI_SHELL_MENU_COLUMNS;
constexpr size_t kWidth = CLI_SHELL_MENU_COLUMN_WIDTH;

enum class SegmentType { Command, Arguments };

struct Segment {
    SegmentType type;
    size_t start;
    size_t length;
};

CliShellCompletions* as_completions(void* context) {
    vuxo_assert(context);
    return static_cast<CliShellCompletions*>(context);
}

// Looks only at the text left of the cursor. With "  he" and the cursor at 4 the result is a
// Command at start 2, length 2; with "log a" and the cursor at 5 the space at 3 makes it
// Arguments, for which no names are offered.
Segment find_segment(CliShellCompletions* c) {
    const char* text = vuxo_string_get_cstr(cli_shell_line_get_selected(c->line));
    const size_t cursor = cli_shell_line_get_line_position(c->line);
    size_t start = 0;
    while(start < cursor && text[start] == ' ') start++;
    for(size_t i = start; i < cursor; i++) {
        if(text[i] == ' ') return {SegmentType::Arguments, start, 0};
    }
    return {SegmentType::Command, start, cursor - start};
}

// Frees the names but keeps the array and its capacity, so the next menu reuses the storage.
void variants_clear(CliShellCompletions* c) {
    for(size_t i = 0; i < c->variants_count; i++) vuxo_string_free(c->variants[i]);
    c->variants_count = 0;
}

void variants_push(CliShellCompletions* c, const VuxoString* name) {
    if(c->variants_count == c->variants_capacity) {
        // Capacity goes 0, 8, 16 and so on; the zero case needs its own start value because
        // doubling 0 stays 0.
        c->variants_capacity = c->variants_capacity ? c->variants_capacity * 2 : 8;
        c->variants = static_cast<VuxoString**>(realloc(c->variants, c->variants_capacity * sizeof(VuxoString*)));
    }
    c->variants[c->variants_count++] = vuxo_string_alloc_set(name);
}

void fill(CliShellCompletions* c) {
    variants_clear(c);
    const Segment segment = find_segment(c);
    // The old names are already gone here, so a cursor in the arguments gives an empty menu, not a
    // stale one.
    if(segment.type == SegmentType::Arguments) return;
    VuxoString* prefix = vuxo_string_alloc_set(cli_shell_line_get_selected(c->line));
    vuxo_string_mid(prefix, segment.start, segment.length);
    for(size_t r = 0; r < CliShellRegistryIdCount; r++) {
        CliRegistry* registry = c->registries[r];
        // Held for the whole walk, since the iterator and the names it yields belong to the
        // registry. The menu works on its own strings and needs no lock later.
        cli_registry_lock(registry);
        CliCommandDictIterator it;
        for(cli_command_dict_it(&it, cli_registry_get_commands(registry)); !cli_command_dict_end_p(&it);
            cli_command_dict_next(&it)) {
            const VuxoString* name = cli_command_dict_it_name(&it);
            if(vuxo_string_start_with(name, prefix)) variants_push(c, name);
        }
        cli_registry_unlock(registry);
    }
    vuxo_string_free(prefix);
}

size_t cursor_column(CliShellCompletions* c) {
    return cli_shell_line_cursor_column(c->line);
}

const char* name_of(CliShellCompletions* c, size_t index) {
    return vuxo_string_get_cstr(c->variants[index]);
}

void print_name(CliShellCompletions* c, size_t index, bool highlighted) {
    if(highlighted) {
        printf("\033[7m%-30s\033[0m", name_of(c, index));
    } else {
        printf("%-30s", name_of(c, index));
    }
}

void draw_menu(CliShellCompletions* c) {
    // A line feed scrolls the screen when the edited line is the last row, which a plain move down
    // would not do.
    printf("\n\r");
    if(c->variants_count == 0) printf("\033[31mno completions\033[0m");
    for(size_t i = 0; i < c->variants_count; i++) {
        print_name(c, i, i == c->selected);
        if((i + 1) % kColumns == 0) printf("\r\n");
    }
    // The way up counts the first line feed plus one for each full row: 7 names give 7 / 3 + 1 =
    // 3. With 6 names it is also 3, because the break after the sixth leaves the cursor on an
    // extra row.
    printf("\033[0J\033[%zuA\033[%zuG", c->variants_count / kColumns + 1, cursor_column(c));
}

// Redraws one name in place and puts the cursor back on the line.
void draw_name_in_place(CliShellCompletions* c, size_t index, bool highlighted) {
    const size_t row = index / kColumns;
    const size_t column = index % kColumns;
    printf("\n\r");
    // Skipped for row 0 because terminals take a count of 0 as 1 and would go one row too far.
    if(row > 0) printf("\033[%zuB", row);
    // Terminal columns start at 1, so the three menu columns begin at 1, 31 and 61. This holds
    // only while the width equals the 30 in the formats of print_name.
    printf("\033[%zuG", column * kWidth + 1);
    print_name(c, index, highlighted);
    printf("\033[1G\033[%zuA\033[%zuG", row + 1, cursor_column(c));
}

size_t columns_in_use(const CliShellCompletions* c) {
    return c->variants_count < kColumns ? c->variants_count : kColumns;
}

// The first columns take the remainder: 7 names make column 0 three high and columns 1 and 2 two
// high.
size_t column_height(const CliShellCompletions* c, size_t column) {
    return c->variants_count / kColumns + (column < c->variants_count % kColumns ? 1 : 0);
}

void highlight(CliShellCompletions* c, size_t index) {
    // Stepping right from the last name lands here and wraps to the first.
    if(index >= c->variants_count) index = 0;
    if(index == c->selected) return;
    // The old name must be drawn plain before selected changes, or its index would be lost and two
    // names would stay inverted.
    draw_name_in_place(c, c->selected, false);
    c->selected = index;
    draw_name_in_place(c, c->selected, true);
}

void close_menu(CliShellCompletions* c) {
    vuxo_check(c->is_displaying);
    // First column after the text. Erasing from there to the end of the screen removes the menu
    // and leaves the prompt and line alone, wherever the cursor stands in them.
    const size_t line_end =
        cli_shell_line_prompt_length(c->line) + vuxo_string_size(cli_shell_line_get_selected(c->line)) + 1;
    printf("\033[%zuG\033[0J\033[%zuG", line_end, cursor_column(c));
    c->is_displaying = false;
}

// Replaces the typed word by the highlighted name.
void select_name(CliShellCompletions* c) {
    vuxo_check(c->selected < c->variants_count);
    // Comes before the text is fetched, since it may switch the shown entry to entry 0; a pointer
    // taken earlier would lead to the history entry.
    cli_shell_line_ensure_not_overwriting_history(c->line);
    const Segment segment = find_segment(c);
    VuxoString* text = cli_shell_line_get_selected(c->line);
    const char* name = name_of(c, c->selected);
    // Only the part up to the cursor is replaced; text to the right of it stays and follows the
    // name.
    vuxo_string_replace_at(text, segment.start, segment.length, name);
    printf("\033[%zuG%s\033[0K", cli_shell_line_prompt_length(c->line) + 1, vuxo_string_get_cstr(text));
    const size_t position = segment.start + strlen(name);
    cli_shell_line_set_line_position(c->line, position);
    // Printing left the cursor behind the whole text, which is already right unless something
    // follows the name.
    if(position < vuxo_string_size(text)) printf("\033[%zuG", cursor_column(c));
}

void open_menu(CliShellCompletions* c) {
    vuxo_check(!c->is_displaying);
    fill(c);
    c->selected = 0;
    if(c->variants_count == 1) {
        // Put in at once; no menu was drawn, so there is none to close.
        select_name(c);
        return;
    }
    draw_menu(c);
    c->is_displaying = true;
}

// A menu without names has nothing to select or move: any key closes it and goes on to the line.
bool empty_menu_passes_key(CliShellCompletions* c) {
    // The true result makes the calling action return false, so Enter on an empty menu still runs
    // the line. It also keeps the arrow actions from computing with a count of 0, where
    // subtracting 1 would wrap around.
    if(c->is_displaying && c->variants_count == 0) {
        close_menu(c);
        return true;
    }
    return false;
}

bool action_enter(CliKeyCombo combo, void* context) {
    (void)combo;
    CliShellCompletions* c = as_completions(context);
    if(!c->is_displaying || empty_menu_passes_key(c)) return false;
    // The name goes in before the menu closes, because close_menu erases from the end of the new
    // text.
    select_name(c);
    close_menu(c);
    return true;
}

bool action_up(CliKeyCombo combo, void* context) {
    (void)combo;
    CliShellCompletions* c = as_completions(context);
    if(!c->is_displaying || empty_menu_passes_key(c)) return false;
    const size_t row = c->selected / kColumns;
    const size_t column = c->selected % kColumns;
    if(row > 0) {
        highlight(c, c->selected - kColumns);
    } else {
        const size_t left = column == 0 ? columns_in_use(c) - 1 : column - 1;
        // Up from the top row goes to the bottom of the column on the left, and column 0 wraps to
        // the last one in use. With 7 names, 1 leads to (3 - 1) * 3 + 0 = 6, and 0 leads to (2 -
        // 1) * 3 + 2 = 5.
        highlight(c, (column_height(c, left) - 1) * kColumns + left);
    }
    return true;
}

bool action_down(CliKeyCombo combo, void* context) {
    (void)combo;
    CliShellCompletions* c = as_completions(context);
    if(!c->is_displaying || empty_menu_passes_key(c)) return false;
    const size_t column = c->selected % kColumns;
    if(c->selected + kColumns < c->variants_count) {
        highlight(c, c->selected + kColumns);
    } else {
        // Down from the bottom of a column goes to the top of the next: with 7 names 6 leads to 1,
        // and 5, in the last column, leads to 0.
        highlight(c, column + 1 < columns_in_use(c) ? column + 1 : 0);
    }
    return true;
}

bool action_left(CliKeyCombo combo, void* context) {
    (void)combo;
    CliShellCompletions* c = as_completions(context);
    if(!c->is_displaying || empty_menu_passes_key(c)) return false;
    highlight(c, c->selected == 0 ? c->variants_count - 1 : c->selected - 1);
    return true;
}

bool action_right(CliKeyCombo combo, void* context) {
    (void)combo;
    CliShellCompletions* c = as_completions(context);
    if(!c->is_displaying || empty_menu_passes_key(c)) return false;
    highlight(c, c->selected + 1);
    return true;
}

bool action_tab(CliKeyCombo combo, void* context) {
    CliShellCompletions* c = as_completions(context);
    if(!c->is_displaying) {
        open_menu(c);
        return true;
    }
    // With the menu open, Tab steps through the names in reading order and wraps at the end.
    return action_right(combo, context);
}

bool action_escape(CliKeyCombo combo, void* context) {
    (void)combo;
    CliShellCompletions* c = as_completions(context);
    if(!c->is_displaying || empty_menu_passes_key(c)) return false;
    close_menu(c);
    return true;
}

bool action_fallback(CliKeyCombo combo, void* context) {
    (void)combo;
    CliShellCompletions* c = as_completions(context);
    if(c->is_displaying) close_menu(c);
    // Closing does not use up the key: a typed character still reaches the line and is inserted
    // there.
    return false;
}

constexpr CliShellKeyComboRecord kCompletionsRecords[] = {
    {{CliModKeyNo, CliKeyCR}, action_enter},    {{CliModKeyNo, CliKeyUp}, action_up},
    {{CliModKeyNo, CliKeyDown}, action_down},   {{CliModKeyNo, CliKeyLeft}, action_left},
    {{CliModKeyNo, CliKeyRight}, action_right}, {{CliModKeyNo, CliKeyTab}, action_tab},
    {{CliModKeyNo, CliKeyEsc}, action_escape},
};

} // namespace

const CliShellKeyComboSet cli_shell_completions_key_combo_set = {action_fallback, VUXO_COUNT_OF(kCompletionsRecords),
                                                                 kCompletionsRecords};

CliShellCompletions* cli_shell_completions_alloc(CliShell* shell, CliShellLine* line) {
    vuxo_check(shell);
    vuxo_check(line);
    auto* c = static_cast<CliShellCompletions*>(calloc(1, sizeof(CliShellCompletions)));
    // Points at the shell's own array, so the shell must outlive this object and its registries
    // must be set before the first Tab.
    c->registries = shell->registries;
    c->shell = shell;
    c->line = line;
    return c;
}

void cli_shell_completions_free(CliShellCompletions* completions) {
    vuxo_check(completions);
    variants_clear(completions);
    free(completions->variants);
    free(completions);
}

bool cli_shell_completions_is_displaying(CliShellCompletions* completions) {
    vuxo_check(completions);
    return completions->is_displaying;
}

void cli_shell_completions_redraw(CliShellCompletions* completions) {
    vuxo_check(completions);
    // Uses the names and selection already held, without asking the registries again, so the
    // highlight stays where it was.
    if(completions->is_displaying) draw_menu(completions);
}
