// The update stage the firmware branched into: the board kept the SRAM image in the state
// directory; the image holds the vector table and, at the reset address, the stage program.
#pragma once

#include <string>

// Writes the stage program out of "sram_image.bin" as "update_stage" in the state directory.
// False with the reason when the image holds no program at its reset address.
bool update_stage_extract(const std::string& state_dir, std::string* program, std::string* why);
// The firmware image the update stage installed ("firmware/tazu_firmware"), or "" when none.
std::string update_stage_installed_firmware(const std::string& state_dir);
