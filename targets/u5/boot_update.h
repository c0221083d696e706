/* The boot-to-update path: with the boot mode Update, main loads the update stage named by the
 * prepared manifest from the card into SRAM and starts it. */
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

/* Returns only when the stage was not started (the caller resets into a normal start). */
void platform_boot_to_update(void);

#ifdef __cplusplus
}
#endif
