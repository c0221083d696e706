// The live screen stream over lwIP's loopback: a client that stops reading. A program of its own:
// the GUI it captures from lives for the whole process, with the storage it started with.
#include "storage_test_card.h"
#include "web_access.h"
#include "web_srv_test.h"

#include <back_display_double.h>
#include <front_display_double.h>
#include <services/gui/gui.h>
#include <services/storage/storage.h>

#include <test_support/log_capture.h>
#include <vuxo/core/kernel.h>
#include <vuxo/core/log.h>
#include <vuxo/core/memmgr.h>
#include <vuxo/core/pubsub.h>
#include <vuxo/core/record.h>
#include <vuxo/core/thread.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace {

using web_srv_test::kUpgrade;
using web_srv_test::request;
using web_srv_test::TestServer;

// The card, the storage service with the access mode "enabled" stored, and the GUI on the display
// stand-ins, once a process: the GUI keeps the storage it started with, and the stream's frame
// thread captures from it.
Gui* world() {
    static Gui* gui = nullptr;
    if(gui) return gui;
    static TestCard card(320ull << 20);
    card.provision();
    card.install();
    nk_test_stack_up();
    sys_arch_netconn_sem_alloc();
    static TestService service;
    vuxo_record_create(RECORD_STORAGE, service.storage());
    run_as_app(
        "web_server",
        [](void*) {
            WebAccess access{};
            web_access_load(&access, WEB_ACCESS_FILE);
            EXPECT_TRUE(web_access_store(&access, WEB_ACCESS_FILE, ApiAccessEnabled, nullptr));
        },
        nullptr);
    front_display_double_start();
    back_display_double_start();
    vuxo_record_create(RECORD_INPUT_EVENTS, vuxo_pubsub_alloc());
    VuxoThread* thread = vuxo_thread_alloc_ex(
        "Gui", 8192, [](void*) -> int32_t { return gui_srv(nullptr); }, nullptr);
    vuxo_thread_set_appid(thread, "gui");
    vuxo_thread_start(thread);
    gui = static_cast<Gui*>(vuxo_record_open(RECORD_GUI));
    return gui;
}

// Fills the back display's frame with noise: each frame then compresses to about its raw size,
// so the output the server keeps for the client grows fast.
void noisy_back_frame(Gui* gui) {
    // After the GUI's first back frame: nothing redraws it afterwards.
    auto* back = static_cast<BackDisplaySrv*>(vuxo_record_open(RECORD_BACK_DISPLAY));
    for(int i = 0; i < 20000 && back_display_double_frame_count(back) == 0; i++) vuxo_delay_ms(1);
    vuxo_record_close(RECORD_BACK_DISPLAY);
    gui_lock(gui);
    auto* frame = const_cast<uint8_t*>(gui_display_get_frame_buffer(gui, GuiDisplayIdBack));
    uint32_t x = 12345;
    for(size_t i = 0; i < GUI_BACK_FRAME_SIZE; i++) {
        x = x * 1103515245u + 12345u;
        frame[i] = uint8_t(x >> 24);
    }
    gui_unlock(gui);
}

std::string ws_client_frame(NkWsOp op, const std::string& payload) {
    const uint8_t mask[4] = {9, 8, 7, 6};
    uint8_t head[16];
    const size_t n = nk_ws_build_header(head, op, true, payload.size(), mask);
    std::string frame(reinterpret_cast<char*>(head), n);
    std::string body = payload;
    nk_ws_unmask(reinterpret_cast<uint8_t*>(body.data()), body.size(), mask, 0);
    return frame + body;
}

// A watcher of the back display that reads its first frame, then nothing more: the server keeps
// what it cannot send only up to its output cap, then closes the connection, and the heap comes
// back once the client is gone.
TEST(WebSrvStream, AClientThatStopsReadingIsClosedWithoutGrowingTheHeap) {
    vuxo_log_add_handler({log_capture, nullptr});
    Gui* gui = world();
    noisy_back_frame(gui);
    TestServer server(18600);
    ASSERT_TRUE(server.listening());
    const uint16_t port = server.port();
    EXPECT_EQ(request(port, "GET", "/api/version").code, 200); // the stack's pools warmed up
    const size_t before = memmgr_get_free_heap();
    const size_t cuts = log_count("send buffer full");

    const int fd = lwip_socket(AF_INET, SOCK_STREAM, 0);
    struct timeval tv {
        10, 0
    };
    lwip_setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    struct sockaddr_in sa = nk_test_loopback(port);
    ASSERT_EQ(lwip_connect(fd, reinterpret_cast<struct sockaddr*>(&sa), sizeof(sa)), 0);
    const std::string upgrade = std::string("GET /api/screen/ws HTTP/1.1\r\nHost: d\r\n") + kUpgrade + "\r\n";
    lwip_send(fd, upgrade.data(), upgrade.size(), 0);
    const std::string watch = ws_client_frame(NkWsOpText, "{\"display\":1}");
    lwip_send(fd, watch.data(), watch.size(), 0);
    std::string got;
    char buf[2048];
    // The upgrade, the reply and the start of a binary frame (0x82: final, binary).
    while(got.find("Start streaming...") == std::string::npos ||
          got.find('\x82', got.find("Start streaming...")) == std::string::npos) {
        const int k = lwip_recv(fd, buf, sizeof(buf), 0);
        ASSERT_GT(k, 0) << got.substr(0, 200);
        got.append(buf, size_t(k));
    }
    ASSERT_NE(got.find("101 Switching Protocols"), std::string::npos) << got.substr(0, 200);

    // From here on the client reads nothing; the frames pile up at the server.
    const size_t cap = 64 * 1024;
    size_t lowest = before;
    const uint32_t start = vuxo_get_tick();
    while(log_count("send buffer full") == cuts && vuxo_get_tick() - start < 60000) {
        lowest = std::min(lowest, memmgr_get_free_heap());
        vuxo_delay_ms(5);
    }
    ASSERT_GT(log_count("send buffer full"), cuts) << "the silent client was never closed\n" << log_tail();
    // The output cap, a frame being sent and the stack's send buffer: nothing beyond them.
    EXPECT_GT(lowest + cap + 7000 + 3 * 8 * 1460 + 32 * 1024, before) << "the heap grew past the output cap";

    lwip_close(fd);
    // The connection, its client record and the frame thread's buffers are freed.
    const uint32_t closed = vuxo_get_tick();
    while(memmgr_get_free_heap() + 1024 < before && vuxo_get_tick() - closed < 10000) vuxo_delay_ms(5);
    EXPECT_GE(memmgr_get_free_heap() + 1024, before);
    // The server goes on serving.
    EXPECT_EQ(request(port, "GET", "/api/version").code, 200);
}

} // namespace
