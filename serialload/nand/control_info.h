// Lookup of flash_control_info.bin (and boot_recover.bin): current folder, then beside the executable.
#pragma once

#include <cstdint>

// Reads name from the current folder, else from the executable's folder, printing the lookup lines.
// print_exe_path: print "exe path %s\n\r" first. Null when found in neither place.
uint8_t* read_beside_or_here(const char* name, int32_t* length, bool print_exe_path);
