// Shared by the Lottie service's tests and benchmark (host code): one service for the program on
// the storage double, a fake tick, and a frame sink.
#pragma once

#include "lottie_i.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace lottie_test {

LottieService* service(); // started on first use; its tick is fake_tick
extern std::atomic<uint32_t> fake_tick;

std::string read_host(const std::string& path);
// A file of the source tree's asset pack (path below apps_assets) onto the card at `card_path`.
void put_asset(const char* card_path, const char* asset);

// Keeps the last frame of a task with the position and timer state it was drawn at.
struct Sink {
    LottieServiceTask* task = nullptr;
    size_t size = 0;
    std::mutex mutex;
    std::vector<uint8_t> frame;
    float position = -1;
    bool timer_running = false;
    std::atomic<uint32_t> count{0};

    static void callback(const void* frame, void* context);
    // Waits (bounded) for a frame after the `count`th; false when none came.
    bool wait_after(uint32_t count);
    std::vector<uint8_t> last();
};

// A started task on the card file `path`, its frames going to `sink`.
LottieServiceTask* start(Sink* sink, const char* path);

// The same frame rendered directly by the renderer from a JSON text.
std::vector<uint8_t> render_direct(const std::string& json, uint32_t frame, uint32_t w, uint32_t h);

} // namespace lottie_test
