// The display module's parts shared by its files.
#pragma once

#include "web_srv_i.h"

#include <services/canvas/canvas.h>

// Parses the draw request's elements array into out (empty on entry): the paths are resolved and
// confined below their roots. False at the first refused element (out is then cleared).
bool api_display_parse_elements(NkStr elements, const char* app_id, CanvasElementsArray* out);
