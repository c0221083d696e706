/* Exit codes of the firmware process, acted on by the launcher. */
#pragma once

#define BOARD_EXIT_STOP 0
#define BOARD_EXIT_RESET 40
#define BOARD_EXIT_POWER_OFF 41
#define BOARD_EXIT_BOOTLOADER 42
#define BOARD_EXIT_UPDATE_STAGE 43
#define BOARD_EXIT_CRASH 44
