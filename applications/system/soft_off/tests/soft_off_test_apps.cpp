// The soft-off test tables: the application alone.
#include "soft_off.h"

#include <zembrik.h>

extern "C" {

// C++ has no zero-length arrays, so an unused table holds one blank element and its count of 0
// keeps readers from taking it for an application.
const ZembrikInternalApplication ZEMBRIK_SETTINGS_APPS[] = {{}};
const size_t ZEMBRIK_SETTINGS_APPS_COUNT = 0;
const ZembrikInternalApplication ZEMBRIK_SYSTEM_APPS[] = {
    {soft_off_app, "Software Power Off", "soft_off", 2048, ZembrikInternalApplicationFlagDefault},
};
// Must match the number of rows above.
const size_t ZEMBRIK_SYSTEM_APPS_COUNT = 1;
const ZembrikInternalApplication ZEMBRIK_DEBUG_APPS[] = {{}};
const size_t ZEMBRIK_DEBUG_APPS_COUNT = 0;
const ZembrikInternalApplication ZEMBRIK_APPS[] = {{}};
const size_t ZEMBRIK_APPS_COUNT = 0;
const char ZEMBRIK_AUTORUN_APP_NAME[] = "";
}
