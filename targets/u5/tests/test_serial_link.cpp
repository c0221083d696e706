// The serial driver's parts that the intercom uses, on USART1's wire with a far end in the test:
// flow control, the CTS level, DMA both ways with their callbacks, interrupt-driven receive.
#include "hal_test.h"

#include <board/test.h>
#include <sim_wire/serial_wire.h>
#include <chip/chip.h>
#include <vuxo/core/log.h>
#include <vuxo_hal/vuxo_hal_serial.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Counted by the callbacks while the test polls them, hence atomic. They are shared by the tests
// in this file, so a test sets the ones it checks to 0 before it starts the transfer.
std::atomic<int> tx_done{0}, rx_data{0}, rx_noise{0}, rx_overrun{0};

void on_tx(VuxoHalSerialHandle*, VuxoHalSerialTxEvent event, void*) {
    if(event == VuxoHalSerialTxEventComplete) tx_done++;
}

// The events are a set of bits, so one call can raise several counters. With a context, the
// callback also takes out all bytes that have arrived; the DMA test passes none, as its data goes
// straight to the buffer.
void on_rx(VuxoHalSerialHandle* handle, VuxoHalSerialRxEvent events, void* context) {
    if(events & VuxoHalSerialRxEventData) rx_data++;
    if(events & VuxoHalSerialRxEventNoiseError) rx_noise++;
    if(events & VuxoHalSerialRxEventOverrunError) rx_overrun++;
    if(context) {
        auto* got = static_cast<std::vector<uint8_t>*>(context);
        while(vuxo_hal_serial_rx_available(handle)) got->push_back(vuxo_hal_serial_rx(handle));
    }
}

// Sends a header with no data behind it, used for the line levels and for granting room.
void send_header(int fd, uint8_t type, uint32_t value) {
    BoardWireHeader h{};
    h.type = type;
    h.value = value;
    send(fd, &h, sizeof h, 0);
}

// Plays the far end sending at a given rate. Header and bytes go out in one send(), because each
// send on this socket type is one message and the receiver finds the header at its start.
void send_data(int fd, const std::vector<uint8_t>& bytes, uint32_t baud) {
    std::vector<uint8_t> m(sizeof(BoardWireHeader) + bytes.size());
    BoardWireHeader h{};
    h.type = BoardWireData;
    h.data_bits = 8;
    h.stop_bits = 2;
    h.baud = baud;
    memcpy(m.data(), &h, sizeof h);
    memcpy(m.data() + sizeof h, bytes.data(), bytes.size());
    send(fd, m.data(), m.size(), 0);
}

// Collects data until enough has come or ms rounds have passed, each waiting up to 1 ms. Messages
// are appended whole, so the result can be longer than asked for, and after a time-out it is
// shorter. The rate returned is that of the last data message, and it stays untouched if none
// came.
std::vector<uint8_t> data_from(int fd, size_t want, int ms, uint32_t* baud = nullptr) {
    std::vector<uint8_t> got;
    uint8_t buffer[sizeof(BoardWireHeader) + BOARD_WIRE_MAX_DATA];
    for(int i = 0; i < ms && got.size() < want; i++) {
        pollfd p{fd, POLLIN, 0};
        if(poll(&p, 1, 1) <= 0) continue;
        const ssize_t n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        BoardWireHeader h;
        memcpy(&h, buffer, sizeof h);
        // This drops messages other than data as well as a failed recv(). The size is cast to a
        // signed type because otherwise -1 would turn into a huge unsigned number and pass as a
        // long message.
        if(n <= static_cast<ssize_t>(sizeof h) || h.type != BoardWireData) continue;
        got.insert(got.end(), buffer + sizeof h, buffer + n);
        if(baud) *baud = h.baud;
    }
    return got;
}

// Polls about once per millisecond and tries once more after the last sleep, so a condition met
// during that sleep still counts.
template <class F> bool eventually(F f, int ms = 500) {
    for(int i = 0; i < ms; i++) {
        if(f()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return f();
}

} // namespace

TEST(SerialLink, FlowControlCtsLevelAndDma) {
    int wire[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, wire), 0);
    const int far = wire[1];
    // The first place is USART1's wire. The tests for USART2 pass theirs in the second place, and
    // -1 leaves a port without a wire.
    board_test::attach_wires(wire[0], -1, -1);
    VuxoHalSerialHandle* handle = vuxo_hal_serial_control_acquire(VuxoHalSerialIdUsart1);
    ASSERT_NE(handle, nullptr);
    vuxo_hal_serial_init(handle, 11250000);
    // The port reports the rate it really runs at, not the one asked for: here about 1.6 % above
    // 11250000.
    EXPECT_EQ(vuxo_hal_serial_get_baud_rate(handle), 11428571u);
    vuxo_hal_serial_set_hw_flow_control(handle, VuxoHalSerialHwFlowControlRtsCts);

    // CTS follows the far end's RTS line.
    send_header(far, BoardWireLines, 0);
    EXPECT_TRUE(eventually([&] { return !vuxo_hal_serial_get_pin_state(handle, VuxoHalSerialPinCts); }));
    send_header(far, BoardWireLines, BOARD_WIRE_LINE_RTS);
    EXPECT_TRUE(eventually([&] { return vuxo_hal_serial_get_pin_state(handle, VuxoHalSerialPinCts); }));
    // 4 is not one of the pins. EXPECT_DEATH runs the call in a child process, so the handle is
    // still usable here afterwards.
    EXPECT_DEATH(vuxo_hal_serial_get_pin_state(handle, static_cast<VuxoHalSerialPin>(4)), "vuxo_check failed");

    // DMA out: held until the far end grants room, then the whole block and Complete.
    vuxo_hal_serial_set_tx_callback(handle, on_tx, nullptr);
    vuxo_hal_serial_set_rx_callback(handle, on_rx, nullptr);
    vuxo_hal_serial_dma_init(handle);
    // Static, so that the memory stays valid however the test ends, even with a DMA transfer still
    // running.
    static uint8_t out[1024], in[1024];
    for(size_t i = 0; i < sizeof out; i++) out[i] = static_cast<uint8_t>(i ^ 0x3C);
    tx_done = 0;
    vuxo_hal_serial_dma_tx(handle, out, sizeof out);
    // With flow control on and no room granted yet, nothing may complete in these 20 ms. An early
    // Complete would mean that the driver ignores the far end.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(tx_done.load(), 0);
    // Room for 4096 bytes, more than the 1024 waiting, so the block can go out without a second
    // grant.
    send_header(far, BoardWireCredit, 4096);
    const auto sent = data_from(far, sizeof out, 500);
    ASSERT_EQ(sent.size(), sizeof out);
    EXPECT_EQ(memcmp(sent.data(), out, sizeof out), 0);
    EXPECT_TRUE(eventually([] { return tx_done == 1; }));

    // DMA in: one Data event once the whole block is there.
    rx_data = 0;
    vuxo_hal_serial_dma_rx_start(handle, in, sizeof in);
    std::vector<uint8_t> incoming(sizeof in);
    for(size_t i = 0; i < incoming.size(); i++) incoming[i] = static_cast<uint8_t>(i * 5);
    send_data(far, incoming, 11250000);
    // A block of 1024 bytes must count as one event. Events for parts of it would push the counter
    // past 1.
    EXPECT_TRUE(eventually([] { return rx_data == 1; }));
    EXPECT_EQ(memcmp(in, incoming.data(), sizeof in), 0);
    EXPECT_DEATH(vuxo_hal_serial_dma_rx_start(handle, nullptr, 4), "vuxo_check failed");

    // A reception the channel cannot store ends with an error event instead of silence.
    rx_data = rx_overrun = 0;
    // The address is not null, so the start call accepts it, unlike the one above. The failure
    // shows only when bytes arrive and cannot be stored.
    vuxo_hal_serial_dma_rx_start(handle, reinterpret_cast<uint8_t*>(uintptr_t{0x1000}), 16);
    send_data(far, {1, 2, 3}, 11250000);
    EXPECT_TRUE(eventually([] { return rx_overrun == 1; }));
    EXPECT_EQ(rx_data.load(), 0);

    vuxo_hal_serial_control_release(handle);
    board_test::attach_wires(-1, -1, -1);
    close(far);
}

TEST(SerialLink, InterruptReceiveReportsDataAndNoise) {
    int wire[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, wire), 0);
    const int far = wire[1];
    board_test::attach_wires(wire[0], -1, -1);
    VuxoHalSerialHandle* handle = vuxo_hal_serial_control_acquire(VuxoHalSerialIdUsart1);
    vuxo_hal_serial_init(handle, 115200);
    std::vector<uint8_t> got;
    rx_data = rx_noise = 0;
    // Here the callback gets a context, so it takes the bytes out itself and the test only looks
    // at what was collected.
    vuxo_hal_serial_set_rx_callback(handle, on_rx, &got);
    vuxo_hal_serial_async_rx_start(handle, true);
    send_data(far, {'o', 'k'}, 115200);
    EXPECT_TRUE(eventually([&] { return got.size() == 2; }));
    EXPECT_EQ(rx_noise.load(), 0);
    // A far end 10 % off: the byte comes garbled, with the noise flag.
    send_data(far, {'x'}, 126720);
    EXPECT_TRUE(eventually([&] { return rx_noise > 0; }));
    vuxo_hal_serial_async_rx_stop(handle);
    vuxo_hal_serial_control_release(handle);
    board_test::attach_wires(-1, -1, -1);
    close(far);
    // Only the first two bytes are compared, as the garbled one may have been collected too. This
    // happens after the receiver has been stopped, so nothing is added any more.
    EXPECT_EQ(std::string(got.begin(), got.begin() + 2), "ok");

    // USART2 has no RTS/CTS pins: flow control does nothing.
    VuxoHalSerialHandle* usart2 = vuxo_hal_serial_control_acquire(VuxoHalSerialIdUsart2);
    vuxo_hal_serial_init(usart2, 115200);
    vuxo_hal_serial_set_hw_flow_control(usart2, VuxoHalSerialHwFlowControlRtsCts);
    // Both enable bits must stay clear. With CTS enabled but no pin behind it, the port could wait
    // for a signal that never comes.
    EXPECT_EQ(CHIP_USART2.control3 & (ChipUsart::Control3RtsEnable | ChipUsart::Control3CtsEnable), 0u);
    EXPECT_DEATH(vuxo_hal_serial_get_pin_state(usart2, VuxoHalSerialPinCts), "vuxo_check failed");
    vuxo_hal_serial_control_release(usart2);
}

// Auto-baud on the bootloader's port: the far end's next character decides, by the mode's shape.
TEST(SerialLink, AutoBaudTakesTheFarEndsRate) {
    int wire[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, wire), 0);
    const int far = wire[1];
    board_test::attach_wires(-1, wire[0], -1);
    VuxoHalSerialHandle* handle = vuxo_hal_serial_control_acquire(VuxoHalSerialIdUsart2);
    ASSERT_NE(handle, nullptr);
    vuxo_hal_serial_init(handle, 115200);
    struct Row {
        VuxoHalSerialAutoBaudRateMode mode;
        uint8_t first;
        uint32_t far_baud;
        bool detected;
    };
    // A UART sends the lowest bit first, which decides what fits. The start bit mode needs a first
    // bit of 1: 0x41 has it, 0x40 does not. The falling edge mode needs 1 and then 0: 0x7D begins
    // that way, while 0x7F begins with 1, 1. The frame modes take only their own character.
    const Row rows[] = {
        {VuxoHalSerialAutoBaudRateMode0x55Frame, 0x55, 921600, true},
        {VuxoHalSerialAutoBaudRateMode0x55Frame, 0x7F, 460800, false},
        {VuxoHalSerialAutoBaudRateMode0x7FFrame, 0x7F, 460800, true},
        {VuxoHalSerialAutoBaudRateModeStartBit, 0x41, 57600, true},
        {VuxoHalSerialAutoBaudRateModeStartBit, 0x40, 230400, false},
        {VuxoHalSerialAutoBaudRateModeFallingEdge, 0x7D, 1000000, true},
        {VuxoHalSerialAutoBaudRateModeFallingEdge, 0x7F, 230400, false},
    };
    for(const Row& row : rows) {
        // Back to a fixed rate in each round, so that a rate found in an earlier row cannot pass
        // for this one's.
        vuxo_hal_serial_set_baud_rate(handle, 115200);
        // The thread below waits for this bit. If it were still set from the row before, the far
        // end would speak before the detection is armed.
        CHIP_USART2.control2 &= ~ChipUsart::Control2AutoBaud;
        // The far end speaks once the detection is armed.
        std::thread far_end([&] {
            // The call that detects the rate blocks, so the far end needs its own thread. If the
            // bit never appears the thread ends without sending, and the detection runs into its
            // 2000 ms time-out.
            if(!eventually([] { return (CHIP_USART2.control2 & ChipUsart::Control2AutoBaud) != 0; })) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            send_data(far, {row.first}, row.far_baud);
        });
        const bool detected = vuxo_hal_serial_set_auto_baud_rate(handle, row.mode, 2000);
        // The thread uses row and far by reference, so it has to end before the loop moves on.
        far_end.join();
        EXPECT_EQ(detected, row.detected) << int(row.first);
        if(!row.detected) continue;
        // Within the wire's tolerance of the far end: its next bytes arrive clean.
        const uint32_t rate = vuxo_hal_serial_get_baud_rate(handle);
        // One percent either way: for 921600 the result may be off by 9216.
        EXPECT_NEAR(rate, row.far_baud, row.far_baud / 100) << int(row.first);
        while(vuxo_hal_serial_rx_available(handle)) vuxo_hal_serial_rx(handle);
        // Sent only after the loop above has taken out whatever the detection left in the
        // receiver, so got starts with these two bytes.
        send_data(far, {'o', 'k'}, row.far_baud);
        std::string got;
        EXPECT_TRUE(eventually([&] {
            while(vuxo_hal_serial_rx_available(handle)) got.push_back(static_cast<char>(vuxo_hal_serial_rx(handle)));
            return got.size() >= 2;
        }));
        EXPECT_EQ(got, "ok") << int(row.first);
    }
    // Silence: the time-out ends the wait with false.
    EXPECT_FALSE(vuxo_hal_serial_set_auto_baud_rate(handle, VuxoHalSerialAutoBaudRateMode0x55Frame, 30));
    // Waits longer than the cycle timer holds are chained, not refused.
    EXPECT_TRUE(vuxo_hal_serial_tx_wait_complete(handle, 30000));
    const uint8_t byte = 0x42;
    // The result is the number of bytes sent, so 1 means that the byte went out despite the very
    // long time-out.
    EXPECT_EQ(vuxo_hal_serial_tx(handle, &byte, 1, 5000000), 1);
    EXPECT_DEATH(vuxo_hal_serial_set_auto_baud_rate(handle, static_cast<VuxoHalSerialAutoBaudRateMode>(4), 10),
                 "vuxo_check failed");
    vuxo_hal_serial_control_release(handle);
    board_test::attach_wires(-1, -1, -1);
    close(far);
}

// The serial control's ownership and log routing, step by step: after each step a log line goes
// to the port the log should be on, and to no other.
TEST(SerialControl, OwnershipAndLogRouting) {
    int wire[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, wire), 0);
    const int far = wire[1];
    board_test::attach_wires(-1, wire[0], -1);
    // Each step does one thing and then checks the whole state: who owns the ports, which port
    // carries the log and at what rate. The steps build on each other, so their order matters.
    enum Op { Logging, Acquire, Release };
    // These are the board's own port numbers, as the capture and rate functions take them, while
    // the steps name the ports by the driver's ids.
    constexpr int kNowhere = -1, kUsart2 = 1, kUsart6 = 5;
    struct Step {
        const char* what;
        Op op;
        VuxoHalSerialId id;
        uint32_t baud;
        bool granted; // Acquire: a handle comes back
        int log_on;   // the board's USART index that carries the log afterwards
        uint32_t log_baud;
    };
    // Owning a port silences the log there but does not forget the setting. In the eighth step the
    // log is sent to USART2 while that is owned, so it leaves USART6 and appears nowhere until the
    // release attaches it at 921600. The rates in the last column are the real ones: 230400 comes
    // out as 230548.
    const Step steps[] = {
        {"log on the debug port", Logging, VuxoHalSerialIdUsart6, 230400, false, kUsart6, 230548},
        {"its owner silences it", Acquire, VuxoHalSerialIdUsart6, 0, true, kNowhere, 0},
        {"a second acquire is refused", Acquire, VuxoHalSerialIdUsart6, 0, false, kNowhere, 0},
        {"release brings it back", Release, VuxoHalSerialIdUsart6, 0, false, kUsart6, 230548},
        {"the log moves to USART2", Logging, VuxoHalSerialIdUsart2, 115200, false, kUsart2, 115191},
        {"USART2's owner silences it", Acquire, VuxoHalSerialIdUsart2, 0, true, kNowhere, 0},
        {"the log moves back meanwhile", Logging, VuxoHalSerialIdUsart6, 230400, false, kUsart6, 230548},
        {"an owned port only detaches", Logging, VuxoHalSerialIdUsart2, 921600, false, kNowhere, 0},
        {"release attaches at the new rate", Release, VuxoHalSerialIdUsart2, 0, false, kUsart2, 919540},
        {"no log port", Logging, VuxoHalSerialIdMax, 230400, false, kNowhere, 0},
    };
    // Holds the handle for each owned port. It also serves as the expected answer when the driver
    // is asked below whether a port is busy.
    VuxoHalSerialHandle* owned[VuxoHalSerialIdMax] = {};
    int n = 0;
    for(const Step& step : steps) {
        SCOPED_TRACE(step.what);
        switch(step.op) {
        case Logging: vuxo_hal_serial_control_set_logging_config(step.id, step.baud); break;
        case Acquire: {
            VuxoHalSerialHandle* handle = vuxo_hal_serial_control_acquire(step.id);
            EXPECT_EQ(handle != nullptr, step.granted);
            // A refused acquire returns null and must not overwrite the handle of the real owner,
            // which the later release needs.
            if(handle) owned[step.id] = handle;
            break;
        }
        case Release:
            vuxo_hal_serial_control_release(owned[step.id]);
            owned[step.id] = nullptr;
            break;
        }
        for(uint32_t id : {VuxoHalSerialIdUsart2, VuxoHalSerialIdUsart6})
            EXPECT_EQ(vuxo_hal_serial_control_is_busy(static_cast<VuxoHalSerialId>(id)), owned[id] != nullptr);
        // The number makes each line unique, so a line from an earlier step that arrives late is
        // not taken for this one.
        const std::string text = "routing step " + std::to_string(++n);
        // Both ports are captured before the line is logged, so a line on the wrong port is
        // noticed as well as a missing one.
        board_test::usart_capture_start(kUsart2);
        board_test::usart_capture_start(kUsart6);
        VUXO_LOG_I("SerialTest", "%s", text.c_str());
        const std::string on2 = board_test::usart_capture_take(kUsart2);
        const std::string on6 = board_test::usart_capture_take(kUsart6);
        EXPECT_EQ(on2.find(text) != std::string::npos, step.log_on == kUsart2) << on2;
        EXPECT_EQ(on6.find(text) != std::string::npos, step.log_on == kUsart6) << on6;
        if(step.log_on == kNowhere) continue;
        EXPECT_EQ(board_test::usart_baud(static_cast<uint32_t>(step.log_on)), step.log_baud);
        // Only USART2 has a wire to the far end in this test; for USART6 the capture has to do.
        if(step.log_on != kUsart2) continue;
        // Over the wire, with the port's rate in the line settings.
        uint32_t baud = 0;
        std::string far_got;
        // The line may come in several messages, so they are joined until the text is found or 50
        // rounds have passed.
        for(int i = 0; i < 50 && far_got.find(text) == std::string::npos; i++) {
            const auto bytes = data_from(far, 1, 20, &baud);
            far_got.append(bytes.begin(), bytes.end());
        }
        EXPECT_NE(far_got.find(text), std::string::npos);
        EXPECT_EQ(baud, step.log_baud);
    }
    // The steps as listed release all they acquire. This covers a table changed to end with a port
    // still held.
    for(VuxoHalSerialHandle* handle : owned) {
        if(handle) vuxo_hal_serial_control_release(handle);
    }
    board_test::attach_wires(-1, -1, -1);
    close(far);
}

// The ports with no pins on this board still set up, run at their rate and power down again.
TEST(SerialControl, UnwiredPortsSetUp) {
    for(VuxoHalSerialId id : {VuxoHalSerialIdUsart3, VuxoHalSerialIdUart4, VuxoHalSerialIdUart5}) {
        VuxoHalSerialHandle* handle = vuxo_hal_serial_control_acquire(id);
        ASSERT_NE(handle, nullptr) << id;
        vuxo_hal_serial_init(handle, 115200);
        // The rate the driver reports must be the one the board sees. The 115200 asked for becomes
        // 115191, the same as for USART2 above.
        EXPECT_EQ(vuxo_hal_serial_get_baud_rate(handle), board_test::usart_baud(id)) << id;
        EXPECT_EQ(board_test::usart_baud(id), 115191u) << id;
        const uint8_t byte = 0x5A;
        EXPECT_EQ(vuxo_hal_serial_tx(handle, &byte, 1, 100), 1) << id;
        // No pins: flow control does nothing, and no pin may be asked for.
        vuxo_hal_serial_set_hw_flow_control(handle, VuxoHalSerialHwFlowControlRtsCts);
        EXPECT_DEATH(vuxo_hal_serial_get_pin_state(handle, VuxoHalSerialPinTx), "vuxo_check failed");
        vuxo_hal_serial_control_release(handle);
        // After the release the port must be free again, so that a later acquire can succeed.
        EXPECT_FALSE(vuxo_hal_serial_control_is_busy(id));
    }
}
