/* The input service: the keys, switch and encoder, as they arrive from the co-processor on the
 * intercom's Input channel. Not built yet: a stand-in logs each key message. */
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

/* System-start hook: opens the Input channel; each key message is logged under "InputStandIn". */
void input_log_stand_in_start(void);

#ifdef __cplusplus
}
#endif
