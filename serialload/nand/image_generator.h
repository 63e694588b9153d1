#pragma once
#include <cstdint>
int nand_generate_image();
int nand_generate_image_block(const uint8_t* data, int32_t fw_len, const uint8_t type_id[2]);
