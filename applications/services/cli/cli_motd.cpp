// The shell's greeting.
#include <services/cli/cli_commands.h>

#include <version.h>

#include <stdio.h>

// Prints a coloured banner and, when version data exists, a firmware line; the TCP shell hands it
// to cli_shell_alloc as a callback, and it needs nothing from its context.
void cli_main_motd(void* context) {
    (void)context;
    printf("\033[38;2;255;140;0m"
           "  _____  _    _____ _   _\r\n"
           " |_   _|/ \\  |__  /| | | |\r\n"
           "   | | / _ \\   / / | | | |\r\n"
           "   | |/ ___ \\ / /_ | |_| |\r\n"
           "   |_/_/   \\_/____| \\___/ \033[91mBar \033[92m> CLI\r\n"
           "\033[97mWelcome to the TAZU Bar \033[93mU5\033[97m Command Line Interface!\r\n"
           "Read the manual: https://tazu.example/manual/cli\r\n"
           "Run `help` or `?` to list the available commands\033[0m\r\n\r\n");
    const Version* v = version_get();
    if(v) {
        // With the dirty flag set, a hash of 1a2b3c is shown as 1a2b3c-dirty.
        printf("Firmware version: %s %s (%s%s built on %s)\r\n", version_get_gitbranch(v), version_get_version(v),
               version_get_githash(v), version_get_dirty_flag(v) ? "-dirty" : "", version_get_builddate(v));
    }
}
