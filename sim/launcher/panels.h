// The device's two panels in the terminal: the "screen" answers of the board drawn as
// true-colour half blocks. Host code.
#pragma once

#include <sim_wire/json.h>

#include <string>

// Asks for each panel's frame (through `ask`, as the control socket would) and returns the text
// that draws them: a title line each, then one line of U+2580 blocks for every two pixel rows
// (foreground the upper pixel, background the lower). The back panel's grey levels are drawn in
// the OLED's colour and dark while it sleeps. A panel without a frame gets its error instead.
std::string panels_text(sim_json::Object (*ask)(const sim_json::Object& request));
