// The "power" shell command.
#include "power_i.h"

#include <cli/cli.h>
#include <stdio.h>
#include <string.h>
#include <toolbox/property.h>
#include <vuxo/core/kernel.h>
#include <vuxo/core/record.h>

namespace {

// Printed for a missing and for an unknown command. The service test compares this text byte for
// byte, so a change here needs one there.
void usage() {
    printf("Usage:\r\n");
    printf("power <cmd> <args>\r\n");
    printf("Cmd list:\r\n");
    printf("\tinfo\t - power information\r\n");
    printf("\toff\t - shutdown power\r\n");
    printf("\treboot\t - reboot\r\n");
    printf("\tboot\t - reboot to DFU bootloader\r\n");
    printf("\tch\t - charge on/off\r\n");
    printf("\tch_current\t - charge current limit\r\n");
    printf("\tpd_info\t - USB PD info\r\n");
    printf("\tpd_set\t - Request USB PD profile\r\n");
}

// Receives each finished key and value from property_value_out. The key is padded to 30 columns so
// that the values line up.
void print_property(const char* key, const char* value, bool last, void* context) {
    (void)last;
    (void)context;
    printf("%-30s: %s\r\n", key, value);
}

// Owns the two strings that property_value_out works in and frees them when the listing function
// returns. The '.' joins the key parts, as in "charger.enabled".
struct Properties {
    PropertyValueContext ctx;
    Properties() : ctx{vuxo_string_alloc(), vuxo_string_alloc(), print_property, '.', false, nullptr} {}
    ~Properties() {
        vuxo_string_free(ctx.key);
        vuxo_string_free(ctx.value);
    }
};

// Takes one copy of the service's data and prints every line from it. The number after each format
// counts the key parts that follow; the values for the format come after those.
void info(Power* power) {
    PowerInfo i;
    power_get_info(power, &i);
    Properties p;
    PropertyValueContext* c = &p.ctx;
    // The full flag counts only while charging; without charging the state is "discharging"
    // whatever the flag says.
    const char* state = i.is_charging ? (i.is_full_charged ? "charged" : "charging") : "discharging";
    property_value_out(c, nullptr, 1, "state", state);
    property_value_out(c, "%u%%", 2, "BAT", "level", static_cast<unsigned>(i.charge));
    property_value_out(c, "%.0f mV", 2, "BAT", "voltage", static_cast<double>(i.voltage_battery));
    property_value_out(c, "%d mA", 2, "BAT", "current", static_cast<int>(i.current_battery));
    // temperature_battery holds the thermistor reading in percent, not degrees, so it is converted
    // here; temperature_charger below is printed as it is.
    property_value_out(c, "%.1fC", 2, "BAT", "NTC",
                       static_cast<double>(power_get_temperature_battery_celsius(i.temperature_battery)));
    property_value_out(c, "%.0f mV", 2, "USB", "voltage", static_cast<double>(i.voltage_usb));
    property_value_out(c, "%u mA", 2, "USB", "current", static_cast<unsigned>(i.current_usb));
    property_value_out(c, "%u mA", 2, "USB", "current_limit", static_cast<unsigned>(i.charge_ilim_usb));
    property_value_out(c, "%u", 2, "charger", "enabled", static_cast<unsigned>(i.charge_enabled));
    property_value_out(c, "%u mA", 2, "charger", "current_limit", static_cast<unsigned>(i.charge_ilim_battery));
    property_value_out(c, "%.1fC", 2, "charger", "temperature", static_cast<double>(i.temperature_charger));
    const uint8_t* s = i.debug.status;
    property_value_out(c, "%02X, %02X, %02X, %02X, %02X", 2, "charger", "status_raw", s[0], s[1], s[2], s[3], s[4]);
    property_value_out(c, "%02X, %02X", 2, "charger", "fault_raw", i.debug.fault[0], i.debug.fault[1]);
    static const char* const kFault0[] = {"IBAT_REG", "VBUS_OVP", "VBAT_OVP", "IBUS_OCP",
                                          "IBAT_OCP", "CONV_OCP", "VAC2_OVP", "VAC1_OVP"};
    // The names run from bit 7 down to bit 0, hence the shift by 7 - b: IBAT_REG is bit 7 and
    // VAC1_OVP bit 0. Reordering the names would mislabel the bits.
    for(int b = 0; b < 8; b++)
        property_value_out(c, "%u", 3, "charger", "fault", kFault0[b], (i.debug.fault[0] >> (7 - b)) & 1u);
    // The reported bits of the second fault byte are not contiguous, so each name carries its own
    // bit: 0x04 shows THERM_SHUT as 1 and the other four as 0.
    static const struct {
        const char* name;
        int bit;
    } kFault1[] = {{"VSYS_SHORT", 7}, {"VSYS_OVP", 6}, {"OTG_OVP", 5}, {"OTG_UVP", 4}, {"THERM_SHUT", 2}};
    c->last = false;
    for(size_t k = 0; k < sizeof kFault1 / sizeof kFault1[0]; k++) {
        // Marks the final property of the whole listing, so a property added after this loop has
        // to take the mark over.
        c->last = k + 1 == sizeof kFault1 / sizeof kFault1[0];
        property_value_out(c, "%u", 3, "charger", "fault", kFault1[k].name, (i.debug.fault[1] >> kFault1[k].bit) & 1u);
    }
}

void pd_info(Power* power) {
    PowerPdInfo i;
    power_get_pd_info(power, &i);
    Properties p;
    PropertyValueContext* c = &p.ctx;
    property_value_out(c, "%u", 2, "PD", "cc_line", static_cast<unsigned>(i.cc_line));
    property_value_out(c, "%u mA", 2, "PD", "passive_current_limit", static_cast<unsigned>(i.passive_mode_current));
    property_value_out(c, "%u mV", 2, "PD", "voltage", static_cast<unsigned>(i.voltage_set));
    property_value_out(c, "%u mA", 2, "PD", "current", static_cast<unsigned>(i.current_max));
    property_value_out(c, "%u", 2, "PD", "mode_id", static_cast<unsigned>(i.cap_id));
    property_value_out(c, "%u", 2, "PD", "capabilities_number", static_cast<unsigned>(i.cap_number));
    // Bounded by the array size as well as by the reported count, so a larger count cannot read
    // past cap.
    for(uint32_t k = 0; k < i.cap_number && k < POWER_PD_CAPS_MAX; k++) {
        const PowerPdCapability& cap = i.cap[k];
        char part[16];
        // The key uses the source's own object position, not the loop index: with an unsupported
        // supply at position 2 the keys are cap_1 and cap_3. Four letters, ten digits and the
        // terminator fit in 16 bytes.
        snprintf(part, sizeof part, "cap_%u", static_cast<unsigned>(cap.pdo_id));
        // A fixed supply has a single voltage, printed from voltage_max; a programmable one shows
        // its range.
        if(cap.is_fixed)
            property_value_out(c, "FIX %u mV %u mA", 2, "PD", part, static_cast<unsigned>(cap.voltage_max),
                               static_cast<unsigned>(cap.current_max));
        else
            property_value_out(c, "PPS %u-%u mV %u mA", 2, "PD", part, static_cast<unsigned>(cap.voltage_min),
                               static_cast<unsigned>(cap.voltage_max), static_cast<unsigned>(cap.current_max));
    }
}

// A whole-number argument within [low, high].
bool read_number(VuxoString* args, int low, int high, int* value) {
    // The range is checked only after a successful parse, so value is not relied on when the
    // argument is missing or not a number. Both limits are included.
    return args_read_int_and_trim(args, value) && *value >= low && *value <= high;
}

// Takes the command word off args, then lets the matching branch parse what is left. Every branch
// runs on to the two frees at the end, so an early return would leak the strings.
void run(Power* power, VuxoString* args) {
    char given[32]; // the argument as typed, for a usage line
    VuxoString* cmd = vuxo_string_alloc();
    VuxoString* word = vuxo_string_alloc();
    int n = 0;
    const bool has_cmd = args_read_string_and_trim(args, cmd);
    // Copied before the branches consume args, so that a usage line can quote the rejected text:
    // "ch 2" leaves "2" here. Anything beyond 31 characters is cut off.
    snprintf(given, sizeof given, "%s", vuxo_string_get_cstr(args));
    if(!has_cmd) {
        usage();
    } else if(vuxo_string_equal_str(cmd, "off")) {
        printf("Disconnect USB for shutdown\r\n");
        // Pushes the message out and allows it a moment to reach the terminal before power can go.
        // power_off returns false while USB is connected, so the loop below blocks the shell and
        // asks again each second until the cable is pulled.
        vuxo_thread_stdout_flush();
        vuxo_delay_ms(100);
        while(!power_off(power)) vuxo_delay_ms(1000);
    } else if(vuxo_string_equal_str(cmd, "reboot")) {
        const bool has_word = args_read_string_and_trim(args, word);
        // A bare "reboot" means "sw"; any other unknown word gets the usage line.
        if(!has_word || vuxo_string_equal_str(word, "sw"))
            power_reboot(power, PowerRebootNormal);
        else if(vuxo_string_equal_str(word, "hw"))
            power_reboot(power, PowerRebootHardware);
        else if(vuxo_string_equal_str(word, "u5"))
            power_reboot(power, PowerRebootNormalU5);
        else if(vuxo_string_equal_str(word, "917"))
            power_reboot(power, PowerRebootNormal917);
        else
            cli_print_usage("power reboot", "<sw|hw|u5|917>", given);
    } else if(vuxo_string_equal_str(cmd, "boot")) {
        // Unlike "reboot" there is no default target: a bare "boot" prints the usage line with an
        // empty option.
        const bool has_word = args_read_string_and_trim(args, word);
        if(has_word && vuxo_string_equal_str(word, "u5"))
            power_reboot(power, PowerRebootDfuU5);
        else if(has_word && vuxo_string_equal_str(word, "917"))
            power_reboot(power, PowerRebootDfu917);
        else
            cli_print_usage("power boot", "<u5|917>", given);
    } else if(vuxo_string_equal_str(cmd, "info")) {
        info(power);
    } else if(vuxo_string_equal_str(cmd, "ch")) {
        if(read_number(args, 0, 1, &n))
            power_charge_enable(power, n == 1);
        else
            cli_print_usage("power ch", "<1|0>", given);
    } else if(vuxo_string_equal_str(cmd, "ch_current")) {
        // The upper limit has to match the service's own, because power_set_charge_current halts
        // the device above 1500 mA; here 1501 merely gets a usage line.
        if(read_number(args, 1, POWER_CHARGE_CURRENT_MAX_MA, &n))
            power_set_charge_current(power, static_cast<uint32_t>(n));
        else
            cli_print_usage("power ch_current", "<ma>", given);
    } else if(vuxo_string_equal_str(cmd, "pd_info")) {
        pd_info(power);
    } else if(vuxo_string_equal_str(cmd, "pd_set")) {
        // In millivolts; the limit of 20000 also fits the 16-bit voltage_mv of PowerMessage.
        if(read_number(args, 1, 20000, &n))
            power_set_pd_mode(power, static_cast<uint32_t>(n));
        else
            cli_print_usage("power pd_set", "<mv>", given);
    } else if(vuxo_string_equal_str(cmd, "pd_list")) {
        // Accepted; there is nothing to list beyond pd_info.
    } else {
        usage();
    }
    vuxo_string_free(word);
    vuxo_string_free(cmd);
}

} // namespace

// Entry point for the shell. The record stays open for the whole run, including the wait in "off",
// and is closed once on the way out. Output goes through the thread's stdout, so the pipe is not
// needed.
extern "C" void power_cli_command(PipeSide* pipe, VuxoString* args, void* context) {
    (void)pipe;
    (void)context;
    Power* power = static_cast<Power*>(vuxo_record_open(RECORD_POWER));
    run(power, args);
    vuxo_record_close(RECORD_POWER);
}
