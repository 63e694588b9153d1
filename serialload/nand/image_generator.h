// The raw NAND image generator (-G): the whole device, data and spare bytes, appended to
// flash_nand_generate_image.bin. The device is laid out first and then written in block order, so it
// is never held in memory whole.
#pragma once

#include <cstdint>

inline constexpr const char* generated_image_name = "flash_nand_generate_image.bin";
inline constexpr const char* boot_recover_name = "boot_recover.bin";

// For a generator run, before its first read of the -f image: the run reads the image, frees it, and
// the generator reads it again, so the allocator is asked to keep a large read in its heap and not to
// hand freed memory back, and the second read lands in memory the first has already faulted in. Where
// the C library offers no such setting it does nothing.
void prepare_generator_memory();
// 0 when the image has been appended to the output file, -1 (after a message) otherwise.
int nand_generate_image();
// The generator's part writer: places the part into the device layout from block_w_nmb upward and
// keeps the table in blocks 16 and 17. 0, or -1 when the device is full. The layout refers to data
// without a copy: it must stay readable until the layout is reset.
int nand_generate_image_block(const uint8_t* data, int32_t fw_len, const uint8_t type_id[2]);

// An all-erased layout, which refers to no part's bytes any more.
void generated_layout_reset();
// The nand_block_bytes that block holds in the layout as it stands.
void generated_layout_block(int32_t block, uint8_t* out);
