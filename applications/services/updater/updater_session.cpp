// The session file the update stage reads, and the radio stack decision, which asks the running
// co-processor for its version through its shell.
#include "updater_i.h"

#include <services/cli/cli_intercom.h>
#include <toolbox/json_config.h>
#include <toolbox/pipe.h>
#include <toolbox/sl_rps.h>

#include <vuxo/core/check.h>
#include <vuxo/core/kernel.h>
#include <vuxo/core/log.h>
#include <vuxo/core/record.h>

#include <string.h>

// Turns an update manifest into four flags, stores them as JSON and can remove that JSON again.
// Three flags depend only on whether the manifest gives a non-empty path; the radio stack flag
// also compares the version the co-processor reports with the numbers in the image header.
// updater_session_config_compose drives this: it queries the shell, hands the text to
// updater_radio_stack_differs and fills the config that updater_session_config_save writes. Doubt
// leads to an update: an empty report or an unreadable image sets the radio flag.
#define TAG "Updater"

namespace {

constexpr size_t kPipeSize = 128;
// Bytes past this limit are still taken out of the pipe but dropped, so the version line has to
// end within the first 1024 bytes to count.
constexpr size_t kReplyMax = 1024; // the co-processor's answer, kept up to this much
constexpr uint32_t kPollMs = 20;
constexpr char kVersionKey[] = "sl_nwp_firmware";

// A null path and an empty one both mean that the manifest has no such part.
bool non_empty(const UpdateManifest* manifest, UpdateManifestPath path) {
    const char* p = updater_manifest_get_path(manifest, path);
    return p && *p;
}

// The text after "sl_nwp_firmware" and then ": " up to the line end; "" when absent.
void version_from_reply(const char* reply, VuxoString* out) {
    // A line that has not ended yet gives what has arrived so far, so the caller checks for the
    // line end itself: "sl_nwp_firmware : 1.2\r\n" gives "1.2", but the same text cut after "1."
    // gives "1.".
    vuxo_string_reset(out);
    const char* key = strstr(reply, kVersionKey);
    if(!key) return;
    const char* colon = strstr(key + sizeof(kVersionKey) - 1, ": ");
    if(!colon) return;
    for(const char* p = colon + 2; *p && *p != '\r' && *p != '\n'; p++) vuxo_string_push_back(out, *p);
}

} // namespace

// Leaves out empty unless a whole version line was received, so the caller can read "" as unknown.
void updater_nwp_version_query(VuxoString* out) {
    vuxo_string_reset(out);
    if(!vuxo_record_exists(RECORD_CLI_INTERCOM)) return;
    auto* cli = static_cast<CliIntercom*>(vuxo_record_open(RECORD_CLI_INTERCOM));
    PipeSideBundle pipe = pipe_alloc(kPipeSize, 1);
    // The bridge frees its side when the connection ends; ours is freed here, which ends it.
    if(cli_intercom_spawn(cli, pipe.bobs_side, true) != CliIntercomSpawnStatusOk) {
        // The bridge did not start, so both ends of the pipe are still ours to free.
        pipe_free(pipe.bobs_side);
        pipe_free(pipe.alices_side);
        vuxo_record_close(RECORD_CLI_INTERCOM);
        return;
    }
    static const char kCommand[] = "device_info\r\n";
    pipe_send(pipe.alices_side, kCommand, sizeof(kCommand) - 1);
    // A shell that does not answer must not hold the installation: the wait is bounded.
    VuxoString* reply = vuxo_string_alloc();
    const uint32_t start = vuxo_get_tick();
    const uint32_t limit = vuxo_ms_to_ticks(UPDATER_NWP_VERSION_TIMEOUT_MS);
    // The unsigned difference stays right when the tick counter wraps: from 0xFFFFFFF0 to 0x10 it
    // gives 32.
    while(vuxo_get_tick() - start < limit) {
        const size_t n = pipe_bytes_available(pipe.alices_side);
        if(n == 0) {
            // The state is looked at only when the pipe is empty, so an answer sent just before
            // the connection broke is still read.
            if(pipe_state(pipe.alices_side) == PipeStateBroken) break;
            vuxo_delay_ms(kPollMs);
            continue;
        }
        char chunk[64];
        const size_t got = pipe_receive(pipe.alices_side, chunk, n < sizeof(chunk) ? n : sizeof(chunk));
        for(size_t i = 0; i < got && vuxo_string_size(reply) < kReplyMax; i++) vuxo_string_push_back(reply, chunk[i]);
        // The whole reply is parsed again after each chunk, because the key or the version can be
        // split between two chunks.
        version_from_reply(vuxo_string_get_cstr(reply), out);
        // The line is complete once its end has arrived.
        const char* key = strstr(vuxo_string_get_cstr(reply), kVersionKey);
        if(!vuxo_string_empty(out) && key && strpbrk(key, "\r\n")) break;
    }
    // A time-out or a broken pipe can end the loop with half a version in out, which would pass
    // for a real one.
    if(!vuxo_string_empty(out)) {
        const char* key = strstr(vuxo_string_get_cstr(reply), kVersionKey);
        if(!(key && strpbrk(key, "\r\n"))) vuxo_string_reset(out); // cut off before its end
    }
    vuxo_string_free(reply);
    // This has to come before the join, since freeing our side is what ends the connection.
    pipe_free(pipe.alices_side);
    cli_intercom_join(cli);
    vuxo_record_close(RECORD_CLI_INTERCOM);
}

bool updater_rps_read_version(File* file, uint8_t* build, uint8_t* security, uint8_t* minor, uint8_t* major,
                              uint8_t* patch, uint8_t* customer_id, uint8_t* rom_id, uint8_t* chip_id) {
    // The version lies in two groups of four bytes, at offsets 12 and 44. A failed seek or a short
    // read returns false before an output is written.
    uint8_t a[4], b[4];
    if(!storage_file_seek(file, 12, true) || storage_file_read(file, a, 4) != 4) return false;
    if(!storage_file_seek(file, 44, true) || storage_file_read(file, b, 4) != 4) return false;
    *build = a[0];
    *security = a[1];
    *minor = a[2];
    *major = a[3];
    *patch = b[0];
    *customer_id = b[1];
    *rom_id = b[2];
    *chip_id = b[3];
    return true;
}

bool updater_radio_stack_differs(const char* reported, const char* image_path) {
    if(!reported || !*reported) return true;
    auto* storage = static_cast<Storage*>(vuxo_record_open(RECORD_STORAGE));
    File* file = storage_file_alloc(storage);
    bool differs = true;
    SlRpsNwpVersion v{};
    if(storage_file_open(file, image_path, FSAM_READ, FSOM_OPEN_EXISTING) &&
       updater_rps_read_version(file, &v.build, &v.security, &v.minor, &v.major, &v.patch, &v.customer_id, &v.rom_id,
                                &v.chip_id)) {
        // The image's numbers are put into text form so that plain string equality decides; a mere
        // difference in spelling counts as another version.
        VuxoString* text = vuxo_string_alloc();
        sl_rps_format_nwp_version(text, &v);
        differs = !vuxo_string_equal_str(text, reported);
        vuxo_string_free(text);
    }
    storage_file_close(file);
    storage_file_free(file);
    vuxo_record_close(RECORD_STORAGE);
    return differs;
}

void updater_session_config_compose(const UpdateManifest* manifest, UpdaterSessionConfig* config) {
    vuxo_check(manifest && config);
    config->do_update_u5_firmware = non_empty(manifest, UpdateManifestPathDfu);
    config->do_update_917_firmware = non_empty(manifest, UpdateManifestPath917);
    config->do_update_resources = non_empty(manifest, UpdateManifestPathResources);
    // The shell is asked only when the manifest has a radio image, so other updates skip a wait of
    // up to 3000 ms.
    config->do_update_917_radio_stack = false;
    if(non_empty(manifest, UpdateManifestPath917Radio)) {
        VuxoString* reported = vuxo_string_alloc();
        updater_nwp_version_query(reported);
        config->do_update_917_radio_stack = updater_radio_stack_differs(
            vuxo_string_get_cstr(reported), updater_manifest_get_path(manifest, UpdateManifestPath917Radio));
        vuxo_string_free(reported);
    }
}

bool updater_session_config_save(const UpdaterSessionConfig* config) {
    vuxo_check(config);
    JsonConfig* file = json_config_alloc();
    if(json_config_open(file, UPDATER_SESSION_FILE_PATH) == JsonConfigStatusError) {
        json_config_free(file);
        return false;
    }
    json_config_write_bool(file, "do_update_u5_firmware", config->do_update_u5_firmware);
    json_config_write_bool(file, "do_update_917_firmware", config->do_update_917_firmware);
    json_config_write_bool(file, "do_update_917_radio_stack", config->do_update_917_radio_stack);
    json_config_write_bool(file, "do_update_resources", config->do_update_resources);
    // Success is known only from the status returned here, and file is gone afterwards.
    return json_config_free(file) == JsonConfigStatusOk;
}

bool updater_session_config_delete(void) {
    auto* storage = static_cast<Storage*>(vuxo_record_open(RECORD_STORAGE));
    const FS_Error e = storage_common_remove(storage, UPDATER_SESSION_FILE_PATH);
    vuxo_record_close(RECORD_STORAGE);
    // A file that was not there counts as deleted, so the call can be repeated.
    return e == FSE_OK || e == FSE_NOT_EXIST;
}
