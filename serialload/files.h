// Whole-file reading and appending.
#pragma once

#include <cstdint>

// The whole file in one malloc'd buffer that the caller owns, its size in *length; null on failure.
uint8_t* read_fw_file(const char* name, int32_t* length);
// Appends length bytes to name, creating it when missing. 0 in every case.
int append_to_file(const char* name, const uint8_t* data, int32_t length);
