// NOR download, verify-only and erase runs.
#pragma once

#include <cstdint>

// 0, or -1 .. -8.
int nor_download(int32_t xmodem_mode, const char* image_name);
