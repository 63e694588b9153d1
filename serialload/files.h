// Whole-file reading and appending.
#pragma once

#include <cstdint>

// The whole file in one malloc'd buffer that the caller owns, its size in *length; null on failure.
uint8_t* read_fw_file(const char* name, int32_t* length);
// Appends length bytes to name, creating it when missing. 0 when every byte reached the file; -1 when
// it could not be opened or the write came up short (nothing is printed either way).
int append_to_file(const char* name, const uint8_t* data, int32_t length);
