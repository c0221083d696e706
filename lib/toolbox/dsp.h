#pragma once

#ifdef __cplusplus
extern "C" {
#endif

/* First-order low-pass: alpha * previous_output + (1 - alpha) * input. */
float dsp_low_pass(float alpha, float previous_output, float input);

#ifdef __cplusplus
}
#endif
