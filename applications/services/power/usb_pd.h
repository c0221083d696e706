// The USB Power Delivery sink on UCPD1. It runs in the power service's thread: its queue is
// subscribed to the service's event loop, its interrupt only posts to that queue (and answers
// GoodCRC), and it reports each new contract or passive level with power_on_usb_pd_update.
#pragma once

#include "usb_pd_wire.h"

#include <vuxo/core/message_queue.h>

typedef struct PowerUsbPd PowerUsbPd;

// Called on the owner's thread, which drains the returned queue (subscribe
// power_usb_pd_msg_handler); `power` receives the reports. Calls from that thread are handled at
// once instead of being posted to the queue it alone empties.
PowerUsbPd* power_usb_pd_alloc(Power* power, VuxoMessageQueue** queue);
// Start; a second one halts.
void power_usb_pd_start(PowerUsbPd* pd);
// A contract for that voltage; current 0: the chosen capability's maximum.
void power_usb_pd_request_power(PowerUsbPd* pd, uint32_t voltage_mv, uint32_t current_ma);
void power_usb_pd_get_capabilities(PowerUsbPd* pd, PowerUsbPdCapability* out);
// Event-loop callback: takes one message and handles it.
void power_usb_pd_msg_handler(void* queue, void* pd);

// Up to the power service (power.cpp).
void power_on_usb_pd_update(Power* power, uint32_t voltage_mv, uint32_t current_ma);
