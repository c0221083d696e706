/*
 * Prints chip_id and rom_id as adjoining unpadded hex, then dotted decimals with security before
 * patch.
 */
#include "sl_rps.h"

#include <vuxo/core/check.h>

extern "C" void sl_rps_format_nwp_version(VuxoString* out, const SlRpsNwpVersion* v) {
    vuxo_check(out && v);
    vuxo_string_printf(out, "%x%x.%u.%u.%u.%u.%u.%u", v->chip_id, v->rom_id, v->major, v->minor, v->security, v->patch,
                       v->customer_id, v->build);
}
