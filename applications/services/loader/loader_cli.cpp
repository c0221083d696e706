// The shell command "loader": open an application by name (through the desktop, which replaces
// the running one), or ask the running one to stop.
#include <services/desktop/desktop.h>
#include <services/loader/loader.h>

#include <cli/cli.h>
#include <stdio.h>
#include <vuxo/core/record.h>
#include <vuxo/core/string.h>

namespace {

// Consumes the command line piece by piece: loader_cli_command takes the first word off args, and
// open then takes the name off what remains and passes on the rest. Any other first word, or an
// empty line, prints the usage. Stopping goes straight to the loader, and both records stay open
// until the command is finished.
void print_usage() {
    printf("Usage:\r\n");
    printf("loader <cmd> <args>\r\n");
    printf("Cmd list:\r\n");
    printf("\topen <Application Name:string>\t - Open application by name\r\n");
    printf("\tkill\t - Kill the current application\r\n");
}

void open(Desktop* desktop, VuxoString* args) {
    VuxoString* name = vuxo_string_alloc();
    if(!args_read_probably_quoted_string_and_trim(args, name)) {
        printf("No application provided");
    } else {
        vuxo_string_trim(args, " \t\r\n");
        // For the line open "Clock"  a b, the name is Clock and the rest is "a b"; when nothing
        // follows the name, the desktop gets null instead of an empty text.
        const char* rest = vuxo_string_empty(args) ? nullptr : vuxo_string_get_cstr(args);
        if(!desktop_replace_current_app(desktop, vuxo_string_get_cstr(name), rest)) {
            printf("Failed to launch %s", vuxo_string_get_cstr(name));
        }
    }
    vuxo_string_free(name);
}

// The success text means that the application accepted the exit signal; its thread may still be
// finishing when this prints.
void kill(Loader* loader) {
    switch(loader_stop(loader)) {
    case LoaderStatusOk: printf("App stopped successfully"); break;
    case LoaderStatusErrorAppNotRunning: printf("No app running"); break;
    case LoaderStatusErrorNoSignalHandler: printf("Failed to stop: update app to support signals"); break;
    default: printf("Failed to stop: unexpected loader status"); break;
    }
}

} // namespace

extern "C" void loader_cli_command(PipeSide* pipe, VuxoString* args, void* context) {
    (void)pipe;
    (void)context;
    auto* loader = static_cast<Loader*>(vuxo_record_open(RECORD_LOADER));
    auto* desktop = static_cast<Desktop*>(vuxo_record_open(RECORD_DESKTOP));
    VuxoString* command = vuxo_string_alloc();
    args_read_string_and_trim(args, command);
    if(vuxo_string_cmp_str(command, "open") == 0) {
        open(desktop, args);
    } else if(vuxo_string_cmp_str(command, "kill") == 0) {
        kill(loader);
    } else {
        print_usage();
    }
    vuxo_string_free(command);
    vuxo_record_close(RECORD_DESKTOP);
    vuxo_record_close(RECORD_LOADER);
}
