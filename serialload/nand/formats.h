// NAND geometry, addressing, page and spare layouts, and the page CRC.
#pragma once

#include <cstdint>

inline constexpr int32_t nand_blocks = 1024;
inline constexpr int32_t nand_pages_per_block = 64;
inline constexpr int32_t nand_page_data = 2048;
inline constexpr int32_t nand_page_spare = 64;
inline constexpr int32_t nand_page_spare_w = 4;
inline constexpr int32_t nand_page_bytes = nand_page_data + nand_page_spare;          // 2112
inline constexpr int32_t nand_page_transfer = nand_page_data + nand_page_spare_w;     // 2052
inline constexpr int32_t nand_block_bytes = nand_pages_per_block * nand_page_bytes;   // 135168
inline constexpr int32_t nand_block_data = nand_pages_per_block * nand_page_data;     // 131072
inline constexpr int64_t nand_device_bytes = int64_t{nand_blocks} * nand_block_bytes; // 138412032

inline constexpr int32_t partition_table_slots = 16;
inline constexpr int32_t partition_record_bytes = 128;
inline constexpr int32_t partition_record_blocks = 48;
inline constexpr int32_t partition_block_list_offset = 32;

inline constexpr uint8_t spare_control_info = 0xD0;
inline constexpr uint8_t spare_partition_table = 0xC4;

// CRC-16/ARC parameters, read by crc16_calc on every call.
struct crc16_parameters {
    int width;
    uint16_t polynomial;
    bool reflect_input;
    bool reflect_output;
    uint16_t initial;
    uint16_t final_xor;
};
extern const crc16_parameters crc16_params;

uint16_t crc16_calc(const uint8_t* data, uint32_t length);

// value / unit rounded up (value >= 0, unit > 0).
int32_t ceil_div(int32_t value, int32_t unit);

// Spare bytes 0-3 of a control page: 0xFF, the page kind's marker, the CRC low byte first.
void set_spare_head(uint8_t* spare, uint8_t marker, uint16_t crc);
// Puts record into the lowest empty slot of a table page (none free: the record is dropped without a
// word) and seals the page: spare bytes FF C4 and the CRC of its data. Prints the slot and the CRC lines.
void add_table_record(uint8_t* page_with_spare, const uint8_t* record);

// Table blocks 16-23 that failed in this run, and the test for them.
void refuse_table_block(int32_t block);
bool table_block_refused(int32_t block);

// Spare bytes 0 and 1 of a partition_table page.
bool is_partition_table_page(const uint8_t* page_with_spare);

// Part block part_block (0-based) of a part of fw_len bytes in the device's page layout: each page that
// holds part bytes gets them (the rest of its data 0xFF) and the 64-byte spare template; every other
// byte of the block stays 0xFF.
void fill_part_block(uint8_t* block, const uint8_t* data, int32_t fw_len, int32_t part_block,
                     const uint8_t spare[nand_page_spare]);

// A partition_table_record, 128 bytes (multi-byte fields little-endian).
struct partition_table_record {
    uint8_t bytes[partition_record_bytes];
};
// Fills a record: tag, type_id (low, high), block_w_total, record_index, 0xFF filler; block_list left
// as the caller set it.
void fill_record_header(uint8_t* record, uint8_t type_low, uint8_t type_high, uint16_t block_w_total,
                        uint16_t record_index);
void set_block_list_entry(uint8_t* record, int entry, uint16_t block);
uint16_t block_list_entry(const uint8_t* record, int entry);
// Lowest slot whose type_id bytes are both 0xFF, or -1.
int find_empty_slot(const uint8_t* table_page_data);
