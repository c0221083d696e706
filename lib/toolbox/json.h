/* The JSON library. Its trees are on the system heap: the core binds its allocation at start-up
 * (vuxo_init), before any thread can parse. */
#pragma once

#include <cjson/cJSON.h>
