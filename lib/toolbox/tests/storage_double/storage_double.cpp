/*
 * Answers the storage client calls from one linked list of heap nodes. A path is resolved for the
 * calling thread and then looked up by string comparison, so directories hold no child lists and
 * are known by path prefix alone. An open handle points at its node and marks it as read or
 * exclusively held, which later opens and removals respect. Creating, writing, growing, truncating
 * and removing through the client calls first ask one shared power counter, so a test can stop
 * them at a chosen operation. storage_double_init has to run first, as it makes the two volume
 * roots that every created path depends on.
 */
#include "storage_double.h"

#include <vuxo/core/check.h>
#include <vuxo/core/record.h>
#include <vuxo/core/thread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

// The calls only check this pointer for null; the tree itself lives in the global state, so one
// dummy object serves every client.
struct Storage {
    int unused;
};

namespace {

// The path is absolute and without a trailing slash, and unique in the list because callers look
// it up before adding. The node owns path and data, and unlink_node frees both.
struct Node {
    Node* next;
    char* path;
    bool is_dir;
    // Stays null until the first resize, so code that touches it has to cope with a file of size 0
    // that has no buffer.
    uint8_t* data;
    size_t size;
    // Counts read-only handles. Several may share a file, but opening it for writing needs this to
    // be zero.
    uint32_t readers;
    bool exclusive;  // a writer or a directory listing holds it
    bool unreadable; // from unreadable_from on
    uint64_t unreadable_from;
};

struct State {
    Node* head;
    Node* tail;
    uint32_t writes;
    // Includes handles whose open failed, because these too stay marked open until they are
    // closed.
    uint32_t open;
    int32_t power_ops; // -1: no cut planned
    bool power_lost;
};

State state;
Storage storage_object;
// Kept outside State so that a repeated init, which resets the state, does not create the record a
// second time.
bool record_made;

// Copies exactly n characters and adds the terminator, so it can also cut a prefix out of a longer
// path. The caller frees the result.
char* dup(const char* s, size_t n) {
    char* p = static_cast<char*>(malloc(n + 1));
    memcpy(p, s, n);
    p[n] = '\0';
    return p;
}

// Resolves the aliases for the calling thread and drops trailing slashes.
char* resolve(const char* path) {
    const char* appid = vuxo_thread_get_appid(vuxo_thread_get_current_id());
    // Threads without an app id share the folder "system".
    if(!appid) appid = "system";
    size_t n = strlen(path);
    char* out;
    if(strncmp(path, "/data", 5) == 0) {
        // The alias is replaced, so its 5 characters are taken off. For app "abc" and "/data/x"
        // this is 15 + 3 + 7 - 5 = 20, the length of "/ext/apps_data/abc/x".
        size_t len = strlen("/ext/apps_data/") + strlen(appid) + n - 5;
        out = static_cast<char*>(malloc(len + 1));
        strcpy(out, "/ext/apps_data/");
        strcat(out, appid);
        strcat(out, path + 5);
    } else if(strncmp(path, "/assets", 7) == 0) {
        size_t len = strlen("/ext/apps_assets/") + strlen(appid) + n - 7;
        out = static_cast<char*>(malloc(len + 1));
        strcpy(out, "/ext/apps_assets/");
        strcat(out, appid);
        strcat(out, path + 7);
    } else {
        out = dup(path, n);
    }
    // The loop below stops at one character, so the path "/" survives. Without the trimming
    // "/ext/a/" and "/ext/a" would be different entries to find.
    n = strlen(out);
    while(n > 1 && out[n - 1] == '/') out[--n] = '\0';
    return out;
}

bool on_volume(const char* p) {
    // The fifth character has to end the name, otherwise "/extra" would count as a path on "/ext".
    return (strncmp(p, "/ext", 4) == 0 || strncmp(p, "/bkp", 4) == 0) && (p[4] == '\0' || p[4] == '/');
}

Node* find(const char* p) {
    for(Node* n = state.head; n; n = n->next) {
        if(strcmp(n->path, p) == 0) return n;
    }
    return nullptr;
}

// The parent directory of p must exist.
bool parent_exists(const char* p) {
    const char* slash = strrchr(p, '/');
    // A top-level path such as "/ext" has its only slash at the start. It has no parent here, so
    // new volumes cannot be made by opening a file or by mkdir.
    if(!slash || slash == p) return false;
    char* parent = dup(p, static_cast<size_t>(slash - p));
    Node* n = find(parent);
    free(parent);
    return n && n->is_dir;
}

Node* add(const char* p, bool is_dir) {
    // Zeroed memory gives a node without data, readers or an exclusive holder.
    Node* n = static_cast<Node*>(calloc(1, sizeof(Node)));
    n->path = dup(p, strlen(p));
    n->is_dir = is_dir;
    // Appending at the tail makes directory listings come out in order of creation.
    if(state.tail) {
        state.tail->next = n;
    } else {
        state.head = n;
    }
    state.tail = n;
    return n;
}

void unlink_node(Node* node) {
    // link is the pointer that leads to the node, so removing the head needs no special case. The
    // node has to be in the list, as the walk has no other end.
    Node** link = &state.head;
    Node* prev = nullptr;
    while(*link != node) {
        prev = *link;
        link = &(*link)->next;
    }
    *link = node->next;
    // prev is null when the list becomes empty, which is what add tests to set the head again.
    if(state.tail == node) state.tail = prev;
    free(node->path);
    free(node->data);
    free(node);
}

// One changing operation; false once the power is gone. `half` is set for the interrupted one.
bool power(bool* half = nullptr) {
    // With power_ops at 2, two calls return true, the third returns false with half set, and later
    // ones return false with half clear. Only that third call is the interrupted operation.
    if(half) *half = false;
    if(state.power_lost) return false;
    if(state.power_ops < 0) return true;
    if(state.power_ops == 0) {
        state.power_lost = true;
        if(half) *half = true;
        return false;
    }
    state.power_ops--;
    return true;
}

void resize(Node* n, size_t size) {
    // At least one byte is allocated, so data is not null after a resize to 0. Zeroed memory means
    // that bytes gained by growing read as 0.
    uint8_t* data = static_cast<uint8_t*>(calloc(1, size ? size : 1));
    if(n->data) memcpy(data, n->data, size < n->size ? size : n->size);
    free(n->data);
    n->data = data;
    n->size = size;
}

bool is_below(const char* path, const char* dir) {
    // The slash test keeps "/ext/ab" from counting as below "/ext/a", and also excludes the
    // directory itself, where the path ends at that spot.
    size_t n = strlen(dir);
    return strncmp(path, dir, n) == 0 && path[n] == '/';
}

} // namespace

// type and node are separate on purpose: after a failed open the type is set but node is null.
// Such a handle refuses reads and writes and has to be closed before it can be opened again.
struct File {
    Storage* storage;
    Node* node;
    uint8_t type; // 0 closed, 1 dir, 2 file
    FS_AccessMode access;
    uint64_t position;
    FS_Error error;
    Node* dir_cursor;
};

extern "C" {

void storage_double_init(void) {
    while(state.head) unlink_node(state.head);
    state = State{nullptr, nullptr, 0, 0, -1, false};
    add("/ext", true);
    add("/bkp", true);
    if(!record_made) {
        vuxo_record_create(RECORD_STORAGE, &storage_object);
        record_made = true;
    }
}

void storage_double_put(const char* path, const void* data, size_t size) {
    // This works beneath the client calls: it uses up no power operation, adds nothing to the
    // write count and ignores open handles.
    char* p = resolve(path);
    // Ends the string at each slash in turn and then restores it. For "/ext/a/b" this looks up
    // "/ext" and then "/ext/a", so parents are added before their children.
    for(char* s = strchr(p + 1, '/'); s; s = strchr(s + 1, '/')) {
        *s = '\0';
        if(!find(p)) add(p, true);
        *s = '/';
    }
    Node* n = find(p);
    if(!n) n = add(p, false);
    n->unreadable = false;
    // The old content is dropped first, so that resize does not copy bytes about to be replaced.
    free(n->data);
    n->data = nullptr;
    n->size = 0;
    resize(n, size);
    if(size) memcpy(n->data, data, size);
    free(p);
}

const uint8_t* storage_double_peek(const char* path, size_t* size) {
    char* p = resolve(path);
    Node* n = find(p);
    free(p);
    if(!n || n->is_dir) return nullptr;
    if(size) *size = n->size;
    // A file just created by an open has no buffer yet. It still gets a pointer that is not null,
    // because null means there is no such file.
    return n->data ? n->data : reinterpret_cast<const uint8_t*>("");
}

uint32_t storage_double_write_count(void) {
    return state.writes;
}

uint32_t storage_double_open_count(void) {
    return state.open;
}

void storage_double_set_unreadable(const char* path, uint64_t offset) {
    char* p = resolve(path);
    Node* n = find(p);
    free(p);
    // The file has to exist already, so the mark is set after the put that makes it.
    vuxo_check(n && !n->is_dir);
    n->unreadable = true;
    n->unreadable_from = offset;
}

void storage_double_set_power_cut(int32_t operations) {
    // Zero makes the very next change the interrupted one. Clearing power_lost below lets a test
    // switch the power back on after a cut.
    state.power_ops = operations;
    state.power_lost = false;
}

uint32_t storage_double_count_below(const char* path) {
    char* p = resolve(path);
    uint32_t count = 0;
    for(Node* n = state.head; n; n = n->next) count += is_below(n->path, p);
    free(p);
    return count;
}

bool file_info_is_dir(const FileInfo* file_info) {
    vuxo_check(file_info);
    return file_info->flags & FSF_DIRECTORY;
}

File* storage_file_alloc(Storage* storage) {
    vuxo_check(storage);
    File* f = static_cast<File*>(calloc(1, sizeof(File)));
    f->storage = storage;
    return f;
}

void storage_file_free(File* file) {
    vuxo_check(file);
    // Closing gives the node back and lowers the open count. It also sets the type to 0, so the
    // second test does not fire after the first.
    if(file->type == 1) storage_dir_close(file);
    if(file->type == 2) storage_file_close(file);
    free(file);
}

bool storage_file_open(File* file, const char* path, FS_AccessMode access_mode, FS_OpenMode open_mode) {
    vuxo_check(file && path);
    vuxo_check(file->type == 0);
    file->type = 2; // marked open even on failure, as the service does
    file->node = nullptr;
    file->position = 0;
    file->access = access_mode;
    state.open++;
    char* p = resolve(path);
    Node* n = find(p);
    file->error = FSE_OK;
    // The first match wins, so the order decides the error when several apply: a file held by a
    // writer gives FSE_ALREADY_OPEN even if FSOM_CREATE_NEW would give FSE_EXIST.
    if(!on_volume(p)) {
        file->error = FSE_INVALID_NAME;
    } else if(n && (n->exclusive || (n->readers && access_mode != FSAM_READ))) {
        file->error = FSE_ALREADY_OPEN;
    } else if(n && n->is_dir) {
        file->error = FSE_DENIED;
    } else if(!n && (open_mode & (FSOM_OPEN_EXISTING))) {
        file->error = FSE_NOT_EXIST;
    } else if(n && (open_mode & FSOM_CREATE_NEW)) {
        file->error = FSE_EXIST;
    } else if(!n && !parent_exists(p)) {
        file->error = FSE_NOT_EXIST;
    } else if((!n || (open_mode & FSOM_CREATE_ALWAYS)) && !(access_mode & FSAM_WRITE)) {
        file->error = FSE_DENIED;
    }
    // Only creating or emptying a file counts as a change. An interrupted one leaves the tree as
    // it was, since there is no half of it to do.
    if(file->error == FSE_OK && (!n || (open_mode & FSOM_CREATE_ALWAYS))) {
        if(!power()) {
            file->error = FSE_NOT_READY;
        } else if(!n) {
            n = add(p, false);
        } else {
            resize(n, 0);
        }
    }
    free(p);
    if(file->error != FSE_OK) return false;
    file->node = n;
    // storage_file_close makes the same test on the stored access mode, so each open is undone on
    // the counter it used.
    if(access_mode & FSAM_WRITE) {
        n->exclusive = true;
    } else {
        n->readers++;
    }
    // Append only sets the starting position; a later seek can still move the handle elsewhere.
    if(open_mode & FSOM_OPEN_APPEND) file->position = n->size;
    return true;
}

bool storage_file_close(File* file) {
    vuxo_check(file);
    if(file->type != 2) {
        file->error = FSE_INVALID_PARAMETER;
        return false;
    }
    // A failed open left no node to release, but it was counted and is taken off the count below.
    if(file->node) {
        if(file->access & FSAM_WRITE) {
            file->node->exclusive = false;
        } else {
            file->node->readers--;
        }
    }
    file->node = nullptr;
    file->type = 0;
    state.open--;
    file->error = FSE_OK;
    return true;
}

uint32_t storage_file_read(File* file, void* buff, uint32_t bytes_to_read) {
    vuxo_check(file && buff);
    if(file->type != 2 || !file->node) {
        file->error = FSE_INVALID_PARAMETER;
        return 0;
    }
    if(!(file->access & FSAM_READ)) {
        file->error = FSE_DENIED;
        return 0;
    }
    file->error = FSE_OK;
    Node* n = file->node;
    // The comparison avoids an unsigned wrap when the position lies beyond the end, as it can
    // after storage_double_put has shortened an open file.
    uint64_t left = file->position < n->size ? n->size - file->position : 0;
    uint32_t count = left < bytes_to_read ? static_cast<uint32_t>(left) : bytes_to_read;
    // With 100 bytes, a bad spot at 40 and a request for 64 from the start, 40 bytes come with
    // FSE_INTERNAL. The next read starts at 40 and gives 0.
    if(n->unreadable && file->position + count > n->unreadable_from) {
        // The bytes before the bad spot come, then the read fails.
        count = file->position < n->unreadable_from ? static_cast<uint32_t>(n->unreadable_from - file->position) : 0;
        file->error = FSE_INTERNAL;
    }
    if(count) memcpy(buff, n->data + file->position, count);
    file->position += count;
    return count;
}

uint32_t storage_file_write(File* file, const void* buff, uint32_t bytes_to_write) {
    vuxo_check(file && buff);
    if(file->type != 2 || !file->node) {
        file->error = FSE_INVALID_PARAMETER;
        return 0;
    }
    if(!(file->access & FSAM_WRITE)) {
        file->error = FSE_DENIED;
        return 0;
    }
    // Returns before the power is asked, so an empty write neither uses up an operation nor counts
    // as a write.
    if(bytes_to_write == 0) return 0;
    bool half;
    uint32_t count = bytes_to_write;
    if(!power(&half)) {
        if(!half) {
            file->error = FSE_NOT_READY;
            return 0;
        }
        // The interrupted write keeps its first half, rounded down: 3 bytes of 7. The position
        // moves by that amount and the error becomes FSE_NOT_READY.
        count = bytes_to_write / 2;
    }
    Node* n = file->node;
    // The file only ever grows here, so overwriting in the middle keeps the bytes after it.
    if(file->position + count > n->size) resize(n, static_cast<size_t>(file->position + count));
    memcpy(n->data + file->position, buff, count);
    file->position += count;
    state.writes++;
    file->error = count == bytes_to_write ? FSE_OK : FSE_NOT_READY;
    return count;
}

bool storage_file_seek(File* file, uint32_t offset, bool from_start) {
    vuxo_check(file);
    if(file->type != 2 || !file->node) {
        file->error = FSE_INVALID_PARAMETER;
        return false;
    }
    // offset is unsigned, so a relative seek can only go forward.
    uint64_t target = from_start ? offset : file->position + offset;
    // A read-only handle cannot grow the file: the position stops at its end.
    if(target > file->node->size) {
        // From a size of 10, a seek to 20 makes a writer's file 20 bytes long and costs one
        // operation, while a reader ends at 10. Both calls return true.
        if(file->access & FSAM_WRITE) {
            if(!power()) {
                file->error = FSE_NOT_READY;
                return false;
            }
            resize(file->node, static_cast<size_t>(target));
        } else {
            target = file->node->size;
        }
    }
    file->position = target;
    file->error = FSE_OK;
    return true;
}

uint64_t storage_file_tell(File* file) {
    vuxo_check(file);
    return file->node ? file->position : 0;
}

bool storage_file_truncate(File* file) {
    vuxo_check(file);
    if(file->type != 2 || !file->node || !(file->access & FSAM_WRITE)) {
        // A node that is present means the handle is open but may not write; without one there is
        // no open file at all.
        file->error = file->node ? FSE_DENIED : FSE_INVALID_PARAMETER;
        return false;
    }
    if(!power()) {
        file->error = FSE_NOT_READY;
        return false;
    }
    resize(file->node, static_cast<size_t>(file->position));
    file->error = FSE_OK;
    return true;
}

uint64_t storage_file_size(File* file) {
    vuxo_check(file);
    return file->node ? file->node->size : 0;
}

bool storage_file_sync(File* file) {
    vuxo_check(file);
    return file->node != nullptr;
}

bool storage_file_eof(File* file) {
    vuxo_check(file);
    return file->node && file->position >= file->node->size;
}

bool storage_file_is_open(File* file) {
    vuxo_check(file);
    // True after a failed open as well, so the result of the open itself has to be used to learn
    // whether it worked.
    return file->type != 0;
}

bool storage_file_is_dir(File* file) {
    vuxo_check(file);
    return file->type == 1;
}

FS_Error storage_file_get_error(File* file) {
    vuxo_check(file);
    return file->error;
}

const char* storage_file_get_error_desc(File* file) {
    return storage_error_get_desc(storage_file_get_error(file));
}

bool storage_dir_open(File* file, const char* path) {
    vuxo_check(file && path);
    vuxo_check(file->type == 0);
    file->type = 1;
    state.open++;
    char* p = resolve(path);
    Node* n = find(p);
    free(p);
    file->node = nullptr;
    if(!n || !n->is_dir) {
        file->error = n ? FSE_DENIED : FSE_NOT_EXIST;
        return false;
    }
    // One handle at a time can list a directory, and remove refuses the directory while it is
    // being listed.
    if(n->exclusive) {
        file->error = FSE_ALREADY_OPEN;
        return false;
    }
    n->exclusive = true;
    file->node = n;
    // Children are not linked to their directory, so a listing walks the whole tree from its head.
    file->dir_cursor = state.head;
    file->error = FSE_OK;
    return true;
}

bool storage_dir_close(File* file) {
    vuxo_check(file);
    if(file->type != 1) {
        file->error = FSE_INVALID_PARAMETER;
        return false;
    }
    if(file->node) file->node->exclusive = false;
    file->node = nullptr;
    file->type = 0;
    state.open--;
    return true;
}

bool storage_dir_read(File* file, FileInfo* fileinfo, char* name, uint16_t name_length) {
    vuxo_check(file);
    if(file->type != 1 || !file->node) {
        file->error = FSE_INVALID_PARAMETER;
        return false;
    }
    const char* dir = file->node->path;
    const size_t dn = strlen(dir);
    for(Node* n = file->dir_cursor; n; n = n->next) {
        // A further slash in the rest means a deeper entry: in "/ext/a" the path "/ext/a/b" is
        // listed and "/ext/a/b/c" is not.
        if(is_below(n->path, dir) && !strchr(n->path + dn + 1, '/')) {
            // Moving on before returning lets the caller remove the entry it just got and carry on
            // listing.
            file->dir_cursor = n->next;
            if(fileinfo) {
                fileinfo->flags = n->is_dir ? FSF_DIRECTORY : 0;
                fileinfo->size = n->size;
            }
            if(name && name_length) {
                strncpy(name, n->path + dn + 1, name_length - 1);
                // strncpy leaves no terminator when it cuts a name, so one is set here; at most
                // name_length - 1 characters come through.
                name[name_length - 1] = '\0';
            }
            file->error = FSE_OK;
            return true;
        }
    }
    file->dir_cursor = nullptr;
    // The end of the listing is reported as false with this error, and further reads repeat it
    // until a rewind.
    file->error = FSE_NOT_EXIST;
    return false;
}

bool storage_dir_rewind(File* file) {
    vuxo_check(file);
    file->dir_cursor = state.head;
    return file->node != nullptr;
}

FS_Error storage_common_stat(Storage* storage, const char* path, FileInfo* fileinfo) {
    vuxo_check(storage && path);
    char* p = resolve(path);
    FS_Error e = on_volume(p) ? FSE_OK : FSE_INVALID_NAME;
    Node* n = find(p);
    free(p);
    if(e != FSE_OK) return e;
    if(!n) return FSE_NOT_EXIST;
    if(fileinfo) {
        fileinfo->flags = n->is_dir ? FSF_DIRECTORY : 0;
        fileinfo->size = n->size;
    }
    return FSE_OK;
}

bool storage_common_exists(Storage* storage, const char* path) {
    return storage_common_stat(storage, path, nullptr) == FSE_OK;
}

bool storage_file_exists(Storage* storage, const char* path) {
    FileInfo fi;
    // fi is filled only when stat succeeds, so the order of the two tests matters.
    return storage_common_stat(storage, path, &fi) == FSE_OK && !file_info_is_dir(&fi);
}

bool storage_dir_exists(Storage* storage, const char* path) {
    FileInfo fi;
    return storage_common_stat(storage, path, &fi) == FSE_OK && file_info_is_dir(&fi);
}

FS_Error storage_common_remove(Storage* storage, const char* path) {
    vuxo_check(storage && path);
    char* p = resolve(path);
    Node* n = find(p);
    FS_Error e = FSE_OK;
    if(!on_volume(p)) {
        e = FSE_INVALID_NAME;
    } else if(!n) {
        e = FSE_NOT_EXIST;
    } else if(n->exclusive || n->readers) {
        e = FSE_ALREADY_OPEN;
    } else if(strlen(p) == 4) {
        // On a volume, a path of four characters is a root, and the roots have to stay.
        e = FSE_DENIED;
    } else if(n->is_dir && storage_double_count_below(p)) {
        e = FSE_DENIED;
    } else if(!power()) {
        // The power is asked last, so a removal refused for another reason does not use up an
        // operation.
        e = FSE_NOT_READY;
    } else {
        unlink_node(n);
    }
    free(p);
    return e;
}

FS_Error storage_common_mkdir(Storage* storage, const char* path) {
    vuxo_check(storage && path);
    char* p = resolve(path);
    FS_Error e = FSE_OK;
    if(!on_volume(p)) {
        e = FSE_INVALID_NAME;
    } else if(find(p)) {
        e = FSE_EXIST;
    } else if(!parent_exists(p)) {
        e = FSE_NOT_EXIST;
    } else if(!power()) {
        e = FSE_NOT_READY;
    } else {
        add(p, true);
    }
    free(p);
    return e;
}

void storage_common_resolve_path_and_ensure_app_directory(Storage* storage, VuxoString* path) {
    vuxo_check(storage && path);
    const bool data = vuxo_string_start_with_str(path, "/data");
    char* p = resolve(vuxo_string_get_cstr(path));
    if(data) {
        const char* appid = vuxo_thread_get_appid(vuxo_thread_get_current_id());
        char dir[96];
        snprintf(dir, sizeof(dir), "/ext/apps_data/%s", appid ? appid : "system");
        // Both levels are added directly, without asking the power. The lookups keep a second call
        // from adding the same path twice.
        if(!find("/ext/apps_data")) add("/ext/apps_data", true);
        if(!find(dir)) add(dir, true);
    }
    vuxo_string_set_str(path, p);
    free(p);
}

FS_Error storage_sd_format(Storage* storage, const char* path) {
    vuxo_check(storage && path);
    if(strcmp(path, "/ext") != 0 && strcmp(path, "/bkp") != 0) return FSE_INVALID_NAME;
    for(Node* n = state.head; n;) {
        // Taken beforehand, because unlink_node frees n.
        Node* next = n->next;
        if(is_below(n->path, path)) {
            // Formatting under an open handle would leave it pointing at freed memory, so this
            // stops the test.
            vuxo_check(!n->exclusive && !n->readers);
            unlink_node(n);
        }
        n = next;
    }
    return FSE_OK;
}

const char* storage_error_get_desc(FS_Error error_id) {
    static const char* const texts[] = {"OK",
                                        "filesystem not ready",
                                        "file/dir already exist",
                                        "file/dir not exist",
                                        "invalid parameter",
                                        "access denied",
                                        "invalid name/path",
                                        "internal error",
                                        "function not implemented",
                                        "file is already open"};
    // The error value is the index, so the texts have to stay in the order of the FS_Error values.
    return error_id < VUXO_COUNT_OF(texts) ? texts[error_id] : "unknown error";
}

bool storage_simply_remove(Storage* storage, const char* path) {
    const FS_Error e = storage_common_remove(storage, path);
    // Only the end state counts: a path that was absent already is a success.
    return e == FSE_OK || e == FSE_NOT_EXIST;
}

bool storage_simply_mkdir(Storage* storage, const char* path) {
    const FS_Error e = storage_common_mkdir(storage, path);
    return e == FSE_OK || e == FSE_EXIST;
}

void storage_get_next_filename(Storage* storage, const char* dirname, const char* filename, const char* fileextension,
                               VuxoString* nextfilename, uint8_t max_len) {
    VuxoString* candidate = vuxo_string_alloc_printf("%s/%s%s", dirname, filename, fileextension);
    uint16_t num = 0;
    // With "a.txt" and "a1.txt" present, num goes to 1 and then 2, and "a2" is returned. The
    // extension is used for the lookup only.
    while(storage_common_stat(storage, vuxo_string_get_cstr(candidate), nullptr) == FSE_OK) {
        num++;
        vuxo_string_printf(candidate, "%s/%s%d%s", dirname, filename, num, fileextension);
    }
    if(num && strlen(filename) < max_len) {
        vuxo_string_printf(nextfilename, "%s%d", filename, num);
    } else {
        vuxo_string_printf(nextfilename, "%s", filename);
    }
    vuxo_string_free(candidate);
}

// Outside State, so storage_double_init does not reset it and tests have to compare differences.
static uint32_t storage_double_shutdowns = 0;

void storage_common_shutdown(Storage* storage) {
    (void)storage;
    storage_double_shutdowns++;
}

uint32_t storage_double_shutdown_count(void) {
    return storage_double_shutdowns;
}

} // extern "C"
