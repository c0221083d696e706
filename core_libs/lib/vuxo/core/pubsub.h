/* Publish-subscribe hubs: subscribers are called in the publisher's thread, newest first. */
#pragma once

#include "base.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct VuxoPubSub VuxoPubSub;
typedef struct VuxoPubSubSubscription VuxoPubSubSubscription;
/* Runs while the hub's mutex is held, and that mutex is not recursive, so a callback must not
   publish, subscribe or unsubscribe on the same hub. */
typedef void (*VuxoPubSubCallback)(const void* message, void* context);

VuxoPubSub* vuxo_pubsub_alloc(void);
/* Crashes while a subscription remains. */
void vuxo_pubsub_free(VuxoPubSub* pubsub);
VuxoPubSubSubscription* vuxo_pubsub_subscribe(VuxoPubSub* pubsub, VuxoPubSubCallback callback, void* callback_context);
void vuxo_pubsub_unsubscribe(VuxoPubSub* pubsub, VuxoPubSubSubscription* subscription);
void vuxo_pubsub_publish(VuxoPubSub* pubsub, void* message);

#ifdef __cplusplus
}
#endif
