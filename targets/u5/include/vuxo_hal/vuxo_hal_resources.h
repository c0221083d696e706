/* The board's pin map. */
#pragma once

#include "vuxo_hal_gpio.h"

#ifdef __cplusplus
extern "C" {
#endif

/* GpioPin pairs a port with a pin mask, and the GPIO set-up halts unless the mask has exactly one
   bit: 1u << 5 names pin 5, while 0x3 is refused. Code passes the address of these const objects,
   so a pin moves by changing its definition alone. */
extern const GpioPin gpio_front_display_scan_latch;
extern const GpioPin gpio_usart2_tx;
extern const GpioPin gpio_usart2_rx;
extern const GpioPin gpio_917_rst;
extern const GpioPin gpio_back_display_spi_sclk;
/* Port 0, bit 6. Active low: it idles high and is low for each byte the SPI driver sends. */
extern const GpioPin gpio_back_display_cs;
extern const GpioPin gpio_back_display_spi_sdin;
extern const GpioPin gpio_i2s_sck;
extern const GpioPin gpio_i2s_fs;
extern const GpioPin gpio_i2s_sd;
extern const GpioPin gpio_usb_dm;
extern const GpioPin gpio_usb_dp;
extern const GpioPin gpio_ucpd_cc1;
extern const GpioPin gpio_front_display_le_ospi_d1;
extern const GpioPin gpio_front_display_sdi_ospi_d0;
extern const GpioPin gpio_front_display_gclk;
extern const GpioPin gpio_usart1_rts;
extern const GpioPin gpio_usart1_cts;
extern const GpioPin gpio_usart1_tx;
extern const GpioPin gpio_usart1_rx;
extern const GpioPin gpio_i2c_scl;
extern const GpioPin gpio_i2c_sda;
extern const GpioPin gpio_front_display_dclk_ospi_clk;
extern const GpioPin gpio_front_display_power_en;
extern const GpioPin gpio_front_display_scan_clk;
extern const GpioPin gpio_ucpd_cc2;
extern const GpioPin gpio_back_display_vcc_en;
extern const GpioPin gpio_front_display_scan_sdi;
extern const GpioPin gpio_log_usart_rx;
extern const GpioPin gpio_log_usart_tx;
extern const GpioPin gpio_back_display_dc;
extern const GpioPin gpio_back_display_fr;
extern const GpioPin gpio_bq25798_irq;
extern const GpioPin gpio_917_swo;
extern const GpioPin gpio_sd_card_d0;
extern const GpioPin gpio_sd_card_d1;
extern const GpioPin gpio_sd_card_d2;
extern const GpioPin gpio_sd_card_d3;
extern const GpioPin gpio_sd_card_ck;
extern const GpioPin gpio_sd_card_cmd;
extern const GpioPin gpio_audio_en;

void vuxo_hal_resources_init_early(void);
void vuxo_hal_resources_deinit_early(void);

#ifdef __cplusplus
}
#endif
