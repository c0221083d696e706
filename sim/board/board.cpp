// The board itself: power-on, memory regions, the service threads (SysTick timing, interrupt
// dispatchers, the channel to the launcher), reset, halt and exit.
#include "board.h"
#include "control.h"

#include <sim_wire/json.h>
#include <sim_wire/serial_wire.h>
#include <kernel/kernel.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace board {

namespace {

constexpr uint32_t kHeapOffset = 0x43840;      // first address after the program's static data
constexpr uint32_t kDeviceSram = 0x270000;     // 2.5 MB
constexpr size_t kDeviceHeapSize = 0x22B7C0;   // 2,275,264 bytes, ends 4 KiB below the top
constexpr uint64_t kFlushIntervalNs = 2000000; // wire flushes while SysTick does not run

Board* instance = nullptr;
std::once_flag power_once;

int env_fd(const char* name) {
    const char* text = getenv(name);
    if(!text || !*text) return -1;
    int fd = atoi(text);
    return fcntl(fd, F_GETFD) == 0 || errno != EBADF ? fd : -1;
}

size_t heap_size_option() {
    const char* text = getenv("TAZU_HEAP_SIZE");
    if(!text || !*text) return kDeviceHeapSize;
    char* end = nullptr;
    unsigned long long value = strtoull(text, &end, 0);
    if(*end == 'K' || *end == 'k') value <<= 10;
    if(*end == 'M' || *end == 'm') value <<= 20;
    if(value < 65536 || value > (512ULL << 20)) {
        fprintf(stderr, "board: TAZU_HEAP_SIZE=%s is out of range, using the device's size\n", text);
        return kDeviceHeapSize;
    }
    return static_cast<size_t>(value);
}

struct Sram {
    uintptr_t base = 0;
    uint32_t size = 0;
    uint32_t heap = 0;
};

Sram& sram() {
    static Sram s;
    static std::once_flag once;
    std::call_once(once, [] {
        s.heap = static_cast<uint32_t>(heap_size_option());
        s.size = std::max<uint32_t>(kDeviceSram, kHeapOffset + s.heap + 0x1000);
        void* map = mmap(nullptr, s.size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if(map == MAP_FAILED) {
            perror("board: SRAM");
            abort();
        }
        s.base = reinterpret_cast<uintptr_t>(map);
    });
    return s;
}

// System memory and flash hold two-word vector tables whose reset entries stand for the chip's
// bootloader and for booting the installed image again.
void rom_bootloader_entry() {
    flush_wires();
    send_event(sim_json::Object().set("event", "bootloader").dump());
    _exit(BOARD_EXIT_BOOTLOADER);
}
void flash_entry() {
    system_reset();
}
alignas(128) ChipVector rom_vectors[2];
alignas(128) ChipVector flash_vectors[2];

bool gate(void* context) {
    auto* bit = static_cast<const std::pair<uint32_t, uint32_t>*>(context);
    return the().rcc.clock_on(bit->first, bit->second);
}

struct Gated {
    const void* block;
    const char* name;
    std::pair<uint32_t, uint32_t> bit; // group, mask
};

// The blocks whose bus clocks the firmware switches; every other block always runs.
const Gated* gated_blocks(size_t* count) {
    static const Gated table[] = {
        {&CHIP_GPDMA1, "GPDMA1", {ChipRccGroupAhb1, 1u << 0}},
        {&CHIP_RNG, "RNG", {ChipRccGroupAhb2a, 1u << 18}},
        {&CHIP_OTG, "OTG_HS", {ChipRccGroupAhb2a, 1u << 14}},
        {&CHIP_I2C1, "I2C1", {ChipRccGroupApb1a, 1u << 21}},
        {&CHIP_USART2, "USART2", {ChipRccGroupApb1a, 1u << 17}},
        {&CHIP_USART3, "USART3", {ChipRccGroupApb1a, 1u << 18}},
        {&CHIP_UART4, "UART4", {ChipRccGroupApb1a, 1u << 19}},
        {&CHIP_UART5, "UART5", {ChipRccGroupApb1a, 1u << 20}},
        {&CHIP_USART6, "USART6", {ChipRccGroupApb1a, 1u << 25}},
        {&CHIP_SPI1, "SPI1", {ChipRccGroupApb2, 1u << 12}},
        {&CHIP_USART1, "USART1", {ChipRccGroupApb2, 1u << 14}},
        {&CHIP_SYSCFG, "SYSCFG", {ChipRccGroupApb3, 1u << 1}},
        {&CHIP_RTC, "RTC", {ChipRccGroupApb3, ChipRcc::Apb3RtcApb}},
        {&CHIP_TAMP, "TAMP", {ChipRccGroupApb3, ChipRcc::Apb3RtcApb}},
        {&CHIP_SDMMC1, "SDMMC1", {ChipRccGroupAhb2a, 1u << 27}},
        {&CHIP_SAI1, "SAI1", {ChipRccGroupApb2, 1u << 21}},
        {&CHIP_OCTOSPI1, "OCTOSPI1", {ChipRccGroupAhb2b, 1u << 4}},
        {&CHIP_OCTOSPIM, "OCTOSPIM", {ChipRccGroupAhb2a, 1u << 21}},
        {&CHIP_TIM5, "TIM5", {ChipRccGroupApb1a, 1u << 3}},
        {&CHIP_TIM8, "TIM8", {ChipRccGroupApb2, 1u << 13}},
        {&CHIP_SPI2, "SPI2", {ChipRccGroupApb1a, 1u << 14}},
    };
    *count = sizeof table / sizeof table[0];
    return table;
}

// The maskable dispatcher also keeps SysTick's time: it sleeps until the next period or a pend,
// whichever comes first, and flushes what left the transmitters at most every millisecond. While
// SysTick is off it wakes every few milliseconds to flush; while the kernel has stopped the tick it
// sleeps until the period that ends the stop (the wires were flushed when it began).
uint64_t keep_time(Board& b) {
    const uint64_t now = now_ns();
    b.systick.catch_up(now);
    if(now - b.flushed_ns >= kFlushIntervalNs / 2) {
        flush_wires();
        b.flushed_ns = now;
    }
    b.front.keep_time(now);
    return maskable_deadline_ns();
}

void dispatcher_main(bool never_masked) {
    prepare_thread();
    Board& b = the();
    std::unique_lock<std::recursive_mutex> l(lock());
    for(;;) {
        const uint64_t due = never_masked ? 0 : keep_time(b);
        const uint32_t exception = b.nvic.take(never_masked);
        if(exception == 0) {
            if(never_masked) {
                b.nvic.wait_for_work(l);
            } else if(!b.nvic.watch(l, now_ns())) {
                b.nvic.wait_for_work_until(l, due);
            }
            continue;
        }
        const ChipVector entry = vector_entry(b.scb.vector_table(), exception);
        if(entry == 0) {
            if(b.unhandled++ == 0) fprintf(stderr, "board: exception %u has no handler\n", exception);
            b.nvic.done(exception);
            continue;
        }
        l.unlock();
        // Interrupt context: the kernel lock is held, as the kernel's mask would be.
        krn_isr_enter(exception);
        l.lock();
        const bool run = b.nvic.still_wanted(exception);
        l.unlock();
        if(run) reinterpret_cast<void (*)(void)>(entry)();
        krn_isr_exit();
        l.lock();
        if(!run) continue;
        b.nvic.done(exception);
        b.front.after_interrupt(exception);
    }
}

} // namespace

uint64_t maskable_deadline_ns() {
    Board& b = the();
    uint64_t next = b.systick.next_deadline_ns();
    if(next == 0 && !b.systick.suppressed()) next = b.flushed_ns + kFlushIntervalNs;
    if(const uint64_t front = b.front.next_deadline_ns(); front != 0 && (next == 0 || front < next)) next = front;
    if(const uint64_t watch = b.nvic.watch_begin_ns(); watch != 0 && (next == 0 || watch < next)) next = watch;
    return next;
}

namespace {

int io_wake[2] = {-1, -1}; // a byte here makes the I/O thread poll the wires again

void io_main() {
    prepare_thread();
    Board& b = the();
    std::vector<pollfd> fds;
    std::vector<int> owners; // -1 control, -2 rescan, -3 the co-processor's lines, else USART index
    auto collect = [&] {
        Guard guard(lock());
        fds.clear();
        owners.clear();
        auto add = [&](int fd, int owner) {
            if(fd < 0) return;
            fds.push_back({fd, POLLIN, 0});
            owners.push_back(owner);
        };
        add(io_wake[0], -2);
        add(b.control_fd, -1);
        add(b.lines_fd, -3);
        for(int i = 0; i < 6; i++) add(b.usart[i]->wire_fd(), i);
    };
    collect();
    std::vector<uint8_t> buffer(65536);
    for(;;) {
        if(poll(fds.data(), fds.size(), -1) < 0) {
            if(errno == EINTR) continue;
            return;
        }
        bool rescan = false;
        for(size_t i = 0; i < fds.size(); i++) {
            if(!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            ssize_t n = recv(fds[i].fd, buffer.data(), buffer.size(), 0);
            if(owners[i] == -2) {
                if(n < 0) n = read(fds[i].fd, buffer.data(), buffer.size());
                rescan = true;
                continue;
            }
            if(n <= 0) {
                if(owners[i] == -1) board_exit(BOARD_EXIT_STOP); // the launcher went away
                fds[i].fd = -1;
                continue;
            }
            if(owners[i] == -1) {
                std::string reply =
                    handle_command(std::string(reinterpret_cast<char*>(buffer.data()), static_cast<size_t>(n)));
                {
                    std::lock_guard<std::mutex> g(b.control_send);
                    send(b.control_fd, reply.data(), reply.size(), MSG_NOSIGNAL);
                }
                if(b.reset_after_reply) system_reset();
            } else if(owners[i] >= 0 && static_cast<size_t>(n) >= sizeof(BoardWireHeader)) {
                BoardWireHeader h;
                memcpy(&h, buffer.data(), sizeof h);
                Guard guard(lock());
                Usart& port = *b.usart[owners[i]];
                if(h.type == BoardWireData) {
                    port.receive(buffer.data() + sizeof h, static_cast<size_t>(n) - sizeof h, h.baud, h.data_bits);
                } else if(h.type == BoardWireCredit) {
                    port.credit(h.value, h.data_bits == BOARD_WIRE_CREDIT_RESET);
                } else if(h.type == BoardWireLines) {
                    port.lines(h.value);
                }
            }
        }
        if(rescan) collect();
    }
}

// Named, so that per-thread figures (ps, /proc/<pid>/task) say which model thread is which.
void start_thread(void (*fn)(), const char* name) {
    std::thread thread(fn);
    pthread_setname_np(thread.native_handle(), name);
    thread.detach();
}

void power_on_once() {
    Guard guard(lock());
    auto* b = new Board();
    instance = b;
    const int debug_wire = env_fd("TAZU_WIRE_USART6");
    for(uint32_t i = 0; i < 6; i++) b->usart[i] = std::make_unique<Usart>(i, i == 5 ? debug_wire : -1, i == 5);
    b->control_fd = env_fd("TAZU_BOARD_CONTROL");
    if(const char* dir = getenv("TAZU_STATE_DIR")) b->state_dir = dir;
    const char* early = getenv("TAZU_EARLY_LOG");
    b->early_log = early && *early == '1';
    // What persists: the backup domain and the flash, from the state directory (or in memory).
    b->backup.power_on(b->state_dir);
    b->rtc.load(b->state_dir);
    b->flash.power_on(b->state_dir);
    if(!b->state_dir.empty()) b->sdmmc1.card().load_state_dir(b->state_dir);

    chip::attach(&CHIP_SCB, "SCB", &b->scb);
    chip::attach(&CHIP_SYSTICK, "SysTick", &b->systick);
    chip::attach(&CHIP_NVIC, "NVIC", &b->nvic);
    chip::attach(&CHIP_DEBUG, "DCB", &b->debug);
    chip::attach(&CHIP_DWT, "DWT", &b->dwt);
    chip::attach(&CHIP_MPU, "MPU", &b->mpu);
    chip::attach(&CHIP_RCC, "RCC", &b->rcc);
    chip::attach(&CHIP_PWR, "PWR", &b->pwr);
    chip::attach(&CHIP_FLASH, "FLASH", &b->flash);
    chip::attach(&CHIP_ICACHE, "ICACHE", &b->icache);
    chip::attach(&CHIP_DBGMCU, "DBGMCU", &b->dbgmcu);
    chip::attach(&CHIP_EXTI, "EXTI", &b->exti);
    chip::attach(&CHIP_GPIO(0), "GPIO", &b->gpio);
    chip::attach(&CHIP_SYSCFG, "SYSCFG", &b->syscfg);
    chip::attach(&CHIP_UCPD1, "UCPD1", &b->ucpd1);
    size_t count;
    const Gated* gated = gated_blocks(&count);
    for(size_t i = 0; i < count; i++) {
        chip::Model* model = nullptr;
        const void* block = gated[i].block;
        if(block == &CHIP_GPDMA1)
            model = &b->dma;
        else if(block == &CHIP_RNG)
            model = &b->rng;
        else if(block == &CHIP_OTG)
            model = &b->otg;
        else if(block == &CHIP_I2C1)
            model = &b->i2c1;
        else if(block == &CHIP_SPI1)
            model = &b->spi1;
        else if(block == &CHIP_SYSCFG)
            model = &b->syscfg;
        else if(block == &CHIP_RTC)
            model = &b->rtc;
        else if(block == &CHIP_TAMP)
            model = &b->tamp;
        else if(block == &CHIP_SDMMC1)
            model = &b->sdmmc1;
        else if(block == &CHIP_SAI1)
            model = &b->sai1;
        else if(block == &CHIP_OCTOSPI1)
            model = &b->front.octospi;
        else if(block == &CHIP_OCTOSPIM)
            model = &b->front.octospim;
        else if(block == &CHIP_TIM5)
            model = &b->front.tim5;
        else if(block == &CHIP_TIM8)
            model = &b->front.tim8;
        else if(block == &CHIP_SPI2)
            model = &b->front.spi2;
        else if(block == &CHIP_USART1)
            model = b->usart[0].get();
        else if(block == &CHIP_USART2)
            model = b->usart[1].get();
        else if(block == &CHIP_USART3)
            model = b->usart[2].get();
        else if(block == &CHIP_UART4)
            model = b->usart[3].get();
        else if(block == &CHIP_UART5)
            model = b->usart[4].get();
        else if(block == &CHIP_USART6)
            model = b->usart[5].get();
        chip::attach(block, gated[i].name, model, gate, const_cast<std::pair<uint32_t, uint32_t>*>(&gated[i].bit));
    }

    // Netlist: pull-ups of the I2C bus (PB8, PB9) and of the front display's supply line (PB12).
    b->gpio.set_board_pull_up(1, 8, true);
    b->gpio.set_board_pull_up(1, 9, true);
    b->gpio.set_board_pull_up(1, 12, true);
    // The co-processor's reset (PA4) and boot select (PC7) read high when released.
    b->gpio.set_board_pull_up(0, 4, true);
    b->gpio.set_board_pull_up(2, 7, true);
    // Outside chips. The charger's INT (PC6) is open drain with a pull-up on the board.
    b->gpio.set_board_pull_up(2, 6, true);
    b->i2c1.attach(Bh1730::kAddress, &b->light_sensor);
    b->i2c1.attach(Bq25798::kAddress, &b->charger);
    b->spi1.attach(&b->back_display);
    b->amplifier.set_state_dir(b->state_dir);
    b->amplifier.attach();
    b->ucpd1.attach(&b->pd_source);
    b->front.attach();
    b->battery.power_on(b->state_dir);
    // The cable as the launcher left it: "<profile>" or "<profile>:<CC line>", unset unplugged.
    if(const char* usb = getenv("TAZU_USB_POWER"); usb && *usb) {
        const std::string text = usb;
        const size_t colon = text.find(':');
        if(const PdSource::Profile* p = PdSource::find(text.substr(0, colon)))
            b->pd_source.plug(p, colon != std::string::npos && text.substr(colon + 1) == "2" ? 2 : 1);
    }

    // The co-processor's wires outlive this process: what was sent while it was off is lost.
    b->usart[0]->attach_wire(env_fd("TAZU_WIRE_USART1"));
    b->usart[1]->attach_wire(env_fd("TAZU_WIRE_USART2"));
    b->lines_fd = env_fd("TAZU_WIRE_917_LINES");
    if(b->lines_fd >= 0) {
        uint8_t scrap[64];
        while(recv(b->lines_fd, scrap, sizeof scrap, MSG_DONTWAIT) > 0) {}
    }
    b->gpio.announce_917_lines(true);
    b->otg.attach_wire(env_fd("TAZU_WIRE_USB"));
    if(pipe(io_wake) == 0) fcntl(io_wake[0], F_SETFL, O_NONBLOCK);

    rom_vectors[1] = reinterpret_cast<ChipVector>(&rom_bootloader_entry);
    flash_vectors[1] = reinterpret_cast<ChipVector>(&flash_entry);

    install_fault_handlers();
    start_thread([] { dispatcher_main(false); }, "board-irq");
    start_thread([] { dispatcher_main(true); }, "board-nmi");
    start_thread(io_main, "board-io");
    start_thread(usart_service_main, "board-usart");
    start_thread(sdmmc_main, "board-sdmmc");
}

} // namespace

ChipVector vector_entry(uint32_t table, uint32_t exception) {
    if(!table) return 0;
    const auto* entries = static_cast<const ChipVector*>(chip_bus_pointer(table, CHIP_VECTORS * sizeof(ChipVector)));
    if(!entries) {
        fprintf(stderr, "board: the vector table base 0x%08x is not memory\n", table);
        return 0;
    }
    return entries[exception];
}

Board& the() {
    if(!instance) board_power_on();
    return *instance;
}

void io_rescan() {
    if(io_wake[1] >= 0 && write(io_wake[1], "r", 1) < 0) {}
}

bool powered() {
    return instance != nullptr;
}

void send_event(const std::string& json) {
    if(!instance || instance->control_fd < 0) return;
    std::lock_guard<std::mutex> g(instance->control_send);
    send(instance->control_fd, json.data(), json.size(), MSG_NOSIGNAL);
}

void flush_wires() {
    if(!instance) return;
    Guard guard(lock());
    for(auto& u : instance->usart) u->flush_wire();
}

void system_reset() {
    flush_wires();
    _exit(BOARD_EXIT_RESET);
}

void reset_peripherals(uint32_t group, uint32_t bits) {
    Board& b = the();
    if(group == ChipRccGroupAhb2a) {
        for(uint32_t port = 0; port < ChipGpio::Ports; port++) {
            if(bits & (1u << port)) b.gpio.reset_port(port);
        }
    }
    size_t count;
    const Gated* gated = gated_blocks(&count);
    for(size_t i = 0; i < count; i++) {
        if(gated[i].bit.first != group || !(gated[i].bit.second & bits)) continue;
        const void* block = gated[i].block;
        if(block == &CHIP_I2C1) {
            b.i2c1.clear();
            b.i2c1.reset_model();
        } else if(block == &CHIP_SPI1) {
            b.spi1.clear();
            b.spi1.reset_model();
        } else if(block == &CHIP_RNG) {
            b.rng.clear();
        } else if(block == &CHIP_SYSCFG) {
            b.syscfg.clear();
        } else if(block == &CHIP_SDMMC1) {
            b.sdmmc1.reset_model();
        } else if(block == &CHIP_SAI1) {
            b.sai1.reset_model();
        } else if(block == &CHIP_OCTOSPI1 || block == &CHIP_OCTOSPIM || block == &CHIP_TIM5 || block == &CHIP_TIM8 ||
                  block == &CHIP_SPI2) {
            b.front.reset_block(block);
        } else if(block == &CHIP_GPDMA1) {
            b.dma.~Dma();
            new(&b.dma) Dma();
        } else {
            const void* ports[6] = {&CHIP_USART1, &CHIP_USART2, &CHIP_USART3, &CHIP_UART4, &CHIP_UART5, &CHIP_USART6};
            for(auto& u : b.usart) {
                if(block == ports[u->index()]) u->reset_model();
            }
        }
    }
}

// ---- Control commands ----

namespace {

std::string board_status(Board& b, const sim_json::Object&, sim_json::Object& reply) {
    reply.set("dispatched", static_cast<double>(b.nvic.dispatched())).set("unhandled", b.unhandled);
    reply.set("wfi_sleeps", static_cast<double>(b.wfi_sleeps)).set("pid", static_cast<int>(getpid()));
    // What the displays show changes only with these (an idle figure says whether anything played).
    reply.set("front_transfers", static_cast<double>(b.front.transfers()))
        .set("back_frames", static_cast<double>(b.back_display.frames()));
    std::string counts;
    for(uint32_t e = 0; e < Nvic::kExceptions; e++) {
        if(b.nvic.dispatched(e) == 0) continue;
        if(!counts.empty()) counts += ' ';
        counts += std::to_string(e) + ':' + std::to_string(b.nvic.dispatched(e));
    }
    reply.set("by_exception", counts);
    return "";
}

constexpr ControlCommand kCommands[] = {{"board_status", {}, board_status}};

} // namespace

std::span<const ControlCommand> board_control_commands() {
    return kCommands;
}

} // namespace board

using namespace board;

void board_power_on(void) {
    std::call_once(power_once, power_on_once);
}

namespace {

// The kernel's tickless idle stops SysTick's interrupt; the kernel calls these with its lock held.
bool tick_suppress(void*, KrnTick periods) {
    Guard guard(lock());
    if(!the().systick.suppress(periods == KRN_WAIT_FOREVER ? UINT64_MAX : periods)) return false;
    flush_wires();                // nothing flushes the wires while the tick sleeps
    the().nvic.wake_timekeeper(); // its deadline moves to the period that ends the stop
    return true;
}

KrnTick tick_resume(void*) {
    Guard guard(lock());
    return static_cast<KrnTick>(the().systick.resume());
}

constexpr KrnTickSource kTickSource = {tick_suppress, tick_resume, nullptr};

} // namespace

namespace board {
void use_tickless_idle(bool on) {
    krn_set_tick_source(on ? &kTickSource : nullptr);
}
} // namespace board

int board_boot(const uintptr_t* vectors) {
    board_power_on();
    prepare_thread();
    use_tickless_idle(true);
    {
        Guard guard(lock());
        the().scb.set_vector_table(chip_bus_address(vectors));
    }
    reinterpret_cast<void (*)(void)>(vectors[ChipExceptionReset])();
    return 0;
}

uintptr_t board_sram_base(void) {
    return sram().base;
}
uint32_t board_sram_size(void) {
    return sram().size;
}
uint32_t board_heap_size(void) {
    return sram().heap;
}
uintptr_t board_rom_base(void) {
    board_power_on();
    return reinterpret_cast<uintptr_t>(rom_vectors);
}
uintptr_t board_flash_base(void) {
    board_power_on();
    return reinterpret_cast<uintptr_t>(flash_vectors);
}

uintptr_t board_backup_sram_base(void) {
    return reinterpret_cast<uintptr_t>(the().backup.sram_for_firmware());
}
uintptr_t board_otp_base(void) {
    return reinterpret_cast<uintptr_t>(the().flash.otp_for_firmware());
}
uintptr_t board_flash_reserved_base(void) {
    return reinterpret_cast<uintptr_t>(the().flash.reserved_for_firmware());
}
void board_flash_program_word(uintptr_t address, uint32_t value) {
    Guard guard(lock());
    the().flash.program_word(address, value);
}

BoardHeapMode board_heap_mode(void) {
    const char* text = getenv("TAZU_HEAP");
    return text && strcmp(text, "passthrough") == 0 ? BoardHeapPassThrough : BoardHeapArena;
}

uint32_t board_heap_track_mode(void) {
    const char* text = getenv("TAZU_HEAP_TRACK");
    if(!text) return 0;
    if(strcmp(text, "main") == 0) return 1;
    if(strcmp(text, "tree") == 0) return 2;
    if(strcmp(text, "all") == 0) return 3;
    return 0;
}

uint64_t board_time_us(void) {
    return now_ns() / 1000u;
}

void board_wfi(void) {
    Board& b = the();
    std::unique_lock<std::recursive_mutex> l(lock());
    b.wfi_sleeps++;
    b.in_wfi = true;
    l.unlock();
    // The idle task sleeps through the passes that would each end this wait and begin the next
    // one (the kernel stops the tick for it), so an interrupt costs no wake-up of its thread.
    const bool idle = krn_idle_wait_for_interrupt(1000);
    l.lock();
    b.in_wfi = false;
    if(idle) return;
    const uint64_t seen = b.nvic.dispatched();
    // Until the next interrupt has run, in one sleep; the limit only guards against a stopped SysTick.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::milliseconds(20);
    while(b.nvic.dispatched() == seen && b.nvic.wait_for_dispatch_until(l, limit)) {}
}

void board_core_register(uint32_t which, uint32_t value) {
    Guard guard(lock());
    if(which < 3) the().core_registers[which] = value;
}

void board_core_branch(uintptr_t table) {
    if(table == sram().base) {
        uint32_t words[2];
        memcpy(words, reinterpret_cast<const void*>(table), sizeof words);
        board_core_register(0, words[0]);
        start_sram_image(sram().base, sram().size, words[0], words[1]);
    }
    const auto* words = reinterpret_cast<const ChipVector*>(table);
    board_core_register(0, static_cast<uint32_t>(words[0]));
    reinterpret_cast<void (*)(void)>(words[1])();
    fprintf(stderr, "board: the branch returned\n");
    _exit(BOARD_EXIT_CRASH);
}

namespace {
void write_fd(int fd, const void* data, size_t size) {
    auto* p = static_cast<const char*>(data);
    while(size > 0) {
        ssize_t n = write(fd, p, size);
        if(n <= 0) return;
        p += n;
        size -= static_cast<size_t>(n);
    }
}

bool same_file(int a, int b) {
    struct stat sa {
    }, sb{};
    if(fstat(a, &sa) != 0 || fstat(b, &sb) != 0) return false;
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// The host's buffered standard output, unless a thread is in the middle of writing it (the crashed
// one may be).
void flush_stdout() {
    if(ftrylockfile(stdout) != 0) return;
    fflush(stdout);
    funlockfile(stdout);
}
} // namespace

void board_debug_write(const void* data, size_t size) {
    board_power_on();
    Board& b = the();
    Guard guard(lock());
    Usart& port = *b.usart[5];
    port.flush_wire();
    if(port.wire_fd() < 0) {
        if(!b.debug_stdout_muted) write_fd(STDOUT_FILENO, data, size);
        return;
    }
    auto* p = static_cast<const uint8_t*>(data);
    while(size > 0) {
        const size_t n = std::min<size_t>(size, BOARD_WIRE_MAX_DATA);
        uint8_t message[sizeof(BoardWireHeader) + BOARD_WIRE_MAX_DATA];
        BoardWireHeader h{};
        h.type = BoardWireData;
        h.data_bits = 8;
        h.stop_bits = 2;
        h.baud = 230548; // what the debug port's registers give at 230400 baud
        memcpy(message, &h, sizeof h);
        memcpy(message + sizeof h, p, n);
        send(port.wire_fd(), message, sizeof h + n, MSG_NOSIGNAL);
        p += n;
        size -= n;
    }
}

// The report's copy is whole whatever reached the debug port: a thread holding the log, or a
// program whose log has no debug port handler, leaves the port without it. When the copy goes to
// the file of standard output (`prog > f 2>&1`) the debug port's own copy is left out there, so
// the report is in it once, after everything written before it.
void board_crash_mirror(const void* data, size_t size) {
    board_power_on();
    Board& b = the();
    Guard guard(lock());
    const char* path = getenv("TAZU_CRASH_LOG");
    if(!b.crash_mirrored) {
        b.crash_mirrored = true;
        flush_stdout();
        b.usart[5]->flush_wire();
        b.debug_stdout_muted = !path && same_file(STDOUT_FILENO, STDERR_FILENO);
    }
    if(path) {
        int fd = open(path, O_WRONLY | O_CREAT | O_APPEND, 0644);
        if(fd >= 0) {
            write_fd(fd, data, size);
            close(fd);
        }
        return;
    }
    write_fd(STDERR_FILENO, data, size);
}

bool board_debugger_attached(void) {
    int fd = open("/proc/self/status", O_RDONLY);
    if(fd < 0) return false;
    char text[4096];
    ssize_t n = read(fd, text, sizeof(text) - 1);
    close(fd);
    if(n <= 0) return false;
    text[n] = '\0';
    const char* line = strstr(text, "TracerPid:");
    return line && atoi(line + 10) != 0;
}

bool board_early_log(void) {
    return the().early_log;
}

void board_halt(void) {
    flush_wires();
    flush_stdout();
    send_event(sim_json::Object().set("event", "halted").set("pid", static_cast<int>(getpid())).dump());
    const char* mode = getenv("TAZU_HALT");
    bool wait = mode ? strcmp(mode, "wait") == 0 : isatty(STDIN_FILENO) && isatty(STDERR_FILENO);
    if(board_debugger_attached()) {
        for(;;) {
            raise(SIGTRAP);
            pause();
        }
    }
    if(!wait) _exit(BOARD_EXIT_CRASH);
    for(;;) pause();
}

void board_exit(int code) {
    flush_wires();
    fflush(stdout);
    _exit(code);
}
