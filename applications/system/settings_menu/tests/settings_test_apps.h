/* What the settings menu's test tables show, set by the test. */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    volatile int32_t hidden_rows;      /* bit i: row i describes itself as not in the menu */
    volatile int32_t dirty_descriptor; /* a describe function got a descriptor that was not reset */
    volatile int32_t entries;          /* runs of a settings application's entry */
    char last_args[32];                /* the text its last run was given */
} SettingsTestTables;

extern SettingsTestTables settings_test_tables;

#ifdef __cplusplus
}
#endif
