/* A stand-in for the intercom behind its client API, for the status lights' tests: the link's state
 * is set by hand, sent payloads are kept, and the link can refuse what it is given. */
#pragma once

#include <services/intercom/intercom.h>

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Creates the record "intercom" with the state Unknown (once). */
void intercom_double_start(void);
void intercom_double_set_status(IntercomStatus status);
/* false: intercom_tx hands nothing over (as a stalled link does once its time runs out). */
void intercom_double_set_accepting(bool accepting);
/* Channels opened, payloads handed over on StatusLights and the last timeout asked for. */
uint32_t intercom_double_opened(void);
uint32_t intercom_double_sent_count(void);
/* The nth payload (12 bytes copied to out); false when there is no such payload. */
bool intercom_double_sent(uint32_t index, uint8_t out[12], size_t* size);
uint32_t intercom_double_last_timeout(void);
uint32_t intercom_double_refused(void);

#ifdef __cplusplus
}
#endif
