// The certification declaration sent with Initialization: the selection file names one, the
// search goes from it upwards and never back to a lower index.
#include "matter_i.h"

#include <stdio.h>
#include <string.h>
#include <vuxo/core/log.h>

const char* const cd_certificates[MatterCdCount] = {"production", "dev", "certification"};

namespace {

constexpr const char* kTag = "MatterCd";

// Bytes read from the start of the file into buffer (at most size); 0 when absent.
uint32_t read_file(Storage* storage, const char* path, void* buffer, uint32_t size) {
    File* file = storage_file_alloc(storage);
    uint32_t n = 0;
    if(storage_file_open(file, path, FSAM_READ, FSOM_OPEN_EXISTING)) {
        n = storage_file_read(file, buffer, size);
        storage_file_close(file);
    }
    storage_file_free(file);
    return n;
}

} // namespace

void matter_cd_prepare_initialization_frame(MatterCd* cd, MatterIntercomFrame* frame) {
    MatterFrameInitialization& init = frame->initialization;
    memset(cd->wanted_selection, 0, sizeof cd->wanted_selection);
    read_file(cd->storage, MATTER_CD_SELECTION_PATH, cd->wanted_selection, sizeof cd->wanted_selection - 1);
    cd->de_facto_selection = MatterCdNone;

    size_t start = MatterCdCount;
    for(size_t i = 0; i < MatterCdCount; i++) {
        if(strcmp(cd->wanted_selection, cd_certificates[i]) == 0) start = i;
    }
    if(start == MatterCdCount) {
        VUXO_LOG_I(kTag, "no certificate selected or invalid selection - falling back");
        start = MatterCdProduction;
    }

    init.cd_certificate_length = 0;
    for(size_t i = start; i < MatterCdCount; i++) {
        char path[96];
        snprintf(path, sizeof path, MATTER_CD_PATH_FORMAT, cd_certificates[i]);
        VUXO_LOG_D(kTag, "trying \"%s\" (idx %zu) at \"%s\"", cd_certificates[i], i, path);
        // One byte past the limit tells a declaration that does not fit: a cut one is corrupt.
        const uint32_t n = read_file(cd->storage, path, init.cd_certificate, MATTER_CD_MAX + 1);
        if(n > MATTER_CD_MAX) {
            VUXO_LOG_E(kTag, "\"%s\" is larger than %u bytes: skipped", cd_certificates[i], MATTER_CD_MAX);
            memset(init.cd_certificate, 0, sizeof init.cd_certificate);
            continue;
        }
        if(n == 0) continue;
        init.cd_certificate_length = static_cast<uint16_t>(n);
        cd->de_facto_selection = static_cast<MatterCdIndex>(i);
        VUXO_LOG_D(kTag, "success");
        return;
    }
    VUXO_LOG_E(kTag, "no certificates available");
}

bool matter_cd_write_selection(MatterCd* cd, const char* selection) {
    storage_simply_mkdir(cd->storage, "/ext/apps_data");
    storage_simply_mkdir(cd->storage, MATTER_CD_SELECTION_DIR);
    File* file = storage_file_alloc(cd->storage);
    const uint32_t size = static_cast<uint32_t>(strlen(selection));
    bool ok = storage_file_open(file, MATTER_CD_SELECTION_PATH, FSAM_WRITE, FSOM_CREATE_ALWAYS) &&
        storage_file_write(file, selection, size) == size;
    storage_file_close(file);
    storage_file_free(file);
    return ok;
}
