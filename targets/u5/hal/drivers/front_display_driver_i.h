// The front matrix's driver and scan state, and the encoders, for the two modules and tests.
#pragma once

#include <vuxo_hal/drivers/front_display_driver.h>

#include <stddef.h>
#include <stdint.h>

#define FRONT_DISPLAY_TRANSFERS 384
#define FRONT_DISPLAY_SLOTS (FRONT_DISPLAY_TRANSFERS * 3)
#define FRONT_DISPLAY_SPI_BUF_SIZE (FRONT_DISPLAY_TRANSFERS * 9 * 4)
#define FRONT_DISPLAY_SCAN_LINES 24

// Commands: the number of DCLK cycles with LE high at the end of a word.
typedef enum {
    LedDriverCmdNone = 0,
    LedDriverCmdDataLatch = 1,
    LedDriverCmdWriteCfg5Dbg = 2,
    LedDriverCmdVsync = 3,
    LedDriverCmdWriteCfg1 = 4,
    LedDriverCmdReadCfg1 = 5,
    LedDriverCmdWriteCfg2 = 6,
    LedDriverCmdReadCfg2 = 7,
    LedDriverCmdWriteCfg3 = 8,
    LedDriverCmdReadCfg3 = 9,
    LedDriverCmdWriteCfg4 = 10,
    LedDriverCmdReadCfg4 = 11,
    LedDriverCmdEnOp = 12,
    LedDriverCmdDisOp = 13,
    LedDriverCmdPreactive = 14,
    LedDriverCmdMbist = 15,
} LedDriverCommand;

typedef struct {
    uint8_t spi_buf[FRONT_DISPLAY_SPI_BUF_SIZE];
    uint16_t gamma_lut[256];
    uint16_t index_lut[FRONT_DISPLAY_SLOTS];
    uint32_t dma_channel;
    uint32_t refresh_count; // completed transfers since init, up to 11
    uint32_t vsync_count;   // Vsync commands sent since init, at most 10
    FrontDisplayCallback load_done_callback;
    void* callback_context;
} FrontDisplayDriver;

typedef struct {
    uint32_t dma_link_node[8];
    uint32_t dma_channel;
    uint8_t scan_order_table[FRONT_DISPLAY_SCAN_LINES];
} FrontDisplayScan;

extern FrontDisplayDriver led_driver;
extern FrontDisplayScan led_scan;
extern const uint8_t display_scan_table[FRONT_DISPLAY_SCAN_LINES];

void front_display_gamma_lut_generate(uint16_t* lut, uint8_t brightness);
void front_display_index_lut_generate(uint16_t* lut);
// A 16-bit word as 4 bytes (16 DCLK cycles), LE high during the last `command` cycles.
void led_driver_encode_cmd_16(uint8_t* out, uint16_t value, uint32_t command);
void led_driver_encode_buffer(uint8_t* out, const uint8_t* frame);
void led_driver_encode_empty_buffer(uint8_t* out);
