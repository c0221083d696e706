// The element arrays the HTTP side fills and the canvas copies.
#include <services/canvas/canvas.h>

#include <vuxo/core/check.h>

#include <stdlib.h>
#include <string.h>

namespace {

// Manages the heap ownership behind arrays of canvas elements. An element is a plain struct whose
// type says which union member, and so which text pointers, are in use; copying and clearing both
// switch on it and must cover the same fields. Pushing moves the pointers and zeroes the source,
// while copying duplicates them, so each text has one owner. A zeroed element or array holds
// nothing and can be cleared again.
char* copy_text(const char* text) {
    return text ? strdup(text) : nullptr;
}

VuxoString* copy_string(const VuxoString* s) {
    return s ? vuxo_string_alloc_set(s) : nullptr;
}

void free_string(VuxoString* s) {
    if(s) vuxo_string_free(s);
}

// The plain assignment brings over the numbers but also the source's pointers. Each of those must
// then be replaced by a copy, or both elements would free the same text. dst may be raw memory:
// its old content is not read.
void copy_element(CanvasElement* dst, const CanvasElement* src) {
    *dst = *src;
    dst->id = copy_text(src->id);
    switch(src->type) {
    case CanvasElementTypeImage: dst->image.file_path = copy_string(src->image.file_path); break;
    case CanvasElementTypeAnimPlayer:
        dst->anim_player.file_path = copy_string(src->anim_player.file_path);
        dst->anim_player.section = copy_string(src->anim_player.section);
        break;
    case CanvasElementTypeText: dst->text.text_str = copy_text(src->text.text_str); break;
    case CanvasElementTypeCountdown: break;
    }
}

// Doubles from 4 until count fits: an empty array asked for 9 goes 4, 8, 16. The new slots are
// uninitialised, so callers fill them before raising count.
void reserve(CanvasElementsArray* array, size_t count) {
    if(count <= array->capacity) return;
    size_t capacity = array->capacity ? array->capacity * 2 : 4;
    while(capacity < count) capacity *= 2;
    auto* items = static_cast<CanvasElement*>(realloc(array->items, capacity * sizeof(CanvasElement)));
    vuxo_check(items);
    array->items = items;
    array->capacity = capacity;
}

} // namespace

extern "C" {

void canvas_element_clear(CanvasElement* element) {
    free(element->id);
    switch(element->type) {
    case CanvasElementTypeImage: free_string(element->image.file_path); break;
    case CanvasElementTypeAnimPlayer:
        free_string(element->anim_player.file_path);
        free_string(element->anim_player.section);
        break;
    case CanvasElementTypeText: free(element->text.text_str); break;
    case CanvasElementTypeCountdown: break;
    }
    // Comes last because type is needed above. Zero is also the image type with a null path, so a
    // second clear finds nothing to free.
    memset(element, 0, sizeof(*element));
}

// The element must not lie in the same array, as reserve may move the storage.
void canvas_elements_array_push_move(CanvasElementsArray* array, CanvasElement* element) {
    reserve(array, array->count + 1);
    array->items[array->count++] = *element;
    memset(element, 0, sizeof(*element));
}

void canvas_elements_array_copy(CanvasElementsArray* dst, const CanvasElementsArray* src) {
    vuxo_check(dst->count == 0);
    reserve(dst, src->count);
    for(size_t i = 0; i < src->count; i++) copy_element(&dst->items[i], &src->items[i]);
    dst->count = src->count;
}

void canvas_elements_array_clear(CanvasElementsArray* array) {
    for(size_t i = 0; i < array->count; i++) canvas_element_clear(&array->items[i]);
    free(array->items);
    *array = CanvasElementsArray{};
}

} // extern "C"
