// The device-name service: the rules, the name file and the hub of new names.
#include "device_name_i.h"

#include <stdlib.h>
#include <string.h>
#include <toolbox/path.h>
#include <vuxo/core/check.h>
#include <vuxo/core/log.h>
#include <vuxo/core/record.h>

namespace {

// Keeps one name in a file and hands it out on request. A set checks the text, writes the file and
// then publishes a copy to subscribers, while a get reads the file afresh and falls back to the
// default, which it also writes. No name is cached in memory, so the file is the only state. Both
// paths share one lock around the file, and the config helpers rely on their caller to hold it.
constexpr const char* kTag = "Name";
constexpr const char* kSettingsDir = "/ext/apps_data/settings";

bool allowed(unsigned char c) {
    if((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ') return true;
    // strchr also matches the terminator of its list, so a zero byte would count as allowed
    // without the first test.
    return c != '\0' && strchr("!()-_=+;:,.?'|@#$%^&*[]{}/\\\"<>", c) != nullptr;
}

// Returns false whatever happens, so a caller can set the reason and leave in one statement.
bool fail(VuxoString* error, const char* text) {
    if(error) vuxo_string_set_str(error, text);
    return false;
}

} // namespace

extern "C" {

bool device_name_validate(const char* name, VuxoString* error) {
    vuxo_check(name);
    // Counts bytes, not letters: an accented letter in UTF-8 takes two of the 20.
    const size_t length = strlen(name);
    if(length == 0) return fail(error, "Name is empty");
    if(length > DEVICE_NAME_MAX_LENGTH) {
        if(error) vuxo_string_printf(error, "Name exceeds %d characters", DEVICE_NAME_MAX_LENGTH);
        return false;
    }
    bool only_spaces = true;
    for(size_t i = 0; i < length; i++) {
        // Where char is signed, 0xC3 would be negative: it would miss the 0x7F test below and
        // print with extra leading digits.
        const auto c = static_cast<unsigned char>(name[i]);
        if(!allowed(c)) {
            // A control character or a byte of a longer sequence would go raw into logs and
            // answers: those are named by their code.
            if(error && c >= 0x20 && c < 0x7F) vuxo_string_printf(error, "Disallowed character: %c", c);
            if(error && (c < 0x20 || c >= 0x7F)) vuxo_string_printf(error, "Disallowed character: 0x%02X", c);
            return false;
        }
        if(c != ' ') only_spaces = false;
    }
    if(only_spaces) return fail(error, "Name can't consist of only spaces");
    return true;
}

// Touches `name` only on success, so a caller can still put its default there after any failure.
bool device_name_read_config(DeviceName* dn, VuxoString* name) {
    File* file = storage_file_alloc(dn->storage);
    bool ok = false;
    if(!storage_file_open(file, DEVICE_NAME_FILE_PATH, FSAM_READ, FSOM_OPEN_EXISTING)) {
        VUXO_LOG_W(kTag, "Unable to open file config");
    } else if(storage_file_size(file) == 0) {
        VUXO_LOG_W(kTag, "File is empty");
    } else {
        // One byte more than is read, and zeroed, so the text is terminated even when 20 bytes
        // arrive. A zero byte inside the file ends the name early, and a line end within those
        // bytes gets it refused: "Desk 7" plus a newline is not a valid name.
        char buffer[DEVICE_NAME_MAX_LENGTH + 1] = {};
        if(storage_file_read(file, buffer, DEVICE_NAME_MAX_LENGTH) == 0) {
            VUXO_LOG_W(kTag, "Unable to read name from file");
        } else if(!device_name_validate(buffer, nullptr)) {
            VUXO_LOG_W(kTag, "Disallowed device name in storage");
        } else {
            vuxo_string_set_str(name, buffer);
            ok = true;
        }
    }
    storage_file_close(file);
    storage_file_free(file);
    return ok;
}

// Does not check the name against the rules: the caller passes one that already meets them.
bool device_name_save_config(DeviceName* dn, const char* name) {
    VuxoString* dir = vuxo_string_alloc_set_str(kSettingsDir);
    const FS_Error made = path_recursive_create_dir(dn->storage, dir);
    vuxo_string_free(dir);
    if(made != FSE_OK) {
        VUXO_LOG_W(kTag, "Unable to create settings dir");
        return false;
    }
    File* file = storage_file_alloc(dn->storage);
    bool ok = false;
    if(!storage_file_open(file, DEVICE_NAME_FILE_PATH, FSAM_WRITE, FSOM_CREATE_ALWAYS)) {
        VUXO_LOG_W(kTag, "Unable to create name file");
    } else {
        const auto length = static_cast<uint32_t>(strlen(name));
        // A short write would leave another name than the one reported as stored.
        ok = storage_file_write(file, name, length) == length;
        // The close stands first so that it runs after a short write too; with `ok` in front, &&
        // would skip it.
        ok = storage_file_close(file) && ok;
        if(!ok) VUXO_LOG_W(kTag, "Unable to write name");
    }
    storage_file_free(file);
    return ok;
}

DeviceName* device_name_alloc(void) {
    auto* dn = static_cast<DeviceName*>(malloc(sizeof(DeviceName)));
    // Not recursive, so the config helpers, called with it held, must not take it again.
    dn->lock = vuxo_mutex_alloc(VuxoMutexTypeNormal);
    dn->announce_lock = vuxo_mutex_alloc(VuxoMutexTypeRecursive);
    dn->on_change = vuxo_pubsub_alloc();
    dn->storage = static_cast<Storage*>(vuxo_record_open(RECORD_STORAGE));
    return dn;
}

void device_name_free(DeviceName* dn) {
    vuxo_record_close(RECORD_STORAGE);
    vuxo_pubsub_free(dn->on_change);
    vuxo_mutex_free(dn->announce_lock);
    vuxo_mutex_free(dn->lock);
    free(dn);
}

// The instance stays allocated after this returns, since the record hands out its pointer. The get
// is what creates a missing file; the alloc writes nothing.
void device_name_startup(void) {
    DeviceName* dn = device_name_alloc();
    vuxo_record_create(RECORD_DEVICE_NAME, dn);
    VuxoString* name = vuxo_string_alloc();
    device_name_get(dn, name);
    VUXO_LOG_I(kTag, "Device name: %s", vuxo_string_get_cstr(name));
    vuxo_string_free(name);
}

void device_name_get(DeviceName* dn, VuxoString* out) {
    vuxo_check(dn && out);
    vuxo::MutexGuard guard(dn->lock);
    // Testing for the file first keeps a plain first start from logging an open failure. The guard
    // spans the read and the write-back, so a set cannot land between them and be overwritten by
    // the default.
    if(storage_file_exists(dn->storage, DEVICE_NAME_FILE_PATH) && device_name_read_config(dn, out)) return;
    vuxo_string_set_str(out, DEVICE_NAME_DEFAULT);
    VUXO_LOG_I(kTag, "Default name used");
    // A failed write is only logged: `out` already holds the default, and the next get tries
    // again.
    if(!device_name_save_config(dn, DEVICE_NAME_DEFAULT)) VUXO_LOG_E(kTag, "Failed to save name");
}

// The name is not compared with the stored one, so setting the same name twice writes and
// announces it twice. `error` is left untouched on success.
bool device_name_set(DeviceName* dn, const char* name, VuxoString* error) {
    vuxo_check(dn && name);
    {
        vuxo::MutexGuard guard(dn->lock);
        if(!device_name_validate(name, error)) return false;
        if(!device_name_save_config(dn, name)) {
            if(error) vuxo_string_set_str(error, "Failed to save name");
            return false;
        }
        VUXO_LOG_I(kTag, "New name: %s", name);
        vuxo_check(vuxo_mutex_acquire(dn->announce_lock, VuxoWaitForever) == VuxoStatusOk);
    }
    // Outside the name's lock: a subscriber reading the name again must not deadlock on it.
    VuxoString* announced = vuxo_string_alloc_set_str(name);
    vuxo_pubsub_publish(dn->on_change, announced);
    vuxo_string_free(announced);
    vuxo_check(vuxo_mutex_release(dn->announce_lock) == VuxoStatusOk);
    return true;
}

VuxoPubSub* device_name_get_pubsub(DeviceName* dn) {
    vuxo_check(dn);
    return dn->on_change;
}

} // extern "C"
