// USART1's wire to the co-processor: credits for RTS/CTS, the far end's RTS as our CTS pin, DMA
// requests, and the reset and boot-select lines, driven through the registers.
#include <board/test.h>
#include <sim_wire/serial_wire.h>
#include <chip/chip.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <vector>

namespace {

struct Message {
    BoardWireHeader h;
    std::vector<uint8_t> data;
};

// Everything that arrives on `fd` within `ms`.
std::vector<Message> take(int fd, int ms) {
    std::vector<Message> out;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    uint8_t buffer[sizeof(BoardWireHeader) + BOARD_WIRE_MAX_DATA];
    while(std::chrono::steady_clock::now() < until) {
        pollfd p{fd, POLLIN, 0};
        if(poll(&p, 1, 1) <= 0) continue;
        const ssize_t n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if(n < static_cast<ssize_t>(sizeof(BoardWireHeader))) continue;
        Message m;
        memcpy(&m.h, buffer, sizeof m.h);
        m.data.assign(buffer + sizeof m.h, buffer + n);
        out.push_back(std::move(m));
    }
    return out;
}

// What arrives on `fd` until `done` holds for it or 10 s have passed (a loaded host is slow).
template <typename Done> std::vector<Message> take_until(int fd, Done done) {
    std::vector<Message> out;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while(!done(out) && std::chrono::steady_clock::now() < until) {
        for(auto& m : take(fd, 5)) out.push_back(std::move(m));
    }
    return out;
}

// Whether `cond` comes to hold within 10 s.
template <typename Cond> bool eventually(Cond cond) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while(!cond()) {
        if(std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// The data bytes that arrive until `bytes` have come or 10 s have passed (a loaded host is slow).
std::vector<uint8_t> take_data(int fd, size_t bytes) {
    std::vector<uint8_t> got;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while(got.size() < bytes && std::chrono::steady_clock::now() < until) {
        for(const auto& m : take(fd, 10)) {
            if(m.h.type == BoardWireData) got.insert(got.end(), m.data.begin(), m.data.end());
        }
    }
    return got;
}

size_t data_bytes(const std::vector<Message>& messages) {
    size_t n = 0;
    for(const auto& m : messages) n += m.h.type == BoardWireData ? m.data.size() : 0;
    return n;
}

void send_header(int fd, uint8_t type, uint8_t data_bits, uint32_t value) {
    BoardWireHeader h{};
    h.type = type;
    h.data_bits = data_bits;
    h.value = value;
    send(fd, &h, sizeof h, 0);
}

void send_data(int fd, const std::vector<uint8_t>& bytes) {
    std::vector<uint8_t> m(sizeof(BoardWireHeader) + bytes.size());
    BoardWireHeader h{};
    h.type = BoardWireData;
    h.data_bits = 8;
    h.stop_bits = 2;
    h.baud = board_test::usart_baud(0); // the port's own rate
    memcpy(m.data(), &h, sizeof h);
    memcpy(m.data() + sizeof h, bytes.data(), bytes.size());
    send(fd, m.data(), m.size(), 0);
}

void set_mode(ChipGpio& port, uint32_t pin, uint32_t mode, uint32_t af = 0) {
    port.mode.modify(3u << (2 * pin), mode << (2 * pin));
    if(mode == ChipGpio::ModeAlternate) port.alternate[pin / 8].modify(0xFu << (4 * (pin % 8)), af << (4 * (pin % 8)));
}

class UsartWire : public testing::Test {
protected:
    void SetUp() override {
        int u[2], l[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, u), 0);
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, l), 0);
        far_ = u[1];
        lines_ = l[1];
        // Sent before the board looks: dropped, as bytes sent to a device that is off.
        send_data(far_, {1, 2, 3});
        board_test::attach_wires(u[0], -1, l[0]);
        // The system clock at 160 MHz from HSI16 would do, but the reset clock is enough here:
        // 4 MHz with divider 1 gives 4 Mbaud.
        CHIP_RCC.enable[ChipRccGroupApb2] |= 1u << 14; // USART1
        CHIP_RCC.enable[ChipRccGroupAhb2a] |= 3u;      // GPIOA, GPIOB
        CHIP_RCC.enable[ChipRccGroupAhb1] |= 1u;       // GPDMA1
        CHIP_RCC.enable[ChipRccGroupAhb2a] |= 1u << 2; // GPIOC
        ChipGpio& b = CHIP_GPIO(1);
        set_mode(b, 6, ChipGpio::ModeAlternate, 7);
        set_mode(b, 7, ChipGpio::ModeAlternate, 7);
        set_mode(b, 4, ChipGpio::ModeAlternate, 7);
        CHIP_USART1.baud = 1;
    }
    void TearDown() override {
        CHIP_USART1.control1 = 0;
        CHIP_USART1.control3 = 0;
        board_test::attach_wires(-1, -1, -1);
        close(far_);
        close(lines_);
    }
    int far_ = -1, lines_ = -1;
};

} // namespace

TEST_F(UsartWire, PowerOnDrainsAndRestartsTheLink) {
    const auto first = take(far_, 20);
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(first[0].h.type, BoardWireCredit);
    EXPECT_EQ(first[0].h.data_bits, BOARD_WIRE_CREDIT_RESET);
    EXPECT_EQ(first[0].h.value, 0u);
    EXPECT_EQ(data_bytes(first), 0u);
    // Both lines released: high through the board's pull-ups.
    const auto lines = take(lines_, 20);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].h.type, BoardWireLines);
    EXPECT_EQ(lines[0].h.value, BOARD_WIRE_LINE_917_RST | BOARD_WIRE_LINE_917_SWO);

    // A reset pulse on PA4 with PC7 driven high, then both released.
    ChipGpio& a = CHIP_GPIO(0);
    ChipGpio& c = CHIP_GPIO(2);
    a.set_reset = 1u << 4;
    c.set_reset = 1u << 7;
    set_mode(a, 4, ChipGpio::ModeOutput);
    set_mode(c, 7, ChipGpio::ModeOutput);
    a.set_reset = 1u << (4 + 16);
    a.set_reset = 1u << 4;
    set_mode(a, 4, ChipGpio::ModeAnalog);
    set_mode(c, 7, ChipGpio::ModeAnalog);
    const auto pulse = take(lines_, 20);
    ASSERT_EQ(pulse.size(), 2u); // only changes are sent
    EXPECT_EQ(pulse[0].h.value, BOARD_WIRE_LINE_917_SWO);
    EXPECT_EQ(pulse[1].h.value, BOARD_WIRE_LINE_917_RST | BOARD_WIRE_LINE_917_SWO);
}

TEST_F(UsartWire, CtsHoldsDataToTheCreditAndRtsGrantsRoom) {
    take(far_, 10);
    CHIP_USART1.control3 = ChipUsart::Control3CtsEnable | ChipUsart::Control3RtsEnable;
    CHIP_USART1.control1 = ChipUsart::Control1Enable | ChipUsart::Control1TransmitterEnable |
        ChipUsart::Control1ReceiverEnable | ChipUsart::Control1FifoEnable;
    // Receiving with RTS: the FIFO's depth is granted.
    auto grant = take(far_, 10);
    ASSERT_EQ(grant.size(), 1u);
    EXPECT_EQ(grant[0].h.type, BoardWireCredit);
    EXPECT_EQ(grant[0].h.value, ChipUsart::FifoDepth);

    // No credit from the far end: nothing leaves, the FIFO fills.
    for(uint8_t i = 0; i < 12; i++) CHIP_USART1.transmit = i;
    EXPECT_EQ(data_bytes(take(far_, 20)), 0u);
    EXPECT_FALSE(CHIP_USART1.status & ChipUsart::StatusTransmitEmpty);
    send_header(far_, BoardWireCredit, 0, 5);
    auto sent = take_until(far_, [](const auto& m) { return data_bytes(m) >= 5; });
    for(auto& m : take(far_, 20)) sent.push_back(std::move(m)); // and nothing past the credit
    ASSERT_EQ(data_bytes(sent), 5u);
    EXPECT_EQ(board_test::usart_data_sent(0), 5u);
    send_header(far_, BoardWireCredit, 0, 100);
    sent = take_until(far_, [](const auto& m) { return data_bytes(m) >= 3; });
    for(auto& m : take(far_, 20)) sent.push_back(std::move(m));
    EXPECT_EQ(data_bytes(sent), 3u); // the FIFO held 8 of the 12

    // Bytes read make room: more credit, as a running total.
    send_data(far_, {10, 11, 12});
    for(uint8_t want : {10, 11, 12}) {
        ASSERT_TRUE(eventually([] { return CHIP_USART1.status & ChipUsart::StatusReceiveNotEmpty; }));
        EXPECT_EQ(CHIP_USART1.receive.read(), want);
    }
    EXPECT_EQ(board_test::usart_credit_granted(0), ChipUsart::FifoDepth + 3);
    const auto more = take_until(far_, [](const auto& m) {
        return !m.empty() && m.back().h.type == BoardWireCredit && m.back().h.value == ChipUsart::FifoDepth + 3;
    });
    ASSERT_FALSE(more.empty());
    EXPECT_EQ(more.back().h.value, ChipUsart::FifoDepth + 3);

    // The far end's RTS is our CTS pin.
    send_header(far_, BoardWireLines, 0, 0);
    EXPECT_TRUE(eventually([] { return !(CHIP_GPIO(1).input & (1u << 4)); }));
    send_header(far_, BoardWireLines, 0, BOARD_WIRE_LINE_RTS);
    EXPECT_TRUE(eventually([] { return CHIP_GPIO(1).input & (1u << 4); }));

    // A reset from the far end restarts both totals: the next grant is the FIFO's depth again.
    send_header(far_, BoardWireCredit, BOARD_WIRE_CREDIT_RESET, 0);
    const auto after = take_until(far_, [](const auto& m) { return !m.empty(); });
    ASSERT_FALSE(after.empty());
    EXPECT_EQ(after.front().h.type, BoardWireCredit);
    EXPECT_EQ(after.front().h.value, ChipUsart::FifoDepth);
    EXPECT_EQ(board_test::usart_data_sent(0), 0u);
}

TEST_F(UsartWire, DmaMovesWholeBlocksAndCreditCoversTheArmedReception) {
    take(far_, 10);
    CHIP_USART1.control3 = ChipUsart::Control3CtsEnable | ChipUsart::Control3RtsEnable;
    CHIP_USART1.control1 = ChipUsart::Control1Enable | ChipUsart::Control1TransmitterEnable |
        ChipUsart::Control1ReceiverEnable | ChipUsart::Control1FifoEnable;
    take(far_, 10);
    static uint8_t out[600], in[300];
    for(size_t i = 0; i < sizeof out; i++) out[i] = static_cast<uint8_t>(i * 3);
    auto program = [](ChipDmaChannel& ch, uint32_t request, bool transmit, void* memory, uint32_t size) {
        ch.control = ChipDmaChannel::ControlReset;
        ch.transfer1 =
            transmit ? ChipDmaChannel::Transfer1SourceIncrement : ChipDmaChannel::Transfer1DestinationIncrement;
        ch.transfer2 = request;
        ch.block1 = size;
        const uint32_t mem = chip_bus_address(memory);
        const uint32_t reg = chip_bus_address(transmit ? &CHIP_USART1.transmit : &CHIP_USART1.receive);
        ch.source = transmit ? mem : reg;
        ch.destination = transmit ? reg : mem;
        ch.control = ChipDmaChannel::ControlEnable;
    };
    ChipDmaChannel& rx = CHIP_GPDMA1.channel[10];
    ChipDmaChannel& tx = CHIP_GPDMA1.channel[11];
    program(rx, 24, false, in, sizeof in);
    CHIP_USART1.control3 |= ChipUsart::Control3DmaReceive;
    // The armed reception's bytes are granted beside the FIFO's.
    EXPECT_EQ(board_test::usart_credit_granted(0), ChipUsart::FifoDepth + sizeof in);
    std::vector<uint8_t> incoming(sizeof in);
    for(size_t i = 0; i < incoming.size(); i++) incoming[i] = static_cast<uint8_t>(255 - i);
    send_data(far_, incoming);

    send_header(far_, BoardWireCredit, 0, 10000);
    program(tx, 25, true, out, sizeof out);
    CHIP_USART1.control3 |= ChipUsart::Control3DmaTransmit;
    const std::vector<uint8_t> got = take_data(far_, sizeof out);
    ASSERT_EQ(got.size(), sizeof out);
    EXPECT_EQ(memcmp(got.data(), out, sizeof out), 0);
    EXPECT_TRUE(tx.status & ChipDmaChannel::StatusComplete);
    EXPECT_TRUE(rx.status & ChipDmaChannel::StatusComplete);
    EXPECT_EQ(memcmp(in, incoming.data(), sizeof in), 0);
    EXPECT_FALSE(CHIP_USART1.status & ChipUsart::StatusOverrun);
}

// The requests are on before the channels: arming a channel alone must move the port on, with no
// register access of the port's own to do it.
TEST_F(UsartWire, AChannelArmedAfterTheRequestsServesThem) {
    take(far_, 10);
    CHIP_USART1.control3 = ChipUsart::Control3CtsEnable | ChipUsart::Control3RtsEnable | ChipUsart::Control3DmaReceive |
        ChipUsart::Control3DmaTransmit;
    CHIP_USART1.control1 = ChipUsart::Control1Enable | ChipUsart::Control1TransmitterEnable |
        ChipUsart::Control1ReceiverEnable | ChipUsart::Control1FifoEnable;
    send_header(far_, BoardWireCredit, 0, 10000);
    static uint8_t out[100], in[200];
    for(size_t i = 0; i < sizeof out; i++) out[i] = static_cast<uint8_t>(i + 7);
    ChipDmaChannel& rx = CHIP_GPDMA1.channel[10];
    ChipDmaChannel& tx = CHIP_GPDMA1.channel[11];
    rx.control = ChipDmaChannel::ControlReset;
    rx.transfer1 = ChipDmaChannel::Transfer1DestinationIncrement;
    rx.transfer2 = 24;
    rx.block1 = sizeof in;
    rx.source = chip_bus_address(&CHIP_USART1.receive);
    rx.destination = chip_bus_address(in);
    rx.control = ChipDmaChannel::ControlEnable;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while(board_test::usart_credit_granted(0) != ChipUsart::FifoDepth + sizeof in &&
          std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(board_test::usart_credit_granted(0), ChipUsart::FifoDepth + sizeof in);

    tx.control = ChipDmaChannel::ControlReset;
    tx.transfer1 = ChipDmaChannel::Transfer1SourceIncrement;
    tx.transfer2 = 25;
    tx.block1 = sizeof out;
    tx.source = chip_bus_address(out);
    tx.destination = chip_bus_address(&CHIP_USART1.transmit);
    tx.control = ChipDmaChannel::ControlEnable;
    const std::vector<uint8_t> got = take_data(far_, sizeof out);
    ASSERT_EQ(got.size(), sizeof out);
    EXPECT_EQ(memcmp(got.data(), out, sizeof out), 0);
    EXPECT_TRUE(tx.status & ChipDmaChannel::StatusComplete);
    rx.control = ChipDmaChannel::ControlReset;
}

TEST_F(UsartWire, WithoutFlowControlBytesGoRegardlessAndOverrun) {
    take(far_, 10);
    CHIP_USART1.control1 = ChipUsart::Control1Enable | ChipUsart::Control1TransmitterEnable |
        ChipUsart::Control1ReceiverEnable | ChipUsart::Control1FifoEnable;
    for(uint8_t i = 0; i < 4; i++) CHIP_USART1.transmit = i;
    const auto sent = take_until(far_, [](const auto& m) { return data_bytes(m) >= 4; });
    EXPECT_EQ(data_bytes(sent), 4u);
    for(const auto& m : sent) EXPECT_NE(m.h.type, BoardWireCredit); // no RTS: no credit
    send_data(far_, std::vector<uint8_t>(20, 7));
    EXPECT_TRUE(eventually([] { return CHIP_USART1.status & ChipUsart::StatusOverrun; }));
    CHIP_USART1.clear = ChipUsart::ClearOverrun;
}
