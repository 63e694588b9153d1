/*
 * Builds and reads the byte layouts stored in flash: table records, page data with spare bytes,
 * and the CRC that seals a page. add_table_record ties these together by finding a slot, copying
 * the record in and then computing the CRC over the result. The functions work on buffers the
 * caller owns and sizes, apart from the table block refusals, which are kept as bits in
 * download_options.
 */
#include "nand/formats.h"

#include <cstdio>
#include <cstring>

#include "options.h"

const crc16_parameters crc16_params = {16, 0x8005, true, true, 0x0000, 0x0000};

namespace {

// Reverses the lowest bits of value and drops those above: 0x01 over 8 bits becomes 0x80.
uint32_t reflect(uint32_t value, int bits) {
    uint32_t result = 0;
    for (int i = 0; i < bits; ++i) {
        result = (result << 1) | (value & 1u);
        value >>= 1;
    }
    return result;
}

} // namespace

// Bit by bit: control pages are few, and the parameters stay visible in one place.
uint16_t crc16_calc(const uint8_t* data, uint32_t length) {
    // Empty input gives 0x0000, and so does data of zeros alone. The single byte 0x01 gives
    // 0xC0C1: it is fed in as 0x80, the register ends at 0x8303, and the final reflection turns
    // that round.
    const crc16_parameters& p = crc16_params;
    const uint32_t top_bit = 1u << (p.width - 1);
    // For width 16 the top bit is 0x8000 and the mask 0xFFFF; the mask drops the bit that each
    // shift pushes out of the register.
    const uint32_t mask = (top_bit << 1) - 1u;
    uint32_t crc = p.initial & mask;
    for (uint32_t n = 0; n < length; ++n) {
        uint32_t byte = p.reflect_input ? reflect(data[n], 8) : data[n];
        for (int bit = 7; bit >= 0; --bit) {
            bool feedback = ((crc & top_bit) != 0) != (((byte >> bit) & 1u) != 0);
            crc = (crc << 1) & mask;
            if (feedback)
                crc ^= p.polynomial;
        }
    }
    if (p.reflect_output)
        crc = reflect(crc, p.width);
    return static_cast<uint16_t>((crc ^ p.final_xor) & mask);
}

void fill_record_header(uint8_t* record, uint8_t type_low, uint8_t type_high, uint16_t block_w_total,
                        uint16_t record_index) {
    static constexpr uint8_t record_tag[4] = {0x87, 0xFF, 0x35, 0xFF};
    std::memcpy(record, record_tag, sizeof record_tag);
    record[4] = type_low;
    record[5] = type_high;
    record[6] = static_cast<uint8_t>(block_w_total & 0xFF);
    record[7] = static_cast<uint8_t>(block_w_total >> 8);
    record[8] = static_cast<uint8_t>(record_index & 0xFF);
    record[9] = static_cast<uint8_t>(record_index >> 8);
    // The filler ends at byte 31, so block list entries may be set before or after this call.
    std::memset(record + 10, 0xFF, partition_block_list_offset - 10);
}

void set_block_list_entry(uint8_t* record, int entry, uint16_t block) {
    // entry must be 0 to 47: entry 47 takes bytes 126 and 127, the last two of the record.
    uint8_t* at = record + partition_block_list_offset + 2 * entry;
    at[0] = static_cast<uint8_t>(block & 0xFF);
    at[1] = static_cast<uint8_t>(block >> 8);
}

uint16_t block_list_entry(const uint8_t* record, int entry) {
    const uint8_t* at = record + partition_block_list_offset + 2 * entry;
    return static_cast<uint16_t>(at[0] | (at[1] << 8));
}

int find_empty_slot(const uint8_t* table_page_data) {
    for (int s = 0; s < partition_table_slots; ++s) {
        const uint8_t* slot = table_page_data + s * partition_record_bytes;
        // A record whose type bytes are both 0xFF would count as free and be overwritten by the
        // next one.
        if (slot[4] == 0xFF && slot[5] == 0xFF)
            return s;
    }
    return -1;
}

int32_t ceil_div(int32_t value, int32_t unit) {
    // Adding the remainder's block separately avoids the overflow that value + unit - 1 could
    // cause near the top of the range. 2049 over 2048 gives 2; zero and below give 0.
    return value <= 0 ? 0 : value / unit + (value % unit != 0 ? 1 : 0);
}

void set_spare_head(uint8_t* spare, uint8_t marker, uint16_t crc) {
    spare[0] = 0xFF;
    spare[1] = marker;
    spare[2] = static_cast<uint8_t>(crc & 0xFF);
    spare[3] = static_cast<uint8_t>(crc >> 8);
}

bool is_partition_table_page(const uint8_t* page_with_spare) {
    return page_with_spare[nand_page_data] == 0xFF &&
           page_with_spare[nand_page_data + 1] == spare_partition_table;
}

void fill_part_block(uint8_t* block, const uint8_t* data, int32_t fw_len, int32_t part_block,
                     const uint8_t spare[nand_page_spare]) {
    std::memset(block, 0xFF, nand_block_bytes);
    for (int32_t j = 0; j < nand_pages_per_block; ++j) {
        // 64-bit arithmetic keeps the offset from overflowing for parts near 2 GB. Page 0 of part
        // block 1 starts at 131072, so a part of 131073 bytes puts one byte there.
        int64_t offset = (int64_t{part_block} * nand_pages_per_block + j) * nand_page_data;
        if (offset >= fw_len)
            break;
        int64_t n = fw_len - offset < nand_page_data ? fw_len - offset : nand_page_data;
        uint8_t* page = block + j * nand_page_bytes;
        std::memcpy(page, data + offset, static_cast<size_t>(n));
        // Pages past the end of the part are never reached, so their spare bytes keep the erased
        // value.
        std::memcpy(page + nand_page_data, spare, nand_page_spare);
    }
}

void refuse_table_block(int32_t block) {
    if (block >= 16 && block <= 23)
        download_options.table_blocks_refused |= 1u << (block - 16);
}

bool table_block_refused(int32_t block) {
    return block >= 16 && block <= 23 && ((download_options.table_blocks_refused >> (block - 16)) & 1u) != 0;
}

void add_table_record(uint8_t* page_with_spare, const uint8_t* record) {
    int slot = find_empty_slot(page_with_spare);
    if (slot >= 0) {
        std::printf("partition_table record %d is empty \n\r", slot);
        std::memcpy(page_with_spare + slot * partition_record_bytes, record, partition_record_bytes);
    }
    // The CRC is taken after the record is in place, and over the 2048 data bytes without the
    // spare. Spare bytes from the fifth on are left as they were.
    uint16_t crc = crc16_calc(page_with_spare, nand_page_data);
    std::printf("crc = 0x%lx \n\r", static_cast<unsigned long>(crc));
    set_spare_head(page_with_spare + nand_page_data, spare_partition_table, crc);
}
