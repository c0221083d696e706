/* Start-up of the services and hooks of the generated tables. */
#pragma once

#include "zembrik.h"

#include <version.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Version banner, boot mode, services, hooks, "Startup complete". Runs in the Init thread. */
void zembrik_init(void);
void zembrik_init_services(void);
void zembrik_print_version(const char* target, const Version* version);

void run_service(const ZembrikInternalApplication* row);
void run_all_services(void);
void run_startup_hook(const ZembrikInternalOnStartHook* hook);
void run_all_startup_hooks(void);

/* Tables that start-up uses; the generated ones unless a test gives its own. */
typedef struct {
    const ZembrikInternalApplication* services;
    size_t services_count;
    const ZembrikInternalOnStartHook* hooks;
    size_t hooks_count;
} ZembrikStartupTables;

void zembrik_set_startup_tables(const ZembrikStartupTables* tables);

#ifdef __cplusplus
}
#endif
