#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "nand/formats.h"

namespace {

TEST(formats, crc16_calc_is_crc16_arc) {
    const struct {
        std::vector<uint8_t> data;
        uint16_t crc;
    } cases[] = {
        {{'1', '2', '3', '4', '5', '6', '7', '8', '9'}, 0xBB3D},
        {{}, 0x0000},
        {{0x01}, 0xC0C1}, // a reflected algorithm: the low bit of the byte enters first
        {{0x80}, 0xA001},
    };
    for (const auto& c : cases)
        EXPECT_EQ(crc16_calc(c.data.data(), static_cast<uint32_t>(c.data.size())), c.crc);
}

TEST(formats, record_layout) {
    uint8_t record[partition_record_bytes];
    std::memset(record, 0xFF, sizeof record);
    set_block_list_entry(record, 0, 24);
    fill_record_header(record, 0xC7, 0xC1, 1, 0);

    std::vector<uint8_t> want = {0x87, 0xFF, 0x35, 0xFF, 0xC7, 0xC1, 0x01, 0x00, 0x00, 0x00};
    want.insert(want.end(), 22, 0xFF);
    want.push_back(0x18);
    want.push_back(0x00);
    want.insert(want.end(), 47 * 2, 0xFF);
    EXPECT_EQ(std::vector<uint8_t>(record, record + sizeof record), want);
    EXPECT_EQ(block_list_entry(record, 0), 24);
    EXPECT_EQ(block_list_entry(record, 1), 0xFFFF);

    // Multi-byte fields are little-endian, the header leaves the block list alone.
    set_block_list_entry(record, 47, 0x0302);
    fill_record_header(record, 0x01, 0x02, 0x1234, 0x0506);
    EXPECT_EQ(record[6], 0x34);
    EXPECT_EQ(record[7], 0x12);
    EXPECT_EQ(record[8], 0x06);
    EXPECT_EQ(record[9], 0x05);
    EXPECT_EQ(record[126], 0x02);
    EXPECT_EQ(record[127], 0x03);
    EXPECT_EQ(block_list_entry(record, 0), 24);
}

TEST(formats, find_empty_slot) {
    std::vector<uint8_t> page(nand_page_data, 0xFF);
    EXPECT_EQ(find_empty_slot(page.data()), 0);

    for (int s = 0; s < partition_table_slots; ++s)
        fill_record_header(page.data() + s * partition_record_bytes, 0xC7, 0xC1, 1, 0);
    EXPECT_EQ(find_empty_slot(page.data()), -1);

    // Only both type bytes at 0xFF make a slot empty; a 0xFFFF record is overwritten by the next one.
    page[5 * partition_record_bytes + 4] = 0xFF;
    EXPECT_EQ(find_empty_slot(page.data()), -1);
    page[9 * partition_record_bytes + 4] = 0xFF;
    page[9 * partition_record_bytes + 5] = 0xFF;
    EXPECT_EQ(find_empty_slot(page.data()), 9);
}

} // namespace
