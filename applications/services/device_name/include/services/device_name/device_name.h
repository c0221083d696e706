/* The device's name as its owner gave it (shown over Bluetooth, by the HTTP API and on the About
 * page): validated, kept in "/ext/apps_data/settings/name.txt" (the name's bytes alone), the
 * default "TAZU Bar" when there is none, and announced on a hub when it changes.
 *
 * No thread of its own: the start-up hook creates the record "device_name", and every call runs
 * in the caller's thread, serialised by the service's lock. A name that passes the rules can hold
 * " \ ' < > / and &: whoever shows it escapes it. */
#pragma once

#include <stdbool.h>
#include <vuxo/core/pubsub.h>
#include <vuxo/core/string.h>

#ifdef __cplusplus
extern "C" {
#endif

#define RECORD_DEVICE_NAME "device_name"
#define DEVICE_NAME_DEFAULT "TAZU Bar"
#define DEVICE_NAME_MAX_LENGTH 20
#define DEVICE_NAME_FILE_PATH "/ext/apps_data/settings/name.txt"

typedef struct DeviceName DeviceName;

/* Start-up hook: creates the record, makes the file with the default name when needed and logs
 * the name. */
void device_name_startup(void);

/* The stored name; a missing or unusable file gives the default, which is written back. */
void device_name_get(DeviceName* dn, VuxoString* out);
/* Validates and stores the name (NULL halts); on success announces it on the hub. False with the
 * reason in `error` (when not NULL): a broken rule's text, or "Failed to save name". */
bool device_name_set(DeviceName* dn, const char* name, VuxoString* error);
/* The rules, first failure wins: 1 to 20 characters, each an ASCII letter, digit, space or one of
 * !()-_=+;:,.?'|@#$%^&*[]{}/\"<>, and not spaces only. False with the rule's text in `error`. */
bool device_name_validate(const char* name, VuxoString* error);
/* Each message is the new name as a VuxoString, valid during the callback only. Callbacks run in
 * the thread that set the name, outside the name's lock: they may read the name again. */
VuxoPubSub* device_name_get_pubsub(DeviceName* dn);

#ifdef __cplusplus
}
#endif
