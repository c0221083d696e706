/* The Lottie service ("LottieSrv", record "lottie"): renders Lottie animations on a thread of its
 * own, one render task per animation, each into its own ARGB8888 buffer (premultiplied alpha),
 * in real time: every frame period the task's position moves on by the time that passed, loops
 * at the end, and the frame goes to the task's callback.
 *
 * Every call blocks until the service has served it, one request at a time; NULL tasks and texts
 * halt (vuxo_check). The frame callback runs on the service thread with the task's buffer, which
 * the next frame overwrites: it copies what it needs under its own lock and keeps no pointer.
 * It must not call the service. */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define RECORD_LOTTIE "lottie"

typedef struct LottieService LottieService;
typedef struct LottieServiceTask LottieServiceTask;

typedef void (*LottieServiceTaskCallback)(const void* frame, void* context);

typedef struct {
    int32_t canvas_width;
    int32_t canvas_height;
    size_t canvas_buf_size; /* width * height * 4 */
} LottieServiceTaskInfo;

/* The service's entry: builds the service and its record, and runs its loop for ever. */
int32_t lottie_srv(void* p);

/* A task with no animation yet; its frames go to callback(frame, context). */
LottieServiceTask* lottie_service_task_alloc(LottieService* service, LottieServiceTaskCallback callback, void* context);
/* Stops and frees the task with its buffer; the pointer is invalid afterwards. */
void lottie_service_task_free(LottieServiceTask* task);
/* Loads a Lottie file from the storage (at most LOTTIE_SERVICE_FILE_MAX bytes, nested at most
 * LOTTIE_SERVICE_JSON_DEPTH_MAX levels, a canvas of at most LOTTIE_SERVICE_CANVAS_MAX pixels a side) and sizes the task's buffer to it; false, with the task
 * as it was, when the file cannot be read or is not an animation. A loaded task may load again. */
bool lottie_service_task_set_source(LottieServiceTask* task, const char* file_path);
/* Replaces the values of named properties (those with a "sid") by the slot text's, e.g.
 * {"hor_offset": {"p": {"k": [12.5, 0]}}}. Earlier overrides are dropped first, so a false
 * result (text not JSON, a slot no property names) leaves the animation without any. */
bool lottie_service_task_override_slot(LottieServiceTask* task, const char* slot_str);
/* False, with `info` untouched, until a source is loaded. */
bool lottie_service_task_get_info(LottieServiceTask* task, LottieServiceTaskInfo* info);
/* Renders the first frame at once and, for more than one frame, every 1000 / fps ms after;
 * false until a source is loaded. */
bool lottie_service_task_start(LottieServiceTask* task);

#define LOTTIE_SERVICE_FILE_MAX (128u * 1024u)
#define LOTTIE_SERVICE_CANVAS_MAX 256
#define LOTTIE_SERVICE_JSON_DEPTH_MAX 128u

#ifdef __cplusplus
}
#endif
