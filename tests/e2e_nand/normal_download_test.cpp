// Normal NAND downloads of crafted images onto the simulated device, compared byte for byte with the
// layout they must leave: control information in blocks 0 and 1, the table page in 16 and 17 with its
// copies in 20-23, every part from block 24 in walk order, everything else erased.
#include <functional>

#include "image_builder.h"
#include "nand_run.h"

namespace {

using normal_download = nand_e2e;

TEST_F(normal_download, lays_out_an_image_with_every_kind_of_part) {
    std::vector<image_part> parts = every_kind_parts();
    run_folder f = folder(build_image(parts));
    nand_run run = run_native(f.dir, {}, nand_args());
    ASSERT_EQ(run.error, "");

    EXPECT_EQ(run.program.status, 0) << run.program.out;
    std::vector<placed_part> placed;
    nand_device want = downloaded_device(parts, f.control_info, &placed);
    ASSERT_EQ(placed.back().blocks.back(), 34); // eleven part blocks, firmware_1 taking two
    EXPECT_EQ(first_difference(run.device, want), "");

    const std::string& out = run.program.out;
    EXPECT_TRUE(has_lines_in_order(
        out, {"Flash chip ID is 0xc2 0xda 0x90 \n\r", "Nyx5 nand flash normal write\n\r",
              "flash_control_info done for download \n\r",
              "certificate_1 str_address = 0x5000, fw_w_len = 1500\n\r",
              "certificate_2 str_address = 0x6000, fw_w_len = 2048\n\r",
              "ISP IQ Data str_address = 0x34000, fw_w_len = 5000\n\r",
              "boot_1 str_address = 0x7000, fw_w_imglen = 7096\n\r",
              "boot_2 str_address = 0x9000, fw_w_imglen = 9000\n\r",
              "firmware_1 str_address = 0xc000, fw_w_imglen = 134072\n\r",
              "block_w_total=2 , block_w_done=1 , block_w_nmb=30  \n\r",
              "firmware_2 str_address = 0x2d000, fw_w_imglen = 20000\n\r",
              "NN str_address = 0x32000, fw_w_imglen = 5096\n\r",
              "Other FW str_address = 0x3000, fw_w_len = 3000\n\r",
              "Other FW str_address = 0x4000, fw_w_len = 700\n\r", "partition_table record 9 is empty \n\r",
              "Nyx5 nand partition_table_copy 20-23\n\r", "partition_table read OK, Block 16 \n\r",
              "Nyx5 nand partition_table_copy done\n\r"}));
    EXPECT_EQ(count_of(out, "image.bin length = "), 2) << out;
    EXPECT_EQ(count_of(out, "fail"), 0) << out;
    // A run without -r ends without a final line.
    EXPECT_EQ(out.substr(out.size() - 2), "\n\r");
}

// A device whose block 18 carries a bad-block mark and some old data, and whose block 19 holds a stale
// table that the download must erase.
nand_device with_marked_table_block() {
    nand_device dev;
    std::string spare(64, '\xFF');
    spare[0] = '\x00';
    dev.write_full_page(18 * 64, pattern_bytes(2048, 31), spare);
    dev.write_full_page(18 * 64 + 7, pattern_bytes(2048, 32), std::string(64, '\x11'));
    std::string stale = table_data({{0xC1C7, "x", {900}}});
    dev.write_page_with_spare4(19 * 64, stale, table_spare4(stale));
    return dev;
}

// The device after an earlier download of other parts, whose table fills blocks 16, 17 and 20-23.
nand_device earlier_download() {
    return downloaded_device(every_kind_parts(), control_info_file(3));
}

struct fault_case {
    const char* name;
    std::vector<std::string> sim_args;
    std::function<nand_device()> preload; // null: an erased device
    std::vector<int> control_info_blocks;
    std::set<int> failing_part_blocks;
    std::vector<int> table_blocks;
    std::function<void(nand_device&)> also; // what else the device must hold
    std::vector<std::string> lines;
};

// Test names and failure messages show the case by its name.
void PrintTo(const fault_case& c, std::ostream* os) {
    *os << c.name;
}

std::vector<fault_case> fault_cases() {
    return {
        {"control_info_block_fails",
         {"--bad-block", "0:corrupt"},
         nullptr,
         {1, 2},
         {},
         {16, 17, 20, 21, 22, 23},
         [](nand_device& dev) {
             // Marked twice: the second mark carries page 1's read-back, erased but for the byte the
             // block corrupts, with spare byte 0 cleared.
             std::string data(2048, '\xFF');
             data[0] = '\x00';
             std::string spare4 = {'\x00', '\xFF', '\xFF', '\xFF'};
             dev.write_page_with_spare4(0, data, spare4);
         },
         {"nand_flash_normal_write, block 0 write fail! \n\r",
          "nand_flash_normal_write, block 0 write fail! \n\r", "flash_control_info done for download \n\r"}},
        {"marked_table_block_is_left_alone",
         {},
         with_marked_table_block,
         {0, 1},
         {},
         {16, 17, 20, 21, 22, 23},
         [](nand_device& dev) {
             nand_device old = with_marked_table_block();
             dev.raw.replace(18 * block_bytes, block_bytes, old.block(18));
         },
         {"flash_control_info done for download \n\r", "data[18] 0x0 \n\r", "Block 18 is bad block!\n\r",
          "partition_table read OK, Block 16 \n\r"}},
        // Only a comparison of all four spare bytes sees the change.
        {"control_info_block_differs_in_spare_byte_3_only",
         {"--bad-block", "0:corrupt-spare"},
         nullptr,
         {1, 2},
         {},
         {16, 17, 20, 21, 22, 23},
         [](nand_device& dev) {
             // The second mark carries page 1's read-back: erased, spare byte 3 changed, spare byte 0
             // cleared.
             dev.write_page_with_spare4(0, std::string(2048, '\xFF'), {'\x00', '\xFF', '\xFF', '\x00'});
         },
         {"nand_flash_normal_write, block 0 write fail! \n\r",
          "nand_flash_normal_write, block 0 write fail! \n\r", "flash_control_info done for download \n\r"}},
        // Blocks 0-4 take no write and stay erased; the search ends with block 5, one copy short.
        {"control_info_only_in_block_5",
         {"--bad-block", "0:stuck", "--bad-block", "1:stuck", "--bad-block", "2:stuck", "--bad-block",
          "3:stuck", "--bad-block", "4:stuck"},
         nullptr,
         {5},
         {},
         {16, 17, 20, 21, 22, 23},
         nullptr,
         {"nand_flash_normal_write, block 4 write fail! \n\r",
          "nand_flash_normal_write, block 4 write fail! \n\r", "flash_control_info done for download \n\r"}},
        // Block 16 neither erases nor keeps a write, its bad-block mark included, and holds the earlier
        // table to the end: neither the table updates nor the copy into 20-23 may take it.
        {"frozen_table_block_holding_an_earlier_table",
         {"--bad-block", "16:frozen"},
         earlier_download,
         {0, 1},
         {},
         {17, 18, 20, 21, 22, 23},
         [](nand_device& dev) {
             nand_device old = earlier_download();
             dev.raw.replace(16 * block_bytes, block_bytes, old.block(16));
             // The earlier parts beyond the four blocks of this download stay where they were.
             dev.raw.replace(28 * block_bytes, 7 * block_bytes, old.blocks(28, 35));
         },
         {"sne fail,block_address=0x10\n\r", "nand_load_image_block, block 0 write fail! \n\r",
          "update partition_table done \n\r", "Nyx5 nand partition_table_copy 20-23\n\r",
          "Block 16 is bad block!\n\r", "partition_table read OK, Block 17 \n\r",
          "Nyx5 nand partition_table_copy done\n\r"}},
        {"part_block_that_fails_is_skipped",
         {"--bad-block", "25:stuck"},
         nullptr,
         {0, 1},
         {25},
         {16, 17, 20, 21, 22, 23},
         nullptr,
         {"boot_1 str_address = 0x3000, fw_w_imglen = 6000\n\r",
          "nand_load_image_block, block 25 write fail! \n\r",
          "block_w_total=1 , block_w_done=0 , block_w_nmb=26  \n\r",
          "block_w_total=2 , block_w_done=1 , block_w_nmb=28  \n\r"}},
    };
}

class normal_download_faults : public nand_e2e, public ::testing::WithParamInterface<fault_case> {};

TEST_P(normal_download_faults, leave_the_layout_around_the_failed_block) {
    const fault_case& c = GetParam();
    std::vector<image_part> parts = small_parts();
    run_folder f = folder(build_image(parts));
    nand_device preload = c.preload ? c.preload() : nand_device();
    sim_setup sim{c.sim_args, c.preload ? &preload : nullptr};
    nand_run run = run_native(f.dir, sim, nand_args());
    ASSERT_EQ(run.error, "");

    EXPECT_EQ(run.program.status, 0) << run.program.out;
    nand_device want;
    put_control_info(want, f.control_info, c.control_info_blocks);
    std::vector<placed_part> placed = lay_parts(want, 24, walk_order(parts), c.failing_part_blocks);
    put_table(want, placed, c.table_blocks);
    if (c.also)
        c.also(want);
    EXPECT_EQ(first_difference(run.device, want), "");
    EXPECT_TRUE(has_lines_in_order(run.program.out, c.lines));
}

INSTANTIATE_TEST_SUITE_P(cases, normal_download_faults, ::testing::ValuesIn(fault_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
