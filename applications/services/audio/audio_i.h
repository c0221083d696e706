// The audio service's state and the steps tests run alone.
#pragma once

#include <services/audio/audio.h>
#include <services/storage/storage.h>

#include <vuxo/core/api_lock.h>
#include <vuxo/core/event_loop.h>
#include <vuxo/core/message_queue.h>

#define AUDIO_BUFFER_SAMPLES 4096
#define AUDIO_HALF_SAMPLES (AUDIO_BUFFER_SAMPLES / 2)
#define AUDIO_SETTINGS_PATH "/data/audio.json"

typedef enum {
    AudioMessageTypePlayFile = 0,
    AudioMessageTypeStop = 1,
    AudioMessageTypeSetVolume = 2,
    AudioMessageTypeGetVolume = 3,
} AudioMessageType;

typedef struct {
    AudioMessageType type;
    VuxoApiLock lock; /* NULL: nobody waits */
    bool* result;     /* NULL: no answer */
    union {
        const char* file_name;
        float set_volume;
        float* get_volume;
    };
} AudioMessage;

typedef enum {
    AudioBufferIndexPing = 1,
    AudioBufferIndexPong = 2,
    AudioBufferIndexBoth = 3,
} AudioBufferIndex;

struct Audio {
    VuxoEventLoop* event_loop;
    VuxoMessageQueue* message_queue;
    Storage* storage;
    File* file;
    VuxoPubSub* event_pubsub;
    int16_t* buffer; /* AUDIO_BUFFER_SAMPLES: ping 0-2047, pong 2048-4095 */
    float volume;
    bool should_stop;
    bool playing;        /* the output runs */
    uint32_t started_at; /* tick of the last start */
    uint32_t refills, missed_halves;
};

/* Each sample becomes sample x volume, halves away from zero; unchanged at 1.0 and above. */
void audio_adjust_volume(int16_t* samples, uint32_t count, float volume);
/* Reads one half (or both) from the open file, scales it and zero-fills the rest; false when the
 * file gave nothing (the buffer part is left as it was). */
bool audio_load_file_data(Audio* audio, AudioBufferIndex index);
/* Why a file cannot be a sound file, or NULL: empty, ends inside a sample, or a container's magic. */
const char* audio_check_sound_file(uint64_t size, const uint8_t* head, uint32_t head_size);
/* The buffer events of the output (bit 0 the first half played, bit 1 the second). */
void audio_buffer_event(Audio* audio, uint32_t events);
