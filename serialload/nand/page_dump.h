#pragma once
#include <cstdint>
int nand_dump_blocks(int32_t block_os, int32_t block_e);
