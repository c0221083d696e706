// The test interface of the outside chips.
#include "board.h"

#include <board/test.h>

namespace board_test {

using board::Guard;
using board::lock;
using board::the;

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
    return the().amplifier.on(board::now_ns()) ? the().amplifier.mode() : 0;
}

std::string audio_wav_path() {
    Guard guard(lock());
    the().amplifier.flush();
    return the().amplifier.wav_path();
}

uint64_t audio_samples() {
    Guard guard(lock());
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
    return the().sai1.underruns();
}

uint32_t sai_rate_hz() {
    Guard guard(lock());
    return the().sai1.rate_hz();
}

} // namespace board_test
