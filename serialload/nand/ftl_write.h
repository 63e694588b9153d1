/*
 * Writes raw data from block block_s, replacing failed blocks from block_bs upward.
 */
#pragma once
#include <cstdint>
class serial_device;
int nand_load_ftl_block(serial_device* port, const uint8_t* data, int32_t fw_len, int32_t block_s,
                        int32_t block_bs);
