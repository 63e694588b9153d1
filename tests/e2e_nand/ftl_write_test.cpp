// FTL raw writes (-w block_s block_bs): the file in consecutive blocks, a failing block replaced from the
// backup pool and recorded in the ftl_table of blocks 1020-1023.
#include "image_builder.h"
#include "nand_run.h"

namespace {

using ftl_write = nand_e2e;

void put_ftl_table(nand_device& dev, const std::vector<std::pair<int, int>>& replacements,
                   std::vector<int> blocks) {
    std::string table = ftl_table_data(replacements);
    for (int b : blocks)
        dev.write_page_with_spare4(b * pages_per_block, table, std::string(4, '\xFF'));
}

TEST_F(ftl_write, replaces_failing_blocks_from_the_pool_and_records_them) {
    // Six file blocks for 100-105; 103 and 105 fail, and so does the first candidate 900, so the gap grows
    // to 902 and the next bad block starts at 903.
    std::string file = pattern_bytes(5 * block_data_bytes + 1000, 41);
    run_folder f = folder(file);
    sim_setup sim{{"--bad-block", "103:stuck", "--bad-block", "105:stuck", "--bad-block", "900:stuck"}};
    nand_run run = run_native(f.dir, sim, nand_args({"-w", "100", "900"}));
    ASSERT_EQ(run.error, "");

    EXPECT_EQ(run.program.status, 0) << run.program.out;
    nand_device want;
    const int device_block[] = {100, 101, 102, 902, 104, 903};
    for (int i = 0; i < 6; ++i)
        put_ftl_block(want, device_block[i], file, i);
    put_ftl_table(want, {{103, 902}, {105, 903}}, {1020, 1021});
    EXPECT_EQ(first_difference(run.device, want), "");

    const std::string& out = run.program.out;
    EXPECT_TRUE(has_lines_in_order(
        out, {"Nyx5 nand flash FTL write\n\r", "start block is 100\n\r", "back start block is 900\n\r",
              "fw_len = 656360 , block_w_total = 6\n\r", "clear FTL table done \n\r",
              "block 100 write sucess! \n\r", "block 102 write sucess! \n\r",
              "nand_load_ftl_block, block 103 write fail! \n\r", "block 900 is block_backup_w_nmb! \n\r",
              "nand_load_ftl_block, block 900 write fail! \n\r", "block 902 is block_backup_w_nmb! \n\r",
              "update ftl_table done \n\r", "block 104 write sucess! \n\r",
              "nand_load_ftl_block, block 105 write fail! \n\r", "block 903 is block_backup_w_nmb! \n\r",
              "update ftl_table done \n\r"}));
    EXPECT_EQ(count_of(out, "block 901 is"), 0) << out;
    EXPECT_EQ(count_of(out, "block 103 write sucess"), 0) << out;
    EXPECT_TRUE(out.ends_with("update ftl_table done \n\r")) << out;
}

TEST_F(ftl_write, stops_with_minus_4_when_the_pool_is_used_up) {
    // The pool is the one block 1019: it takes block 100, and 101 then finds no candidate below 1020.
    std::string file = pattern_bytes(3 * block_data_bytes, 42);
    run_folder f = folder(file);
    sim_setup sim{{"--bad-block", "100:stuck", "--bad-block", "101:stuck"}};
    nand_run run = run_native(f.dir, sim, nand_args({"-w", "100", "1019"}));
    ASSERT_EQ(run.error, "");

    EXPECT_EQ(run.program.status, 256 - 4) << run.program.out;
    nand_device want;
    put_ftl_block(want, 1019, file, 0);
    put_ftl_table(want, {{100, 1019}}, {1020, 1021});
    EXPECT_EQ(first_difference(run.device, want), "");
    EXPECT_TRUE(has_lines_in_order(
        run.program.out,
        {"nand_load_ftl_block, block 100 write fail! \n\r", "block 1019 is block_backup_w_nmb! \n\r",
         "update ftl_table done \n\r", "nand_load_ftl_block, block 101 write fail! \n\r",
         "block 1020 is block_backup_w_nmb! \n\r", "All backup blocks are used, QZ stop !!! \n\r"}));
    EXPECT_TRUE(run.program.out.ends_with("QZ stop !!! \n\rnand download fail\r")) << run.program.out;
}

} // namespace
