// The widgets' arithmetic: texts, fonts and sizes, apart from drawing.
#include "tazu_widgets.h"

#include <stdio.h>
#include <string.h>

#include <vuxo/core/check.h>

bool timer_indicator_format_slot(const TimerIndicatorPreset* preset, float fraction, char* out, size_t size) {
    const auto& p = preset->progress_config;
    // Progress outside 0 to 1 is held at the nearer end, so the offset never leaves the range set
    // by the preset.
    if(fraction < 0) fraction = 0;
    if(fraction > 1) fraction = 1;
    // With start 10, end 60 and fraction 0.25 this gives 10 + 50 * 0.25 = 22.5, printed as 22.50.
    const float offset = p.start_offset_px + (static_cast<float>(p.end_offset_px) - p.start_offset_px) * fraction;
    const char* slot;
    float x = 0, y = 0;
    switch(p.direction) {
    case TimerIndicatorProgressDirectionHorizontal:
        slot = "hor_offset";
        x = offset;
        break;
    case TimerIndicatorProgressDirectionVertical:
        slot = "ver_offset";
        y = offset;
        break;
    default: return false;
    }
    const int n = snprintf(out, size, "{ \"%s\": {  \"p\": {   \"k\": [     %.2f,     %.2f   ]}}}", slot,
                           static_cast<double>(x), static_cast<double>(y));
    // False also when the buffer was too small; out then holds a cut-off text that must not be
    // used.
    return n > 0 && static_cast<size_t>(n) < size;
}

void timer_label_format(uint32_t s, TimerLabelText* out) {
    // Leaves seconds as an empty string for the short form, which never writes it.
    memset(out, 0, sizeof(*out));
    if(s < 3600) {
        snprintf(out->main, sizeof(out->main), "%02lu:%02lu", static_cast<unsigned long>(s / 60),
                 static_cast<unsigned long>(s % 60));
        out->font = GuiFontArkNumeralsRegular10;
        out->show_seconds = false;
        return;
    }
    // For 3661 seconds main becomes "1:01" and seconds "01".
    snprintf(out->main, sizeof(out->main), "%lu:%02lu", static_cast<unsigned long>(s / 3600),
             static_cast<unsigned long>(s / 60 % 60));
    snprintf(out->seconds, sizeof(out->seconds), "%02lu", static_cast<unsigned long>(s % 60));
    out->font = s < 36000 ? GuiFontArkNumeralsRegular10 : GuiFontArkNumeralsCondensed10;
    out->show_seconds = true;
}

// Gives 45m for 45, 2h for 120 and 1:30 for 90; zero reads 0m.
void overview_label_format_minutes(uint32_t minutes, char* out, size_t size) {
    const unsigned long m = minutes;
    if(m < 60)
        snprintf(out, size, "%lum", m);
    else if(m % 60 == 0)
        snprintf(out, size, "%luh", m / 60);
    else
        snprintf(out, size, "%lu:%02lu", m / 60, m % 60);
}

ProgressViewWidths progress_view_widths(uint32_t cycles) {
    // Up to seven cycles, the bars and the one-pixel gaps of the progress row add up to 72: four
    // cycles take 4 * 12 + 3 * 6 + 6.
    static const ProgressViewWidths kWidths[] = {{72, 0}, {31, 8}, {18, 7}, {12, 6}, {8, 6}, {7, 4}, {6, 3}};
    vuxo_check(cycles > 0);
    return kWidths[(cycles < 7 ? cycles : 7) - 1];
}

SummaryViewLayout summary_view_layout(uint32_t cycles) {
    // Twelve cycles give ten elements of 7 pixels; four give 17 each, 68 in all, as the division
    // rounds down.
    const uint32_t count = cycles < 10 ? cycles : 10;
    // No element to share the width among: a damaged profile can bring 0 cycles.
    return {count, count ? 70 / count : 0};
}
