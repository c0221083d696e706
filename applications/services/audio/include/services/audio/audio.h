/* The audio service: plays sound files through the speaker and owns the master volume.
 *
 * A sound file (".snd") is raw mono signed 16-bit little-endian samples at the audio output's
 * rate, without a header. The service streams it from storage into the output's double buffer,
 * scaled by the volume (0.0-1.0, kept in "/data/audio.json" under "volume"). A file that is
 * empty, ends inside a sample, or starts as a container format (RIFF/WAVE, Ogg, FLAC, MP3) is
 * refused before anything plays. */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include <cli/cli_registry.h>
#include <vuxo/core/pubsub.h>

#ifdef __cplusplus
extern "C" {
#endif

#define RECORD_AUDIO "audio"

typedef struct Audio Audio;

typedef enum {
    AudioEventVolumeUpdate = 0,
} AudioEventType;

typedef struct {
    AudioEventType type;
} AudioEvent;

int32_t audio_srv(void* context);

/* Starts playing the file (a new file restarts); false when it cannot be opened or is refused
 * (logged). Waits for the answer. */
bool audio_play_file(Audio* audio, const char* path);
/* Playback ends at the next buffer event. Returns at once. */
void audio_stop(Audio* audio);
/* 0.0-1.0: anything else (or not a number) halts, so callers check their input. Returns at once;
 * the value is stored and AudioEventVolumeUpdate published. */
void audio_set_volume(Audio* audio, float volume);
float audio_get_volume(Audio* audio);
VuxoPubSub* audio_get_pubsub(Audio* audio);

/* The shell's "audio": start <path> | stop. */
void audio_cli_command(PipeSide* pipe, VuxoString* args, void* context);

#ifdef __cplusplus
}
#endif
