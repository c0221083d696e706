// The audio service: sound files streamed from storage into the output's double buffer.
#include "audio_i.h"

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <toolbox/json_config.h>
#include <vuxo/core/check.h>
#include <vuxo/core/kernel.h>
#include <vuxo/core/log.h>
#include <vuxo/core/record.h>
#include <vuxo/core/string.h>
#include <vuxo_hal/vuxo_hal_sai.h>

#include <cli/cli.h>

namespace {

constexpr const char* kTag = "Audio";
constexpr uint32_t kQueueLength = 8;
constexpr uint32_t kHalfBytes = AUDIO_HALF_SAMPLES * 2;
constexpr float kDefaultVolume = 1.0f;
// The first half of a start plays for 45.9 ms: an event sooner was raised before the restart.
constexpr uint32_t kStaleEventMs = 10;

// Interrupt context: only the loop's event bits.
void on_output(VuxoHalSaiEvent event, void* context) {
    // A half transfer means that the first half has been played and can be refilled; the other
    // event does the same for the second half. The file is read later, on the event loop.
    auto* audio = static_cast<Audio*>(context);
    vuxo_event_loop_set_custom_event(
        audio->event_loop, event == VuxoHalSaiEventHalfTransfer ? AudioBufferIndexPing : AudioBufferIndexPong);
}

// Leaves the file open and should_stop as it is; both are up to the caller.
void output_stop(Audio* audio) {
    vuxo_hal_sai_stop();
    audio->playing = false;
}

void close_file(Audio* audio) {
    if(storage_file_is_open(audio->file)) storage_file_close(audio->file);
}

// The file's size and first bytes against what a sound file can be; rewinds it.
bool sound_file_acceptable(Audio* audio, const char* path) {
    uint8_t head[4] = {};
    const uint64_t size = storage_file_size(audio->file);
    const uint32_t got = storage_file_read(audio->file, head, sizeof head);
    const char* why = audio_check_sound_file(size, head, got);
    if(why) {
        VUXO_LOG_E(kTag, "Not a sound file (%s): %s", why, path);
        return false;
    }
    // The check has read up to 4 bytes, which are the first two samples and would otherwise be
    // missing from the sound.
    return storage_file_seek(audio->file, 0, true);
}

bool play_file(Audio* audio, const char* path) {
    // The output halts before the buffer is rewritten. As this comes before the file is opened, a
    // request that fails leaves silence and not the previous sound.
    output_stop(audio);
    // A stop that was still pending belonged to the previous sound and would end the new one at
    // its first buffer event.
    audio->should_stop = false;
    if(storage_file_is_open(audio->file) && !storage_file_close(audio->file)) return false;
    if(!storage_file_open(audio->file, path, FSAM_READ, FSOM_OPEN_EXISTING)) {
        storage_file_close(audio->file);
        VUXO_LOG_E(kTag, "Failed to open file: %s", path);
        return false;
    }
    if(!sound_file_acceptable(audio, path)) {
        storage_file_close(audio->file);
        return false;
    }
    // Both halves are filled before the start, because the first event comes only when the first
    // half is over and the second must be ready by then.
    if(!audio_load_file_data(audio, AudioBufferIndexBoth)) {
        storage_file_close(audio->file);
        VUXO_LOG_E(kTag, "Failed to load file data: %s", path);
        return false;
    }
    vuxo_hal_sai_start();
    audio->playing = true;
    // audio_buffer_event counts from here to recognise events left over from the previous run.
    audio->started_at = vuxo_get_tick();
    return true;
}

void on_message(void* object, void* context) {
    auto* audio = static_cast<Audio*>(context);
    AudioMessage m;
    if(vuxo_message_queue_get(static_cast<VuxoMessageQueue*>(object), &m, 0) != VuxoStatusOk) return;
    bool result = true;
    switch(m.type) {
    case AudioMessageTypePlayFile: result = play_file(audio, m.file_name); break;
    // Only a flag: audio_buffer_event stops the output at its next event, so the sound goes on
    // until the current half ends.
    case AudioMessageTypeStop: audio->should_stop = true; break;
    case AudioMessageTypeSetVolume: {
        // Samples already in the buffer keep the old volume; the new one applies from the next
        // refill. A failure to store it is logged, and the volume still changes for this session.
        audio->volume = m.set_volume;
        if(json_config_write_single_number(AUDIO_SETTINGS_PATH, "volume", m.set_volume) != JsonConfigStatusOk)
            VUXO_LOG_E(kTag, "Failed to store the volume");
        AudioEvent event = {AudioEventVolumeUpdate};
        vuxo_pubsub_publish(audio->event_pubsub, &event);
        break;
    }
    case AudioMessageTypeGetVolume: *m.get_volume = audio->volume; break;
    default: vuxo_crash("Unknown audio message");
    }
    // Written before the unlock, because it points to a local variable of the waiting caller,
    // which may return as soon as the lock opens.
    if(m.result) *m.result = result;
    if(m.lock) api_lock_unlock(m.lock);
}

void on_custom_event(uint32_t events, void* context) {
    audio_buffer_event(static_cast<Audio*>(context), events);
}

void send(Audio* audio, AudioMessage* m) {
    vuxo_check(audio);
    // When the queue is full the caller waits here, so no request is dropped.
    vuxo_check(vuxo_message_queue_put(audio->message_queue, m, VuxoWaitForever) == VuxoStatusOk);
    // The lock is opened by on_message and freed here. A call that waits must not come from the
    // service's own loop, which would then be waiting for itself.
    if(m->lock) api_lock_wait_unlock_and_free(m->lock);
}

// Yields a volume from 0 to 1 whatever the file holds: -0.5 becomes 0, 1.7 becomes 1, and a NaN,
// which fails both comparisons with 0, becomes the default.
float stored_volume() {
    float volume = kDefaultVolume;
    const float fallback = kDefaultVolume;
    json_config_read_single_number(AUDIO_SETTINGS_PATH, "volume", &volume, &fallback);
    // A file edited by hand: the number is kept within the range the scaling expects.
    if(!(volume >= 0.0f)) volume = volume < 0.0f ? 0.0f : kDefaultVolume;
    if(volume > 1.0f) volume = 1.0f;
    return volume;
}

Audio* audio_alloc() {
    auto* audio = static_cast<Audio*>(calloc(1, sizeof(Audio)));
    audio->event_loop = vuxo_event_loop_alloc();
    audio->message_queue = vuxo_message_queue_alloc(kQueueLength, sizeof(AudioMessage));
    audio->storage = static_cast<Storage*>(vuxo_record_open(RECORD_STORAGE));
    audio->file = storage_file_alloc(audio->storage);
    audio->volume = stored_volume();
    audio->buffer = static_cast<int16_t*>(calloc(AUDIO_BUFFER_SAMPLES, sizeof(int16_t)));
    vuxo_event_loop_subscribe_message_queue(audio->event_loop, audio->message_queue, VuxoEventLoopEventIn, on_message,
                                            audio);
    vuxo_event_loop_set_custom_event_callback(audio->event_loop, on_custom_event, audio);
    vuxo_hal_sai_set_buffer(audio->buffer, AUDIO_BUFFER_SAMPLES);
    vuxo_hal_sai_set_callback(on_output, audio);
    audio->event_pubsub = vuxo_pubsub_alloc();
    // Published last, so that a client that opens the record finds the queue, the buffer and the
    // pubsub in place.
    vuxo_record_create(RECORD_AUDIO, audio);
    return audio;
}

} // namespace

void audio_adjust_volume(int16_t* samples, uint32_t count, float volume) {
    // Written as a negation so that a NaN also returns here and leaves the samples unchanged.
    if(!(volume < 1.0f)) return;
    // Halves away from zero; a truncating conversion is several times cheaper than lroundf here.
    for(uint32_t i = 0; i < count; i++) {
        // The conversion cuts towards zero, so half a unit is added away from zero first. At
        // volume 0.5 a sample of 3 gives 1.5, then 2.0 and 2, while -3 gives -2.
        const float v = samples[i] * volume;
        samples[i] = static_cast<int16_t>(v + (v >= 0.0f ? 0.5f : -0.5f));
    }
}

// Returns a fixed string that the caller must not free. Samples are 2 bytes wide, so a size of
// 4097 is refused.
const char* audio_check_sound_file(uint64_t size, const uint8_t* head, uint32_t head_size) {
    if(size == 0) return "empty";
    if(size % 2) return "ends inside a sample";
    static const char* const kContainers[] = {"RIFF", "OggS", "fLaC", "ID3"};
    for(const char* magic : kContainers) {
        const size_t n = strlen(magic);
        // The length test comes first, so a file shorter than the magic is not compared beyond the
        // bytes that were read.
        if(head_size >= n && memcmp(head, magic, n) == 0) return "a container format, not raw samples";
    }
    return nullptr;
}

bool audio_load_file_data(Audio* audio, AudioBufferIndex index) {
    int16_t* at = audio->buffer + (index == AudioBufferIndexPong ? AUDIO_HALF_SAMPLES : 0);
    const uint32_t bytes = index == AudioBufferIndexBoth ? 2 * kHalfBytes : kHalfBytes;
    const uint32_t got = storage_file_read(audio->file, at, bytes);
    if(got == 0) return false;
    audio_adjust_volume(at, got / 2, audio->volume);
    // The end of a file seldom fills a half. If 1000 bytes arrive for the second half, 500 samples
    // are scaled and the other 3096 bytes become silence, so no older samples are heard.
    memset(reinterpret_cast<uint8_t*>(at) + got, 0, bytes - got);
    audio->refills++;
    return true;
}

void audio_buffer_event(Audio* audio, uint32_t events) {
    events &= AudioBufferIndexBoth;
    if(!events) return;
    // Events the output raised before a stop reach the loop after the next start: refilling
    // then would overwrite the new sound's first half before it plays.
    if(audio->playing && vuxo_get_tick() - audio->started_at < vuxo_ms_to_ticks(kStaleEventMs)) return;
    // Both at once: a half was missed (more than 2048 samples late). Both are refilled, in
    // playing order, rather than stopping.
    if(events == AudioBufferIndexBoth) audio->missed_halves++;
    // When a file runs out, the half loaded before it is still playing: this event finds no data
    // and sets should_stop, and the next event, raised when that half is over, stops the output.
    // The last samples are therefore heard in full.
    constexpr AudioBufferIndex kHalves[] = {AudioBufferIndexPing, AudioBufferIndexPong};
    for(AudioBufferIndex half : kHalves) {
        if(!(events & half)) continue;
        if(audio->should_stop) {
            if(audio->playing) output_stop(audio);
            // The file stays open until this point, also when its data ran out one event earlier.
            close_file(audio);
            return;
        }
        if(!audio_load_file_data(audio, half)) {
            // Silence in the half the output plays until the next event stops it: left as it
            // was, the sound's earlier samples would be heard again.
            memset(audio->buffer + (half == AudioBufferIndexPong ? AUDIO_HALF_SAMPLES : 0), 0, kHalfBytes);
            audio->should_stop = true;
        }
    }
}

int32_t audio_srv(void* context) {
    (void)context;
    Audio* audio = audio_alloc();
    vuxo_event_loop_run(audio->event_loop);
    return 0;
}

// Returns once the sound has started or failed, not when it has finished. Because the caller
// waits, path and result can be passed as plain pointers.
bool audio_play_file(Audio* audio, const char* path) {
    vuxo_check(audio && path);
    bool result = false;
    AudioMessage m{};
    m.type = AudioMessageTypePlayFile;
    m.lock = api_lock_alloc_locked();
    m.result = &result;
    m.file_name = path;
    send(audio, &m);
    return result;
}

// Carries no lock, so it returns before the output has stopped.
void audio_stop(Audio* audio) {
    AudioMessage m{};
    m.type = AudioMessageTypeStop;
    send(audio, &m);
}

void audio_set_volume(Audio* audio, float volume) {
    // The negated range test also rejects a NaN, which would pass a test for being too low or too
    // high.
    if(!(volume >= 0.0f && volume <= 1.0f)) vuxo_crash("Audio volume out of range");
    AudioMessage m{};
    m.type = AudioMessageTypeSetVolume;
    m.set_volume = volume;
    send(audio, &m);
}

float audio_get_volume(Audio* audio) {
    float volume = 0;
    AudioMessage m{};
    m.type = AudioMessageTypeGetVolume;
    m.lock = api_lock_alloc_locked();
    m.get_volume = &volume;
    send(audio, &m);
    return volume;
}

VuxoPubSub* audio_get_pubsub(Audio* audio) {
    vuxo_check(audio);
    return audio->event_pubsub;
}

void audio_cli_command(PipeSide* pipe, VuxoString* args, void* context) {
    (void)pipe;
    (void)context;
    VuxoString* word = vuxo_string_alloc();
    if(args_read_string_and_trim(args, word)) {
        const char* w = vuxo_string_get_cstr(word);
        auto* audio = static_cast<Audio*>(vuxo_record_open(RECORD_AUDIO));
        if(strcmp(w, "start") == 0) {
            // The first word has been taken out of args, so all that remains is the path, spaces
            // inside it included.
            const char* path = vuxo_string_get_cstr(args);
            auto* storage = static_cast<Storage*>(vuxo_record_open(RECORD_STORAGE));
            if(!storage_file_exists(storage, path)) {
                printf("File %s does not exist\r\n", path);
            } else if(!audio_play_file(audio, path)) {
                printf("Failed to play file %s\r\n", path);
            }
            vuxo_record_close(RECORD_STORAGE);
        } else if(strcmp(w, "stop") == 0) {
            audio_stop(audio);
        } else {
            printf("Invalid command %s\r\n", w);
            printf("Usage:\r\n");
            printf("audio start <path>\r\n");
            printf("audio stop\r\n");
        }
        vuxo_record_close(RECORD_AUDIO);
    }
    vuxo_string_free(word);
}
