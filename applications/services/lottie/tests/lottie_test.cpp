/*
 * Runs the real service on one host thread and captures what it draws, so that tests can compare
 * pixels and positions. The service's clock is an atomic that tests move by hand, while its loop
 * timers are left as they are. Frames reach a Sink on the service thread, and the test thread
 * polls its count, then copies the frame under the mutex.
 */
#include "lottie_test.h"

#include <storage_double.h>

#include <vuxo/core/kernel.h>
#include <vuxo/core/record.h>
#include <vuxo/core/thread.h>

#include <fstream>
#include <iterator>

namespace lottie_test {

std::atomic<uint32_t> fake_tick{1000};

namespace {

LottieService* instance;

int32_t service_thread(void*) {
    return lottie_srv(nullptr);
}

uint32_t get_fake_tick() {
    return fake_tick.load();
}

} // namespace

LottieService* service() {
    if(instance) return instance;
    storage_double_init();
    VuxoThread* thread = vuxo_thread_alloc_ex("LottieSrv", 32768, service_thread, nullptr);
    vuxo_thread_set_appid(thread, "lottie");
    vuxo_thread_start(thread);
    instance = static_cast<LottieService*>(vuxo_record_open(RECORD_LOTTIE));
    instance->get_tick = get_fake_tick; // before any task exists
    return instance;
}

// A file that cannot be opened gives an empty string, not an error.
std::string read_host(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

void put_asset(const char* card_path, const char* asset) {
    const std::string data = read_host(std::string(LOTTIE_ASSETS) + "/" + asset);
    storage_double_put(card_path, data.data(), data.size());
}

void Sink::callback(const void* frame, void* context) {
    auto* sink = static_cast<Sink*>(context);
    {
        std::lock_guard<std::mutex> lock(sink->mutex);
        const auto* bytes = static_cast<const uint8_t*>(frame);
        sink->frame.assign(bytes, bytes + sink->size);
        // Read here without a race: the position is changed only on the service thread, which runs
        // this callback.
        sink->position = sink->task->current_frame;
        sink->timer_running = vuxo_event_loop_timer_is_running(sink->task->timer);
    }
    // Counted after the copy is stored, so a waiter that sees the new count finds its frame in
    // place.
    sink->count++;
}

bool Sink::wait_after(uint32_t n) {
    // At least 1 ms a poll, so it gives up after some 20 s.
    for(int i = 0; i < 20000; i++) {
        if(count.load() > n) return true;
        vuxo_delay_ms(1);
    }
    return false;
}

std::vector<uint8_t> Sink::last() {
    std::lock_guard<std::mutex> lock(mutex);
    return frame;
}

LottieServiceTask* start(Sink* sink, const char* path) {
    LottieServiceTask* task = lottie_service_task_alloc(service(), Sink::callback, sink);
    sink->task = task;
    if(!lottie_service_task_set_source(task, path)) return task;
    LottieServiceTaskInfo info;
    lottie_service_task_get_info(task, &info);
    // Must be set before the start: the callback copies this many bytes.
    sink->size = info.canvas_buf_size;
    lottie_service_task_start(task);
    return task;
}

std::vector<uint8_t> render_direct(const std::string& json, uint32_t frame, uint32_t w, uint32_t h) {
    std::vector<uint32_t> px(size_t{w} * h);
    vg_lottie_t* anim = vg_lottie_load(json.data(), json.size());
    if(!anim) return {};
    vg_lottie_render(anim, frame, px.data(), w, h, w);
    vg_lottie_free(anim);
    const auto* bytes = reinterpret_cast<const uint8_t*>(px.data());
    return std::vector<uint8_t>(bytes, bytes + px.size() * 4);
}

} // namespace lottie_test
