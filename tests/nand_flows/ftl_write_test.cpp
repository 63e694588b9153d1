/*
 * Runs nand_load_ftl_block against the device model and compares its return value, its printed
 * lines and the raw pages it leaves behind. A nand_bench must be built before run_ftl, because its
 * constructor opens the port whose handle run_ftl passes on. The expected device state is worked
 * out from the input file: data blocks from the start block, replacements from the backup pool,
 * and the replacement table in the blocks from 1020 on. Layouts that cannot work must be refused
 * before a command is sent.
 */
#include <gtest/gtest.h>

#include "nand/formats.h"
#include "nand/ftl_write.h"
#include "nand_bench.h"
#include "options.h"

namespace {

// Returns the flow's result and puts its printed text, less the transfer progress, into out,
// replacing what out held. The port handle comes from the global download_options, so it belongs
// to the bench built last.
int run_ftl(const bytes& file, int32_t block_s, int32_t block_bs, std::string* out) {
    testing::internal::CaptureStdout();
    int result = nand_load_ftl_block(download_options.port_handle, file.data(),
                                     static_cast<int32_t>(file.size()), block_s, block_bs);
    *out = messages(testing::internal::GetCapturedStdout());
    return result;
}

// One 8-byte table entry: two fixed bytes at either end and both block numbers low byte first.
// Block 900 is 0x0384 and so becomes 0x84 0x03.
bytes ftl_entry(uint16_t bad, uint16_t backup) {
    return {0x42,
            0x42,
            static_cast<uint8_t>(bad),
            static_cast<uint8_t>(bad >> 8),
            static_cast<uint8_t>(backup),
            static_cast<uint8_t>(backup >> 8),
            0x62,
            0x62};
}

// Page 0 of a table block. The 8-byte header takes slot 0 and entry i starts at 8 * (i + 1);
// unused slots stay 0xFF. The page has 2048 / 8 = 256 slots, so at most 255 entries fit: entry 254
// fills bytes 2040 to 2047, and one more would be copied past the end.
bytes ftl_table_data(const std::vector<bytes>& entries) {
    bytes data(2048, 0xFF);
    std::string header = "BBTTRRbb";
    std::copy(header.begin(), header.end(), data.begin());
    for (size_t i = 0; i < entries.size(); ++i)
        std::copy(entries[i].begin(), entries[i].end(), data.begin() + 8 * (i + 1));
    return data;
}

// File block i in the FTL data layout: all 64 spare bytes 0xFF, the data after the file's end 0xFF.
void expect_file_block(const nand_bench& bench, const bytes& file, int32_t i, int32_t device_block) {
    for (int32_t j = 0; j < 64; ++j) {
        bytes want(nand_page_bytes, 0xFF);
        // For a file of 658360 bytes, i = 5 and j = 1 give (320 + 1) * 2048 = 657408, so 952 bytes
        // are copied and the rest of the page stays 0xFF. Page 2 would start at 659456, past the
        // end, and is expected blank.
        size_t from = (size_t(i) * 64 + j) * 2048;
        if (from < file.size()) {
            size_t n = std::min<size_t>(2048, file.size() - from);
            std::copy(file.begin() + from, file.begin() + from + n, want.begin());
        }
        // A failed ASSERT leaves this helper but not the calling test, so one wrong page ends the
        // comparison of this block and the other blocks are still checked.
        ASSERT_EQ(bench.page(device_block * 64 + j), want) << "file block " << i << " page " << j;
    }
}

// Covers a replacement that works at once and one whose first two candidates fail too. The text is
// compared whole, so the order of the steps is checked as well as their results.
TEST(nand_ftl_write, bad_blocks_go_to_the_pool_with_a_growing_step) {
    nand_bench bench(nand_config({{103, bad_block_kind::stuck},
                                  {105, bad_block_kind::stuck},
                                  {901, bad_block_kind::stuck},
                                  {903, bad_block_kind::stuck}}));
    // Five full blocks and 3000 bytes make six blocks, 100 to 105, the last one partly filled.
    bytes file = pattern(5 * 131072 + 3000, 40);
    std::string out;

    EXPECT_EQ(run_ftl(file, 100, 900, &out), 0);

    // Block 105 starts with 901, one past the last backup used. A further failure for the same
    // data block then moves on by 2 and next by 3: 901, 903, 906. The table is updated after a
    // replacement has been written, not after a failed candidate.
    EXPECT_EQ(out, "fw_len = 658360 , block_w_total = 6\n\r"
                   "clear FTL table done \n\r"
                   "block 100 write sucess! \n\r"
                   "block 101 write sucess! \n\r"
                   "block 102 write sucess! \n\r"
                   "nand_load_ftl_block, block 103 write fail! \n\r"
                   "block 900 is block_backup_w_nmb! \n\r"
                   "update ftl_table done \n\r"
                   "block 104 write sucess! \n\r"
                   "nand_load_ftl_block, block 105 write fail! \n\r"
                   "block 901 is block_backup_w_nmb! \n\r"
                   "nand_load_ftl_block, block 901 write fail! \n\r"
                   "block 903 is block_backup_w_nmb! \n\r"
                   "nand_load_ftl_block, block 903 write fail! \n\r"
                   "block 906 is block_backup_w_nmb! \n\r"
                   "update ftl_table done \n\r");
    // Checks the helper against literal bytes first, since the expected table below is built with
    // it.
    EXPECT_EQ(ftl_entry(103, 900), (bytes{0x42, 0x42, 0x67, 0x00, 0x84, 0x03, 0x62, 0x62}));
    // Block 105 has a single entry, naming the backup that finally took its data; the failed
    // candidates 901 and 903 are not recorded.
    bytes table = ftl_table_data({ftl_entry(103, 900), ftl_entry(105, 906)});
    // Two copies of the table are expected, in the first two table blocks; the other two stay
    // erased as long as no copy fails.
    for (int32_t t : {1020, 1021}) {
        EXPECT_EQ(bench.data(t * 64), table) << t;
        EXPECT_EQ(bench.spare(t * 64), bytes(64, 0xFF)) << t;
    }
    EXPECT_TRUE(block_erased(bench, 1022));
    EXPECT_TRUE(block_erased(bench, 1023));
    for (int32_t i : {0, 1, 2, 4})
        expect_file_block(bench, file, i, 100 + i);
    expect_file_block(bench, file, 3, 900);
    expect_file_block(bench, file, 5, 906);
    // The step from 901 to 903 jumps over 902, which must stay untouched.
    EXPECT_TRUE(block_erased(bench, 902));
    // The next block number is 100 + 6: it counts the planned data blocks, and replacements do not
    // move it.
    EXPECT_EQ(download_options.block_w_nmb, 106);
}

// The pool ends below the table at block 1020. After 1019 fails, the next candidate is 1019 + 2 =
// 1021, which is printed and then rejected, so the flow returns -1.
TEST(nand_ftl_write, exhausted_pool_stops_the_write) {
    nand_bench bench(nand_config({{10, bad_block_kind::stuck}, {1019, bad_block_kind::stuck}}));
    std::string out;

    EXPECT_EQ(run_ftl(pattern(100, 41), 10, 1019, &out), -1);

    EXPECT_EQ(out, "fw_len = 100 , block_w_total = 1\n\r"
                   "clear FTL table done \n\r"
                   "nand_load_ftl_block, block 10 write fail! \n\r"
                   "block 1019 is block_backup_w_nmb! \n\r"
                   "nand_load_ftl_block, block 1019 write fail! \n\r"
                   "block 1021 is block_backup_w_nmb! \n\r"
                   "All backup blocks are used, QZ stop !!! \n\r");
    // No replacement succeeded, so no table may have been written.
    EXPECT_TRUE(block_erased(bench, 1020));
}

// Against a board that stops answering, every candidate of the pool would fail in turn: stop instead.
TEST(nand_ftl_write, silent_device_stops_the_write_at_once) {
    board_config config = nand_config();
    config.silent_after_frame = 1;
    nand_bench bench(config);
    std::string out;

    EXPECT_EQ(run_ftl(pattern(100, 42), 10, 900, &out), -1);

    EXPECT_NE(out.find("nand_load_ftl_block, block 10 write fail! \n\r"
                       "nand_load_ftl_block, block 10: the device does not answer, stop !!! \n\r"),
              std::string::npos)
        << out;
    // A candidate line here would mean that the flow had taken a lost connection for a bad block
    // and begun to use up the pool.
    EXPECT_EQ(out.find("block_backup_w_nmb"), std::string::npos) << out;
}

// Two bad data blocks cause two table updates, and both begin at the first table block again
// although it failed before. In the printed line, block 0 is the index within the table area, that
// is device block 1020.
TEST(nand_ftl_write, failing_table_block_is_marked_and_tried_first_again) {
    nand_bench bench(nand_config(
        {{100, bad_block_kind::stuck}, {101, bad_block_kind::stuck}, {1020, bad_block_kind::corrupt}}));
    bytes file = pattern(2 * 131072, 42);
    std::string out;

    EXPECT_EQ(run_ftl(file, 100, 900, &out), 0);

    std::string rewrite = "nand_load_ftl_block, block 0 write fail! \n\rupdate ftl_table done \n\r";
    size_t first = out.find(rewrite);
    ASSERT_NE(first, std::string::npos) << out;
    // The search resumes one character after the first match, so that match cannot be counted
    // twice.
    EXPECT_NE(out.find(rewrite, first + 1), std::string::npos) << out;
    // A first spare byte of 0x00 is the bad mark that the flow puts on the failed table block.
    EXPECT_EQ(bench.spare(1020 * 64)[0], 0x00);
    bytes table = ftl_table_data({ftl_entry(100, 900), ftl_entry(101, 901)});
    // There are still two good copies: they move on to 1021 and 1022, and both hold the entries of
    // both updates.
    EXPECT_EQ(bench.data(1021 * 64), table);
    EXPECT_EQ(bench.data(1022 * 64), table);
    EXPECT_TRUE(block_erased(bench, 1023));
    expect_file_block(bench, file, 1, 901);
}

// Without a bad block there is nothing to record, so the table area is erased and stays blank. The
// lengths cover no block at all and a second block holding a single byte.
TEST(nand_ftl_write, clean_write_and_empty_file_leave_the_table_erased) {
    struct clean_case {
        size_t length;
        int blocks;
    };
    for (clean_case c : {clean_case{0, 0}, clean_case{131072 + 1, 2}}) {
        SCOPED_TRACE(c.length);
        // A new bench for each case resets the fake platform, so the command counts below belong
        // to one run.
        nand_bench bench;
        // Old table content shows that 1020-1023 are erased at the start.
        bench.put_page(1020 * 64, pattern(2048, 1), bytes(64, 0xFF));
        bytes file = pattern(c.length, 43);
        std::string out;

        EXPECT_EQ(run_ftl(file, 50, 900, &out), 0);

        for (int32_t t = 1020; t <= 1023; ++t)
            EXPECT_TRUE(block_erased(bench, t)) << t;
        for (int i = 0; i < c.blocks; ++i)
            expect_file_block(bench, file, i, 50 + i);
        // One sfwd line goes out per data block. The four sne lines match the four table blocks
        // and stay four with two data blocks, so a data block gets no sne line of its own.
        EXPECT_EQ(count_lines_starting("sfwd "), c.blocks);
        EXPECT_EQ(count_lines_starting("sne "), 4);
    }
}

struct layout_case {
    const char* name;
    int32_t block_s;
    int32_t block_bs;
    size_t length;
    const char* line;
};

class nand_ftl_layout : public testing::TestWithParam<layout_case> {};

// Besides the message, the empty command list matters: a bad layout must be noticed before
// anything on the device is erased.
TEST_P(nand_ftl_layout, is_refused_before_any_command) {
    const layout_case& c = GetParam();
    nand_bench bench;
    std::string out;

    EXPECT_EQ(run_ftl(pattern(c.length, 44), c.block_s, c.block_bs, &out), -1);

    EXPECT_NE(out.find(c.line), std::string::npos) << out;
    EXPECT_TRUE(command_lines().empty());
}

// 131073 bytes need two blocks, so starting at 899 the second one lands on pool block 900. A pool
// start of 1020 passes its own limit check while 1021 does not, which is why the last case fails
// on the data range instead.
INSTANTIATE_TEST_SUITE_P(
    cases, nand_ftl_layout,
    testing::Values(
        layout_case{"negative_start", -1, 900, 100, "start block -1 or back start block 900 is negative\n\r"},
        layout_case{"negative_pool", 100, -5, 100, "start block 100 or back start block -5 is negative\n\r"},
        layout_case{"pool_in_the_table", 100, 1021, 100, "back start block 1021 is above block 1020\n\r"},
        layout_case{"data_in_the_pool", 899, 900, 131073,
                    "data blocks 899-900 reach the back start block 900\n\r"},
        layout_case{"data_at_the_table", 1019, 1020, 131073,
                    "data blocks 1019-1020 reach the back start block 1020\n\r"}),
    [](const auto& info) { return info.param.name; });

// 256 bad blocks in a row: the first 255 fill every slot, the next one has nowhere to be recorded.
TEST(nand_ftl_write, full_table_stops_the_write) {
    std::map<int, bad_block_kind> bad;
    for (int b = 0; b < 256; ++b)
        bad[b] = bad_block_kind::stuck;
    nand_bench bench(nand_config(bad));
    // Exactly 256 full blocks, 0 to 255, so the data ends right below the pool start 256 and the
    // layout is accepted.
    bytes file(256 * size_t(131072), 0x11);
    std::string out;

    EXPECT_EQ(run_ftl(file, 0, 256, &out), -1);

    std::vector<bytes> entries;
    // Each bad block takes the next backup at the first try: 0 goes to 256, 254 goes to 510.
    for (uint16_t b = 0; b < 255; ++b)
        entries.push_back(ftl_entry(b, static_cast<uint16_t>(256 + b)));
    EXPECT_EQ(bench.data(1020 * 64), ftl_table_data(entries));
    EXPECT_NE(out.find("nand_load_ftl_block, block 255 write fail! \n\r"
                       "ftl_table is full, block 255 can not be replaced, QZ stop !!! \n\r"),
              std::string::npos);
    // 511 is the next free backup. It must stay blank, since data moved there could not be found
    // again without a table entry.
    EXPECT_TRUE(block_erased(bench, 511));
}

} // namespace
