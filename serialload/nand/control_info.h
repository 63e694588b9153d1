// Lookup of flash_control_info.bin (and boot_recover.bin): current folder, then beside the executable.
#pragma once

#include <cstdint>

inline constexpr const char* control_info_name = "flash_control_info.bin";
// Pages 0 and 1 of a control block: the file must hold at least this much.
inline constexpr int32_t control_info_bytes = 4096;

// Reads name from the current folder, else from the executable's folder, printing the lookup lines.
// print_exe_path: print "exe path %s\n\r" first. Null when found in neither place. download_options
// fw_file is pointed at name.
uint8_t* read_beside_or_here(const char* name, int32_t* length, bool print_exe_path);

// flash_control_info.bin by the lookup above ("exe path" line included). Null, after a message, when
// it is found nowhere or holds fewer than control_info_bytes; the buffer is the caller's to free.
uint8_t* read_control_info(int32_t* length);
