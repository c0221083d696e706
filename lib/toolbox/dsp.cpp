/*
 * Smooths a signal stepwise: alpha 0.9, previous 10, input 20 give 11.
 */
#include "dsp.h"

extern "C" float dsp_low_pass(float alpha, float previous_output, float input) {
    return alpha * previous_output + (1.0f - alpha) * input;
}
