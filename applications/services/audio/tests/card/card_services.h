// Firmware side of the card test (card_services.cpp).
#pragma once

#include <services/audio/audio.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Starts the storage service on the board's card, then the audio service; the audio record. */
Audio* audio_card_services_start(void);

#ifdef __cplusplus
}
#endif
