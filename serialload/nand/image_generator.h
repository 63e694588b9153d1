// The raw NAND image generator (-G): the whole device, data and spare bytes, built in memory and
// appended to flash_nand_generate_image.bin.
#pragma once

#include <cstdint>

inline constexpr const char* generated_image_name = "flash_nand_generate_image.bin";
inline constexpr const char* boot_recover_name = "boot_recover.bin";

// 0 when the image has been appended to the output file, -1 (after a message) otherwise.
int nand_generate_image();
// The in-memory part writer: places the part into download_options.block_image_buffer from
// block_w_nmb upward and keeps the table in image blocks 16 and 17. 0, or -1 when the image is full.
int nand_generate_image_block(const uint8_t* data, int32_t fw_len, const uint8_t type_id[2]);
