/* The system's command registry, the record "cli", and the shell's greeting. */
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

/* Start-up hook: makes the registry with the commands of the generated table and "sl_cli", and
 * publishes it as the record "cli". */
void cli_on_system_start(void);

/* The greeting a shell prints when a connection opens (context unused). */
void cli_main_motd(void* context);

#ifdef __cplusplus
}
#endif
