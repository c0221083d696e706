// Stand-in for the power service until it exists: its record, with nothing behind it, so that
// the services that wait for it start. Remove with the power service.
#include <services/power/power.h>

#include <vuxo/core/record.h>

struct Power {
    int unused;
};

void power_stand_in_start(void) {
    static Power power;
    vuxo_record_create(RECORD_POWER, &power);
}
