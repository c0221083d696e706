/* Row types of the generated tables of services, start-up hooks, applications and commands. */
#pragma once

#include <vuxo/core/base.h>
#include <vuxo/core/thread.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    ZembrikInternalApplicationFlagDefault = 0,
    ZembrikInternalApplicationFlagInsomniaSafe = 1,
} ZembrikInternalApplicationFlag;

typedef struct {
    VuxoThreadCallback app; /* called with the argument text for applications, NULL for services */
    const char* name;
    const char* appid;
    size_t stack_size;
    ZembrikInternalApplicationFlag flags;
} ZembrikInternalApplication;

typedef void (*ZembrikInternalOnStartHookCallback)(void);

typedef struct {
    ZembrikInternalOnStartHookCallback callback;
    size_t stack_size;
} ZembrikInternalOnStartHook;

typedef struct PipeSide PipeSide;
typedef struct VuxoString VuxoString;
/* The command registry's callback type (cli/cli_registry.h declares the very same type). */
typedef void (*CliCommandExecuteCallback)(PipeSide* pipe, VuxoString* args, void* context);

typedef struct {
    CliCommandExecuteCallback callback;
    const char* name;
    size_t stack_size;
    uint32_t flags;
} ZembrikInternalCommandApplication;

typedef struct {
    const char* name;
    const char* path;
} ZembrikExternalApplication;

extern const ZembrikInternalApplication ZEMBRIK_SERVICES[];
extern const size_t ZEMBRIK_SERVICES_COUNT;
extern const ZembrikInternalOnStartHook ZEMBRIK_ON_SYSTEM_START[];
extern const size_t ZEMBRIK_ON_SYSTEM_START_COUNT;
extern const ZembrikInternalApplication ZEMBRIK_SYSTEM_APPS[];
extern const size_t ZEMBRIK_SYSTEM_APPS_COUNT;
extern const ZembrikInternalApplication ZEMBRIK_APPS[];
extern const size_t ZEMBRIK_APPS_COUNT;
extern const ZembrikInternalApplication ZEMBRIK_SETTINGS_APPS[];
extern const size_t ZEMBRIK_SETTINGS_APPS_COUNT;
/* A settings application's entry in the settings menu is filled by a function of its own (a row's
 * "describe"; NULL: the row's name is its title), never by its entry: the entry's argument is
 * always text. Parallel to ZEMBRIK_SETTINGS_APPS. */
typedef struct SettingsAppDescriptor SettingsAppDescriptor;
typedef void (*ZembrikSettingsDescribeCallback)(SettingsAppDescriptor* descriptor);
extern const ZembrikSettingsDescribeCallback ZEMBRIK_SETTINGS_APPS_DESCRIBE[];
extern const ZembrikInternalApplication ZEMBRIK_DEBUG_APPS[];
extern const size_t ZEMBRIK_DEBUG_APPS_COUNT;
extern const ZembrikInternalCommandApplication ZEMBRIK_CLI_COMMANDS[];
extern const size_t ZEMBRIK_CLI_COMMANDS_COUNT;
extern const ZembrikExternalApplication ZEMBRIK_EXTERNAL_APPS[];
extern const size_t ZEMBRIK_EXTERNAL_APPS_COUNT;
extern const char ZEMBRIK_AUTORUN_APP_NAME[];

#ifdef __cplusplus
}
#endif
