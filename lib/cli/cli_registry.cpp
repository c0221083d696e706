/*
 * Keeps commands in a hash table keyed by name, behind a recursive mutex, and lets an entry be
 * replaced or deleted while a copy of it runs. The dict_ functions take no lock themselves; the
 * registry functions hold it through Locked. An Exclusive entry owns a semaphore with one unit,
 * which a run takes in begin and gives back in end. When such an entry goes away during a run, its
 * semaphore moves to the retired list, and the end of that run frees it instead of releasing it.
 */
#include "cli_registry.h"

#include <vuxo/core/check.h>
#include <vuxo/core/mutex.h>

#include <stdlib.h>
#include <string.h>

namespace {

constexpr size_t kMinBuckets = 16;

// A node owns its name and, for an Exclusive entry, the semaphore inside command; code that
// unlinks a node must deal with both.
struct DictNode {
    VuxoString* name;
    CliRegistryCommand command;
    DictNode* next;
};

// A run semaphore whose entry went away while a run held it: freed when that run ends.
struct RetiredSemaphore {
    VuxoSemaphore* semaphore;
    RetiredSemaphore* next;
};

} // namespace

/* Open hashing: buckets of singly linked lists, 16 buckets at first, doubled when the count
 * passes two thirds of them and halved when it falls below a quarter (never below 16). */
struct CliCommandDict {
    DictNode** buckets;
    size_t bucket_count;
    size_t count;
};

// mutex guards commands and retired; the counts of the run semaphores change under it too.
struct CliRegistry {
    CliCommandDict commands;
    VuxoMutex* mutex;
    RetiredSemaphore* retired;
};

namespace {

DictNode** bucket_of(CliCommandDict* dict, const VuxoString* name) {
    // The mask works as a modulo only while bucket_count is a power of two, which starting at 16
    // and doubling or halving keeps true.
    return &dict->buckets[vuxo_string_hash(name) & (dict->bucket_count - 1)];
}

DictNode* dict_find(CliCommandDict* dict, const VuxoString* name) {
    // buckets is null before the first insert and after the last erase.
    if(!dict->buckets) return nullptr;
    for(DictNode* node = *bucket_of(dict, name); node; node = node->next) {
        if(vuxo_string_equal(node->name, name)) return node;
    }
    return nullptr;
}

// Relinks the existing nodes instead of copying them, though their order within a bucket may
// change. Also makes the first array, when old is null.
void dict_rehash(CliCommandDict* dict, size_t bucket_count) {
    DictNode** old = dict->buckets;
    const size_t old_count = dict->bucket_count;
    dict->buckets = static_cast<DictNode**>(calloc(bucket_count, sizeof(DictNode*)));
    dict->bucket_count = bucket_count;
    for(size_t i = 0; old && i < old_count; i++) {
        DictNode* node = old[i];
        while(node) {
            DictNode* next = node->next;
            DictNode** bucket = bucket_of(dict, node->name);
            node->next = *bucket;
            *bucket = node;
            node = next;
        }
    }
    free(old);
}

// Stores a copy of the name; an entry it replaces goes to *replaced. True when one was replaced.
bool dict_set(CliCommandDict* dict, const char* name, const CliRegistryCommand& command, CliRegistryCommand* replaced) {
    VuxoString* key = vuxo_string_alloc_set_str(name);
    if(DictNode* node = dict_find(dict, key)) {
        vuxo_string_free(key);
        *replaced = node->command;
        node->command = command;
        return true;
    }
    if(!dict->buckets) {
        dict_rehash(dict, kMinBuckets);
    } else if((dict->count + 1) * 3 > dict->bucket_count * 2) {
        // With 16 buckets the eleventh entry gets here: 11 * 3 = 33 is more than 16 * 2 = 32.
        dict_rehash(dict, dict->bucket_count * 2);
    }
    auto* node = static_cast<DictNode*>(calloc(1, sizeof(DictNode)));
    node->name = key;
    node->command = command;
    // Looked up after the rehash, which changes both the array and the mask.
    DictNode** bucket = bucket_of(dict, key);
    node->next = *bucket;
    *bucket = node;
    dict->count++;
    return false;
}

bool dict_erase(CliCommandDict* dict, const VuxoString* name, CliRegistryCommand* removed) {
    if(!dict->buckets) return false;
    // at points to the link that leads to the node, so unlinking the head of a bucket needs no
    // special case.
    for(DictNode** at = bucket_of(dict, name); *at; at = &(*at)->next) {
        DictNode* node = *at;
        if(!vuxo_string_equal(node->name, name)) continue;
        *at = node->next;
        *removed = node->command;
        vuxo_string_free(node->name);
        free(node);
        dict->count--;
        if(dict->count == 0) {
            // An empty dictionary holds no array; the bucket count goes back to 16 to match the
            // next first insert.
            free(dict->buckets);
            dict->buckets = nullptr;
            dict->bucket_count = kMinBuckets;
        } else if(dict->count * 4 < dict->bucket_count && dict->bucket_count > kMinBuckets) {
            // With 32 buckets, falling to 7 entries halves the table (28 < 32). The link pointer
            // at may be stale after this, so the loop must not go on.
            dict_rehash(dict, dict->bucket_count / 2);
        }
        return true;
    }
    return false;
}

class Locked {
public:
    explicit Locked(CliRegistry* registry) : registry_(registry) { cli_registry_lock(registry_); }
    ~Locked() { cli_registry_unlock(registry_); }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;

private:
    CliRegistry* registry_;
};

// Under the lock. An idle semaphore goes at once; one held by a run waits for the run's end, so
// that the run never gives back freed memory.
void retire_semaphore(CliRegistry* registry, VuxoSemaphore* semaphore) {
    if(!semaphore) return;
    // Count 1 means that no run holds it. The lock keeps this true until the free, since begin
    // takes the semaphore under the same lock.
    if(vuxo_semaphore_get_count(semaphore) == 1) {
        vuxo_semaphore_free(semaphore);
        return;
    }
    auto* retired = static_cast<RetiredSemaphore*>(calloc(1, sizeof(RetiredSemaphore)));
    retired->semaphore = semaphore;
    retired->next = registry->retired;
    registry->retired = retired;
}

// True when the entry behind this semaphore is gone. The list record is freed here; the semaphore
// is left to the caller.
bool take_retired(CliRegistry* registry, VuxoSemaphore* semaphore) {
    for(RetiredSemaphore** at = &registry->retired; *at; at = &(*at)->next) {
        RetiredSemaphore* retired = *at;
        if(retired->semaphore != semaphore) continue;
        *at = retired->next;
        free(retired);
        return true;
    }
    return false;
}

} // namespace

CliRegistry* cli_registry_alloc(void) {
    auto* registry = static_cast<CliRegistry*>(calloc(1, sizeof(CliRegistry)));
    registry->commands.bucket_count = kMinBuckets;
    // Recursive, so a thread that walks the commands under cli_registry_lock can still call
    // functions that lock for themselves.
    registry->mutex = vuxo_mutex_alloc(VuxoMutexTypeRecursive);
    return registry;
}

// No run may be in progress: semaphores are freed without a look at their count, and
// cli_registry_command_run_end would still need the registry.
void cli_registry_free(CliRegistry* registry) {
    vuxo_check(registry);
    // Never released: the registry is gone afterwards.
    vuxo_check(vuxo_mutex_acquire(registry->mutex, VuxoWaitForever) == VuxoStatusOk);
    CliCommandDict* dict = &registry->commands;
    for(size_t i = 0; dict->buckets && i < dict->bucket_count; i++) {
        DictNode* node = dict->buckets[i];
        while(node) {
            DictNode* next = node->next;
            vuxo_string_free(node->name);
            if(node->command.run_semaphore) vuxo_semaphore_free(node->command.run_semaphore);
            free(node);
            node = next;
        }
    }
    free(dict->buckets);
    while(RetiredSemaphore* retired = registry->retired) {
        registry->retired = retired->next;
        vuxo_semaphore_free(retired->semaphore);
        free(retired);
    }
    vuxo_mutex_free(registry->mutex);
    free(registry);
}

void cli_registry_add_command_ex(CliRegistry* registry, const char* name, CliCommandFlag flags,
                                 CliCommandExecuteCallback callback, void* context, size_t stack_size) {
    vuxo_check(registry);
    vuxo_check(name);
    vuxo_check(callback);
    vuxo_check(!((flags & CliCommandFlagDontAttachStdio) && (flags & CliCommandFlagUseShellThread)));
    // The shell takes a command's name up to the first space, so a name with a space could not be
    // called.
    vuxo_check(strchr(name, ' ') == nullptr);

    CliRegistryCommand command = {};
    command.context = context;
    command.execute_callback = callback;
    command.flags = flags;
    command.stack_depth = stack_size;
    // One unit, available at the start: count 1 is idle, count 0 is running.
    if(flags & CliCommandFlagExclusive) command.run_semaphore = vuxo_semaphore_alloc(1, 1);

    Locked lock(registry);
    CliRegistryCommand replaced;
    if(dict_set(&registry->commands, name, command, &replaced)) retire_semaphore(registry, replaced.run_semaphore);
}

void cli_registry_add_command(CliRegistry* registry, const char* name, CliCommandFlag flags,
                              CliCommandExecuteCallback callback, void* context) {
    cli_registry_add_command_ex(registry, name, flags, callback, context, CLI_COMMAND_STACK_SIZE_DEFAULT);
}

void cli_registry_delete_command(CliRegistry* registry, const char* name) {
    vuxo_check(registry);
    vuxo_check(name);
    VuxoString* key = vuxo_string_alloc_set_str(name);
    vuxo_string_trim(key, " \n\r\t");
    vuxo_string_replace_all_str(key, " ", "_");
    {
        Locked lock(registry);
        CliRegistryCommand removed;
        if(dict_erase(&registry->commands, key, &removed)) retire_semaphore(registry, removed.run_semaphore);
    }
    vuxo_string_free(key);
}

// The copy does not keep its run_semaphore alive; to run a command, use begin and end, which do.
bool cli_registry_get_command(CliRegistry* registry, const VuxoString* name, CliRegistryCommand* out) {
    vuxo_check(registry);
    vuxo_check(name);
    vuxo_check(out);
    Locked lock(registry);
    DictNode* node = dict_find(&registry->commands, name);
    if(!node) return false;
    *out = node->command;
    return true;
}

void cli_registry_lock(CliRegistry* registry) {
    vuxo_check(registry);
    vuxo_check(vuxo_mutex_acquire(registry->mutex, VuxoWaitForever) == VuxoStatusOk);
}

void cli_registry_unlock(CliRegistry* registry) {
    vuxo_check(registry);
    vuxo_check(vuxo_mutex_release(registry->mutex) == VuxoStatusOk);
}

CliCommandDict* cli_registry_get_commands(CliRegistry* registry) {
    vuxo_check(registry);
    return &registry->commands;
}

CliRegistryRunStatus cli_registry_command_run_begin(CliRegistry* registry, const VuxoString* name,
                                                    CliRegistryCommand* out) {
    vuxo_check(registry);
    vuxo_check(name);
    vuxo_check(out);
    Locked lock(registry);
    DictNode* node = dict_find(&registry->commands, name);
    if(!node) return CliRegistryRunNotFound;
    *out = node->command;
    // The wait is 0 because the registry lock is held here, and the run that has the semaphore
    // needs that lock to end.
    if(out->run_semaphore && vuxo_semaphore_acquire(out->run_semaphore, 0) != VuxoStatusOk) {
        // out is filled in this case too, but end must not follow: it would release the unit that
        // the other run holds.
        return CliRegistryRunBusy;
    }
    return CliRegistryRunOk;
}

void cli_registry_command_run_end(CliRegistry* registry, const CliRegistryCommand* command) {
    vuxo_check(registry);
    vuxo_check(command);
    if(!command->run_semaphore) return;
    Locked lock(registry);
    // Decided under the lock, as a delete or replacement could otherwise retire the semaphore
    // between this test and the release.
    if(take_retired(registry, command->run_semaphore)) {
        vuxo_semaphore_free(command->run_semaphore);
    } else {
        vuxo_check(vuxo_semaphore_release(command->run_semaphore) == VuxoStatusOk);
    }
}

/* ---- Walking ---- */

size_t cli_command_dict_size(const CliCommandDict* dict) {
    vuxo_check(dict);
    return dict->count;
}

namespace {

// Moves to the first node at or after bucket. When there is none, node stays null, which is the
// end mark.
void skip_empty(CliCommandDictIterator* it) {
    while(!it->node && it->dict->buckets && it->bucket < it->dict->bucket_count) {
        it->node = it->dict->buckets[it->bucket];
        if(!it->node) it->bucket++;
    }
}

} // namespace

void cli_command_dict_it(CliCommandDictIterator* it, CliCommandDict* dict) {
    vuxo_check(it);
    vuxo_check(dict);
    it->dict = dict;
    it->bucket = 0;
    it->node = nullptr;
    skip_empty(it);
}

bool cli_command_dict_end_p(const CliCommandDictIterator* it) {
    vuxo_check(it);
    return it->node == nullptr;
}

// Adding or deleting during a walk may rehash the table or free the current node and spoil the
// iterator. The recursive mutex does not stop the walking thread itself from doing so.
void cli_command_dict_next(CliCommandDictIterator* it) {
    vuxo_check(it && it->node);
    it->node = static_cast<DictNode*>(it->node)->next;
    if(!it->node) {
        it->bucket++;
        skip_empty(it);
    }
}

const VuxoString* cli_command_dict_it_name(const CliCommandDictIterator* it) {
    vuxo_check(it && it->node);
    return static_cast<const DictNode*>(it->node)->name;
}

const CliRegistryCommand* cli_command_dict_it_command(const CliCommandDictIterator* it) {
    vuxo_check(it && it->node);
    return &static_cast<const DictNode*>(it->node)->command;
}
