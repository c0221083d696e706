// The board's side of the launcher's control socket: each model answers its own commands from a
// table it registers, and control.cpp only finds the command and frames the reply. Host code.
#pragma once

#include <sim_wire/json.h>

#include <span>
#include <string>

namespace board {

struct Board;

// One command: its name, the members it takes with the kinds of value each takes (a string
// where a number belongs is refused, never read as the member's default; their `cmd` is left
// null, the table being the command's own), and its answer.
// `answer` runs under the model lock with `reply` holding "ok": true; it adds its fields and
// returns "" or returns the error text (the reply then carries only the error).
struct ControlCommand {
    const char* name;
    std::span<const sim_json::Member> members;
    std::string (*answer)(Board& board, const sim_json::Object& request, sim_json::Object& reply);
};

// One fault the "inject" command sets off, by its name.
struct ControlFault {
    const char* name;
    void (*inject)(Board& board);
};

// The tables of the models that answer commands (each in the model's own file).
std::span<const ControlCommand> core_control_commands();         // nvic_pend
std::span<const ControlCommand> rcc_control_commands();          // clocks
std::span<const ControlCommand> gpio_control_commands();         // gpio, gpio_journal
std::span<const ControlCommand> rtc_control_commands();          // rtc
std::span<const ControlCommand> backup_control_commands();       // backup_domain_loss, backup_sram
std::span<const ControlCommand> card_control_commands();         // card
std::span<const ControlCommand> board_control_commands();        // board_status
std::span<const ControlCommand> screen_control_commands();       // screen
std::span<const ControlCommand> light_sensor_control_commands(); // lux
std::span<const ControlCommand> audio_control_commands();        // audio
std::span<const ControlCommand> charger_control_commands();      // charger
std::span<const ControlCommand> pd_source_control_commands();    // pd_source
std::span<const ControlCommand> battery_control_commands();      // battery
std::span<const ControlFault> rcc_control_faults();              // hse_css, lse_css, lse_stop
std::span<const ControlFault> rng_control_faults();              // rng_seed_error, rng_clock_error

} // namespace board
