#include <gtest/gtest.h>

#include "nand/formats.h"
#include "nand/part_writer.h"
#include "nand_bench.h"
#include "options.h"

namespace {

const uint8_t fw1_type[2] = {0xC7, 0xC1};

// The CRC covers the 2048 data bytes of the page and not its spare, so table_data must hold at
// least nand_page_data bytes.
std::string crc_line(const bytes& table_data) {
    char line[64];
    std::snprintf(line, sizeof line, "crc = 0x%x \n\r", crc16_calc(table_data.data(), nand_page_data));
    return line;
}

// The text in out is replaced on each call, so after two writes it holds the second one's
// messages. The first block is no parameter: it comes from download_options.block_w_nmb, which has
// to be set beforehand.
int write_part(const bytes& part, const uint8_t type_id[2], std::string* out) {
    testing::internal::CaptureStdout();
    int result = nand_load_image_block(download_options.port_handle, part.data(),
                                       static_cast<int32_t>(part.size()), type_id);
    *out = messages(testing::internal::GetCapturedStdout());
    return result;
}

TEST(nand_part_writer, small_part_goes_to_block_24_with_its_record_in_two_table_copies) {
    nand_bench bench;
    download_options.block_w_nmb = 24;
    bytes part = pattern(5000, 1);
    std::string out;

    EXPECT_EQ(write_part(part, fw1_type, &out), 0);

    // Bytes 4-5 are the type id as passed, bytes 6-7 the number of blocks in the whole part (1)
    // and bytes 8-9 the index of this record (0), both low byte first.
    bytes slot0 = {0x87, 0xFF, 0x35, 0xFF, 0xC7, 0xC1, 0x01, 0x00, 0x00, 0x00};
    slot0.resize(32, 0xFF);
    // The block list starts at byte 32 with 16-bit entries, low byte first, so 0x18 0x00 is block
    // 24. Unused entries stay 0xFF up to the end of the 128-byte record.
    slot0.push_back(0x18);
    slot0.push_back(0x00);
    slot0.resize(128, 0xFF);
    bytes table = bench.data(16 * 64);
    EXPECT_EQ(bytes(table.begin(), table.begin() + 128), slot0);
    EXPECT_EQ(bytes(table.begin() + 128, table.end()), bytes(2048 - 128, 0xFF));
    uint16_t crc = crc16_calc(table.data(), nand_page_data);
    bytes spare(64, 0xFF);
    // Spare byte 0 stays 0xFF because 0x00 there marks a bad block. The CRC follows in bytes 2-3,
    // low byte first.
    spare[1] = 0xC4;
    spare[2] = static_cast<uint8_t>(crc);
    spare[3] = static_cast<uint8_t>(crc >> 8);
    EXPECT_EQ(bench.spare(16 * 64), spare);
    EXPECT_EQ(bench.page(17 * 64), bench.page(16 * 64));
    // Two good copies are enough, so the third table block is left alone.
    EXPECT_TRUE(block_erased(bench, 18));
    expect_part_in_blocks(bench, part, 0xC7, {24});
    EXPECT_EQ(download_options.block_w_nmb, 25);
    EXPECT_EQ(out, "fw_len = 5000 , block_w_total = 1, rec_w_total = 1\n\r"
                   "block_w_total=1 , block_w_done=0 , block_w_nmb=24  \n\r"
                   "image download done \n\r"
                   "partition_table record 0 is empty \n\r" +
                       crc_line(table) + "update partition_table done \n\r");
    // One block for the part and two for the table copies make three.
    EXPECT_EQ(count_lines_starting("sfwd "), 3);
}

TEST(nand_part_writer, part_of_49_blocks_takes_two_records) {
    nand_bench bench;
    download_options.block_w_nmb = 24;
    // 48 full blocks and 100 bytes more need 49 blocks. A record lists at most (128 - 32) / 2 = 48
    // of them, so 24-71 fill record 0 and 72 goes into record 1. Both carry the total 49 and
    // differ in their index.
    bytes part = pattern(48 * 131072 + 100, 2);
    std::string out;

    EXPECT_EQ(write_part(part, fw1_type, &out), 0);

    std::vector<uint16_t> first;
    for (uint16_t b = 24; b < 72; ++b)
        first.push_back(b);
    bytes table = bench.data(16 * 64);
    EXPECT_EQ(bytes(table.begin(), table.begin() + 128), table_record(0xC1C7, 49, 0, first));
    EXPECT_EQ(bytes(table.begin() + 128, table.begin() + 256), table_record(0xC1C7, 49, 1, {72}));
    EXPECT_EQ(bench.page(17 * 64), bench.page(16 * 64));
    std::vector<int32_t> blocks;
    for (int32_t b = 24; b <= 72; ++b)
        blocks.push_back(b);
    expect_part_in_blocks(bench, part, 0xC7, blocks);
    EXPECT_EQ(download_options.block_w_nmb, 73);
    // The done message comes once per record, not once per block, so 49 blocks print it twice.
    size_t done = 0;
    for (size_t at = out.find("image download done \n\r"); at != std::string::npos;
         at = out.find("image download done \n\r", at + 1))
        ++done;
    EXPECT_EQ(done, 2u);
    EXPECT_NE(out.find("partition_table record 1 is empty \n\r"), std::string::npos);
}

TEST(nand_part_writer, failing_block_is_skipped_without_a_mark) {
    nand_bench bench(nand_config({{30, bad_block_kind::stuck}}));
    download_options.block_w_nmb = 30;
    bytes part = pattern(3000, 3);
    std::string out;

    EXPECT_EQ(write_part(part, fw1_type, &out), 0);

    // The cursor moves to 31 while block_w_done stays 0: the same data is tried again in the next
    // block, and nothing of the part is lost.
    EXPECT_NE(out.find("nand_load_image_block, block 30 write fail! \n\r"
                       "block_w_total=1 , block_w_done=0 , block_w_nmb=31  \n\r"),
              std::string::npos)
        << out;
    EXPECT_TRUE(block_erased(bench, 30));
    expect_part_in_blocks(bench, part, 0xC7, {31});
    bytes table = bench.data(16 * 64);
    // The list names 31 alone, so whoever follows the record never meets the failed block.
    EXPECT_EQ(bytes(table.begin(), table.begin() + 128), table_record(0xC1C7, 1, 0, {31}));
    EXPECT_EQ(download_options.block_w_nmb, 32);
}

// 131073 bytes need two blocks, but 1023 is the last of the 1024. The first block is written, then
// the step to 1024 fails the range check and ends the call.
TEST(nand_part_writer, end_of_device_stops_the_part_unrecorded) {
    nand_bench bench;
    download_options.block_w_nmb = 1023;
    bytes part = pattern(131072 + 1, 4);
    std::string out;

    EXPECT_EQ(write_part(part, fw1_type, &out), -1);

    EXPECT_EQ(out, "fw_len = 131073 , block_w_total = 2, rec_w_total = 1\n\r"
                   "block_w_total=2 , block_w_done=0 , block_w_nmb=1023  \n\r"
                   "Error block_w_nmb>block_nmb 1024\n\r");
    // A record is written only after its blocks are done, so a part that ends early leaves the
    // table erased.
    EXPECT_TRUE(block_erased(bench, 16));
    // The block already written is not taken back.
    EXPECT_EQ(bench.data(1023 * 64), bytes(part.begin(), part.begin() + 2048));
}

// A board that stops answering must end the part, not have every block up to the end tried in turn.
TEST(nand_part_writer, silent_device_stops_the_part_at_the_first_block) {
    board_config config = nand_config();
    config.silent_after_frame = 1;
    nand_bench bench(config);
    download_options.block_w_nmb = 24;
    bytes part = pattern(5000, 5);
    std::string out;

    EXPECT_EQ(write_part(part, fw1_type, &out), -1);

    EXPECT_NE(out.find("nand_load_image_block, block 24 write fail! \n\r"
                       "nand_load_image_block, block 24: the device does not answer, stop !!! \n\r"),
              std::string::npos)
        << out;
    // The cursor stays at 24, whereas a bad block would have moved it on: silence is not blamed on
    // the block.
    EXPECT_EQ(download_options.block_w_nmb, 24);
    EXPECT_LT(fake_platform::now_ms(), 60u * 1000u);
}

// Sixteen records of 128 bytes fill the 2048-byte page, so the new record finds no empty slot. The
// part still goes to block 24 and the call returns 0, but no record names it.
TEST(nand_part_writer, full_table_loses_the_record_and_is_rewritten_unchanged) {
    nand_bench bench;
    std::vector<bytes> records;
    for (uint16_t s = 0; s < 16; ++s)
        records.push_back(
            table_record(static_cast<uint16_t>(0x0101 + s), 1, 0, {static_cast<uint16_t>(100 + s)}));
    bytes data, spare;
    table_page(records, &data, &spare);
    bench.put_page(16 * 64, data, spare);
    download_options.block_w_nmb = 24;
    bytes part = pattern(100, 5);
    std::string out;

    EXPECT_EQ(write_part(part, fw1_type, &out), 0);

    EXPECT_EQ(bench.data(16 * 64), data);
    EXPECT_EQ(bench.spare(16 * 64), spare);
    // Only block 16 was filled beforehand, so an equal page in 17 shows that the table really was
    // written again.
    EXPECT_EQ(bench.page(17 * 64), bench.page(16 * 64));
    EXPECT_EQ(out.find("is empty"), std::string::npos);
    expect_part_in_blocks(bench, part, 0xC7, {24});
}

// A table block whose writes do not stick still reads as erased after its mark: taking it as the
// source again would start every later record from an empty table.
TEST(nand_part_writer, stuck_table_block_is_no_source_for_the_next_record) {
    nand_bench bench(nand_config({{16, bad_block_kind::stuck}}));
    download_options.block_w_nmb = 24;
    const uint8_t fw2_type[2] = {0xC8, 0xB9};
    std::string out;

    EXPECT_EQ(write_part(pattern(100, 7), fw1_type, &out), 0);
    // The first call leaves its table in 17 and 18. This one has to take 17 as its source, or slot
    // 0 would lose the record of block 24.
    EXPECT_EQ(write_part(pattern(100, 8), fw2_type, &out), 0);

    bytes table = bench.data(17 * 64);
    EXPECT_EQ(bytes(table.begin(), table.begin() + 128), table_record(0xC1C7, 1, 0, {24}));
    EXPECT_EQ(bytes(table.begin() + 128, table.begin() + 256), table_record(0xB9C8, 1, 0, {25}));
    EXPECT_EQ(bench.page(18 * 64), bench.page(17 * 64));
}

TEST(nand_part_writer, failing_table_block_is_marked_and_the_copies_move_on) {
    nand_bench bench(nand_config({{16, bad_block_kind::corrupt}}));
    download_options.block_w_nmb = 24;
    bytes part = pattern(100, 6);
    std::string out;

    EXPECT_EQ(write_part(part, fw1_type, &out), 0);

    // The number in this message counts from the first table block, so block 0 is block 16 of the
    // device.
    EXPECT_NE(out.find("nand_load_image_block, block 0 write fail! \n\rupdate partition_table done \n\r"),
              std::string::npos)
        << out;
    // Unlike the stuck kind, a corrupt block can still take a mark in its spare.
    EXPECT_EQ(bench.spare(16 * 64)[0], 0x00);
    bytes table = bench.data(17 * 64);
    EXPECT_EQ(bytes(table.begin(), table.begin() + 128), table_record(0xC1C7, 1, 0, {24}));
    EXPECT_EQ(bench.page(18 * 64), bench.page(17 * 64));
    EXPECT_TRUE(block_erased(bench, 19));
}

// Zero blocks give zero records, and the call succeeds without sending a single command, not even
// one for the table.
TEST(nand_part_writer, empty_part_writes_nothing) {
    nand_bench bench;
    download_options.block_w_nmb = 24;
    std::string out;
    EXPECT_EQ(write_part({}, fw1_type, &out), 0);
    EXPECT_EQ(out, "fw_len = 0 , block_w_total = 0, rec_w_total = 0\n\r");
    EXPECT_TRUE(command_lines().empty());
}

struct copy_case {
    const char* name;
    int table_block;   // block of 16-19 that carries the table, or -1
    bool mark_16;      // block 16 carries a bad-block mark
    int corrupt_block; // a block of 20-23 whose copy fails, or -1
    const char* lines;
    int result;
    bool refused_16 = false; // block 16 failed earlier in the run and still holds an older table
};

void PrintTo(const copy_case& c, std::ostream* os) {
    *os << c.name;
}

class nand_table_copy : public testing::TestWithParam<copy_case> {};

TEST_P(nand_table_copy, copies_the_first_table_of_16_to_19_into_20_to_23) {
    const copy_case& c = GetParam();
    std::map<int, bad_block_kind> bad;
    if (c.corrupt_block >= 0)
        bad[c.corrupt_block] = bad_block_kind::corrupt;
    nand_bench bench(nand_config(bad));
    bytes data, spare;
    table_page({table_record(0xC1C7, 1, 0, {24})}, &data, &spare);
    if (c.mark_16) {
        bytes mark(64, 0xFF);
        mark[0] = 0x00;
        mark[1] = 0xC4;
        bench.put_page(16 * 64, data, mark);
    }
    if (c.refused_16) {
        bytes old_data, old_spare;
        table_page({table_record(0xD1C5, 1, 0, {900})}, &old_data, &old_spare);
        bench.put_page(16 * 64, old_data, old_spare);
        refuse_table_block(16);
    }
    if (c.table_block >= 0)
        bench.put_page(c.table_block * 64, data, spare);

    testing::internal::CaptureStdout();
    EXPECT_EQ(nand_partition_table_copy(), c.result);
    EXPECT_EQ(messages(testing::internal::GetCapturedStdout()), c.lines);

    for (int b = 20; b <= 23; ++b) {
        if (c.result != 0) {
            EXPECT_TRUE(block_erased(bench, b)) << b;
        } else if (b == c.corrupt_block) {
            EXPECT_EQ(bench.spare(b * 64)[0], 0x00) << b;
        } else {
            EXPECT_EQ(bench.data(b * 64), data) << b;
            EXPECT_EQ(bench.spare(b * 64), spare) << b;
        }
    }
    if (c.result != 0) {
        EXPECT_EQ(count_lines_starting("sfwd "), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(
    cases, nand_table_copy,
    testing::Values(copy_case{"marked_16_table_in_17", 17, true, -1,
                              "Nyx5 nand partition_table_copy 20-23\n\rBlock 16 is bad block!\n\r"
                              "partition_table read OK, Block 17 \n\rNyx5 nand partition_table_copy done\n\r",
                              0},
                    copy_case{"failing_copy_21", 16, false, 21,
                              "Nyx5 nand partition_table_copy 20-23\n\rpartition_table read OK, Block 16 \n\r"
                              "bolck 21 write fail! \n\rNyx5 nand partition_table_copy done\n\r",
                              0},
                    copy_case{"refused_16_holding_an_older_table", 17, false, -1,
                              "Nyx5 nand partition_table_copy 20-23\n\rBlock 16 is bad block!\n\r"
                              "partition_table read OK, Block 17 \n\rNyx5 nand partition_table_copy done\n\r",
                              0, true},
                    copy_case{"no_table", -1, false, -1,
                              "Nyx5 nand partition_table_copy 20-23\n\rBlock 16 is bad block!\n\r"
                              "Block 17 is bad block!\n\rBlock 18 is bad block!\n\rBlock 19 is bad block!\n\r"
                              "can not find partition table !\n\r",
                              -1}),
    [](const auto& info) { return info.param.name; });

} // namespace
