// A hand-set intercom whose far end on the Ble channel answers as the radio does, and the power
// service's record, for the BLE service's tests.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

void ble_doubles_start(void);
/* Every frame the service sent, in order: its count, and a copy of one. */
uint32_t ble_doubles_sent_count(void);
size_t ble_doubles_sent(uint32_t index, uint8_t* out, size_t size);
/* Hands a frame to the service as the intercom's receive thread would. */
void ble_doubles_inject(const void* data, size_t size);
/* While on, the far end confirms no value of the Device Events service sent meanwhile. */
void ble_doubles_hold_event_confirmations(bool hold);
/* Confirms the Device Events value now. */
void ble_doubles_confirm_event(void);

#ifdef __cplusplus
}
#endif
