#pragma once
#include <cstdint>
// Appends the data bytes of pages block_os * 64 to block_e * 64 to "flash_log.bin". 0, also for an
// empty range (block_os above block_e, wherever the two lie); -1 when the range leaves the device, a
// page does not come or the file cannot take it.
int nand_dump_blocks(int32_t block_os, int32_t block_e);
