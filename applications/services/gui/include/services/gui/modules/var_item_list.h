/*
 * Value list: rows of a label and a value editor (a number with a step, a time in minutes, a
 * choice from texts, or a switch). Navigating, Short Up and Down move the focus (no wrap-around)
 * and Ok or Start starts editing the focused row; editing, Up and Down step the value, Ok or
 * Start stops editing, and Back stops editing and reports the value (Back while navigating is
 * left to the application). Every change by a key calls the row's callback.
 *
 * Steps stay on the grid min, min + step, ... max: from a value off that grid (set with
 * var_item_set_value) a step up goes to the next grid value above and a step down to the next one
 * below, never past min or max.
 *
 * All calls under the GUI lock; callbacks run on the GUI thread with the lock held. Misuse halts:
 * a NULL list, parent, label or choice array, an empty selector, max below min ("Range error: min
 * > max"), a range the step does not divide ("Step error: range must be evenly divisible").
 */
#pragma once

#include <services/gui/widget.h>

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct VarItemList VarItemList;
typedef struct VarItem VarItem;

typedef enum {
    VarItemFlagMinIsInf = 1, /* the minimum shows as "∞" */
    VarItemFlagMaxIsInf = 2, /* the maximum shows as "∞" */
} VarItemFlag;

typedef enum {
    VarItemTypeSpinbox = 0,
    VarItemTypeTimebox = 1,
    VarItemTypeSelector = 2,
    VarItemTypeSwitch = 3,
    VarItemTypeMax = 4,
} VarItemType;

typedef struct {
    const char* key;
    int32_t value;
} VarItemKeyValue;

typedef void (*VarItemChangeCallback)(VarItem* item, void* context);

VarItemList* var_item_list_alloc(Widget* parent);
void var_item_list_free(VarItemList* list);
Widget* var_item_list_get_base(VarItemList* list);

/* Each row starts at min; texts are copied. */
VarItem* var_item_list_add_spinbox(VarItemList* list, const char* label, const char* suffix, int32_t min, int32_t max,
                                   int32_t step, VarItemChangeCallback callback, void* context);
/* Minutes: "1:30", "2 h", "45 m". */
VarItem* var_item_list_add_timebox(VarItemList* list, const char* label, int32_t min_mn, int32_t max_mn,
                                   int32_t step_mn, VarItemChangeCallback callback, void* context);
/* The value is the index of the choice. */
VarItem* var_item_list_add_selector(VarItemList* list, const char* label, const char* suffix, const char* const* texts,
                                    uint32_t count, VarItemChangeCallback callback, void* context);
VarItem* var_item_list_add_selector_key_value(VarItemList* list, const char* label, const char* suffix,
                                              const VarItemKeyValue* entries, uint32_t count,
                                              VarItemChangeCallback callback, void* context);
/* "Off" (0) or "On" (1). */
VarItem* var_item_list_add_switch(VarItemList* list, const char* label, VarItemChangeCallback callback, void* context);

/* Clamped to the row's range; no callback. */
void var_item_set_value(VarItem* item, int32_t value);
/* The first index whose entry has that value; none: the last index. `entries` are the row's. */
void var_item_set_value_key_value(VarItem* item, const VarItemKeyValue* entries, int32_t value);
int32_t var_item_get_value(const VarItem* item);
void var_item_set_flags(VarItem* item, uint32_t flags);
/* The value text as shown. */
const char* var_item_get_text(const VarItem* item);

#ifdef __cplusplus
}
#endif
