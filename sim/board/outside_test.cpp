// The test interface of the outside chips.
#include "board.h"

#include <board/test.h>

namespace board_test {

using board::Guard;
using board::lock;
using board::the;

// Both values change under one hold of the model lock, so no other holder of it sees the new lux
// with the old ratio.
void light_sensor_set(double lux, double ir_ratio) {
    Guard guard(lock());
    the().light_sensor.set_lux(lux);
    the().light_sensor.set_ir_ratio(ir_ratio);
}

void light_sensor_present(bool present) {
    Guard guard(lock());
    the().light_sensor.set_present(present);
}

void light_sensor_nack(uint32_t bytes) {
    Guard guard(lock());
    the().light_sensor.nack_next(bytes);
}

uint8_t light_sensor_register(uint8_t reg) {
    Guard guard(lock());
    return the().light_sensor.reg(reg);
}

uint32_t light_sensor_integrations() {
    Guard guard(lock());
    return the().light_sensor.integrations();
}

void audio_sink_dir(const std::string& dir) {
    Guard guard(lock());
    the().amplifier.set_state_dir(dir);
}

uint32_t amplifier_mode() {
    Guard guard(lock());
    // The mode is told only while the amplifier is on at the present model time; otherwise the
    // answer is 0, whatever mode it holds.
    return the().amplifier.on(board::now_ns()) ? the().amplifier.mode() : 0;
}

std::string audio_wav_path() {
    Guard guard(lock());
    // The flush comes before the path is handed out, since a caller may open the file as soon as
    // it has the name.
    the().amplifier.flush();
    return the().amplifier.wav_path();
}

uint64_t audio_samples() {
    Guard guard(lock());
    // The SAI is run up to now first; without that the count would only be as fresh as its last
    // run.
    the().sai1.run(board::now_ns());
    return the().amplifier.samples();
}

uint64_t sai_frames() {
    Guard guard(lock());
    the().sai1.run(board::now_ns());
    return the().sai1.frames();
}

uint64_t sai_underruns() {
    Guard guard(lock());
    // Read as it stands, without running the SAI up to now as sai_frames() does.
    return the().sai1.underruns();
}

uint32_t sai_rate_hz() {
    Guard guard(lock());
    return the().sai1.rate_hz();
}

std::string control(const std::string& line) {
    // Takes no Guard here, unlike its neighbours: the line goes straight to the command handler.
    return board::handle_command(line);
}

void charger_set(const ChargerWorld& world) {
    Guard guard(lock());
    // Starts from the world in force, so a field not set below, such as vbus_mv, which the PD
    // source writes, keeps its value.
    board::Bq25798::World w = the().charger.world();
    w.vbus = world.vbus;
    w.battery = world.battery;
    w.battery_mv = world.battery_mv;
    w.die_c = world.die_c;
    w.part = world.part;
    the().charger.set_world(w);
}

void charger_present(bool present) {
    Guard guard(lock());
    the().charger.set_present(present);
}

uint8_t charger_register(uint8_t reg) {
    Guard guard(lock());
    return the().charger.reg(reg);
}

std::vector<std::pair<uint8_t, uint8_t>> charger_writes(bool clear) {
    Guard guard(lock());
    // A copy, so clearing the journal leaves the result whole. Copy and clear share one lock, so
    // no write can fall between them and be lost.
    auto writes = the().charger.writes();
    if(clear) the().charger.clear_writes();
    return writes;
}

void back_display_attach() {
    Guard guard(lock());
    the().spi1.attach(&the().back_display);
}

std::vector<std::vector<uint8_t>> back_display_commands(bool clear) {
    Guard guard(lock());
    std::vector<std::vector<uint8_t>> out;
    for(const auto& c : the().back_display.commands()) {
        // Each command is flattened to its code followed by its arguments: code 0x81 with the
        // argument 0x7F becomes {0x81, 0x7F}.
        std::vector<uint8_t> one{c.code};
        one.insert(one.end(), c.args.begin(), c.args.end());
        out.push_back(one);
    }
    if(clear) the().back_display.clear_journal();
    return out;
}

uint32_t back_display_unknown_commands() {
    Guard guard(lock());
    return the().back_display.unknown_commands();
}

uint32_t back_display_dark_on() {
    Guard guard(lock());
    return the().back_display.dark_display_on();
}

uint32_t back_display_frames() {
    Guard guard(lock());
    return the().back_display.frames();
}

std::vector<uint8_t> back_display_visible() {
    Guard guard(lock());
    return the().back_display.visible();
}

std::vector<uint8_t> back_display_levels() {
    Guard guard(lock());
    return the().back_display.levels();
}

uint8_t back_display_contrast() {
    Guard guard(lock());
    return the().back_display.contrast();
}

bool back_display_asleep() {
    Guard guard(lock());
    return the().back_display.asleep();
}

void back_display_fr_by_hand(bool by_hand) {
    Guard guard(lock());
    the().back_display.fr_by_hand(by_hand);
}

void back_display_fr_edge() {
    Guard guard(lock());
    the().back_display.fr_edge();
}

bool back_display_fr_listened() {
    Guard guard(lock());
    // Ports count from 0 for A, so 2 is port C.
    return the().exti.listens(2, 5); // PC5
}

uint64_t back_display_fr_edges() {
    Guard guard(lock());
    return the().back_display.fr_edges();
}

uint32_t back_display_torn_frames() {
    Guard guard(lock());
    return the().back_display.torn_frames();
}

} // namespace board_test
