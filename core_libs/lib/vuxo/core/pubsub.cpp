/*
 * Keeps subscriptions in a singly linked list headed in the hub, with one mutex around adding,
 * removing and walking. Subscribing pushes at the head, which gives publish its newest-first
 * order. Publish runs the callbacks with the mutex held, so an unsubscribe from another thread
 * waits for a publish in progress and cannot free an item under it.
 */
#include "pubsub.h"

#include "check.h"
#include "mutex.h"

#include <stdlib.h>

struct VuxoPubSubSubscription {
    VuxoPubSubCallback callback;
    void* callback_context;
    VuxoPubSubSubscription* next;
};

struct VuxoPubSub {
    VuxoPubSubSubscription* items;
    VuxoMutex* mutex;
};

VuxoPubSub* vuxo_pubsub_alloc(void) {
    auto* pubsub = static_cast<VuxoPubSub*>(calloc(1, sizeof(VuxoPubSub)));
    pubsub->mutex = vuxo_mutex_alloc(VuxoMutexTypeNormal);
    return pubsub;
}

void vuxo_pubsub_free(VuxoPubSub* pubsub) {
    vuxo_check(pubsub);
    vuxo_check(pubsub->items == nullptr);
    vuxo_mutex_free(pubsub->mutex);
    free(pubsub);
}

VuxoPubSubSubscription* vuxo_pubsub_subscribe(VuxoPubSub* pubsub, VuxoPubSubCallback callback, void* callback_context) {
    vuxo_check(pubsub);
    vuxo_check(callback);
    auto* item = static_cast<VuxoPubSubSubscription*>(calloc(1, sizeof(VuxoPubSubSubscription)));
    item->callback = callback;
    item->callback_context = callback_context;
    vuxo::MutexGuard guard(pubsub->mutex);
    item->next = pubsub->items;
    pubsub->items = item;
    return item;
}

void vuxo_pubsub_unsubscribe(VuxoPubSub* pubsub, VuxoPubSubSubscription* subscription) {
    vuxo_assert(pubsub);
    vuxo_assert(subscription);
    bool found = false;
    {
        vuxo::MutexGuard guard(pubsub->mutex);
        // Walks the links rather than the items, so removing the head needs no special case.
        for(VuxoPubSubSubscription** at = &pubsub->items; *at; at = &(*at)->next) {
            if(*at == subscription) {
                *at = subscription->next;
                found = true;
                break;
            }
        }
    }
    // A subscription that is not in this hub's list crashes here, before it would be freed.
    vuxo_check(found);
    free(subscription);
}

void vuxo_pubsub_publish(VuxoPubSub* pubsub, void* message) {
    vuxo_check(pubsub);
    vuxo::MutexGuard guard(pubsub->mutex);
    for(VuxoPubSubSubscription* item = pubsub->items; item; item = item->next) {
        item->callback(message, item->callback_context);
    }
}
