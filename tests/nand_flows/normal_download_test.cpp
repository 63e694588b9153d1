#include <gtest/gtest.h>

#include "nand/formats.h"
#include "nand/normal_download.h"
#include "nand_bench.h"
#include "options.h"

namespace {

// The content is what the device should hold, which can be shorter than the length the descriptor
// declares.
struct part_spec {
    uint16_t type_id;
    bytes content;
};

// One part of every kind, in the order the walk takes them, each within one block.
struct crafted_image {
    bytes image;
    std::vector<part_spec> parts; // in device order
};

// The order of the place calls is the expected device order, so it decides which block from 24 on
// belongs to which part. It is not the order of the descriptor offsets: 0x20A0 comes before
// 0x2020.
crafted_image every_kind_of_part() {
    image_builder b;
    crafted_image c;
    auto place16 = [&](uint32_t offset, uint16_t type, bytes content) {
        // The part is appended while the arguments are evaluated, so the image has its new size
        // before the descriptor is written into it.
        b.descriptor16(offset, b.add(content), static_cast<uint16_t>(content.size()), type);
        c.parts.push_back({type, content});
    };
    // fw_w_len is the length put into the descriptor, and written is how many bytes should reach
    // the device. They differ where the part's own header sets the length.
    auto place32 = [&](uint32_t offset, uint16_t type, bytes content, uint32_t fw_w_len, uint32_t written) {
        b.descriptor32(offset, b.add(content), fw_w_len, type);
        c.parts.push_back({type, bytes(content.begin(), content.begin() + written)});
    };
    place16(0x0030, 0xE9C2, pattern(1000, 11));
    place16(0x0040, 0xE1C3, pattern(500, 12));
    place32(0x20A0, 0x89CE, pattern(3000, 13), 3000, 3000);
    place32(0x2020, 0xD1C5, headed_part(4096 + 200, 200, 14), 4096 + 200, 4096 + 200);
    // The descriptor declares 8192 bytes, but 4096 plus the header's body length of 300 gives
    // 4396. A writer that trusted the descriptor would also copy bytes of the next parts.
    place32(0x2040, 0xC9C6, headed_part(4096 + 300, 300, 15), 8192, 4096 + 300);
    // With the first flag pair set and a body length of 0, the declared 5000 bytes are expected.
    place32(0x2060, 0xC1C7, headed_part(5000, 0, 16, true, true), 5000, 5000);
    // Again the header decides: 4096 + 1000 = 5096 bytes, not the declared 6000.
    place32(0x2080, 0xB9C8, headed_part(4096 + 1000, 1000, 17), 6000, 4096 + 1000);
    place32(0x20C0, 0x81CF, headed_part(4096 + 50, 50, 18), 4096 + 50, 4096 + 50);
    place32(0x2100, 0x1234, pattern(700, 19), 700, 700);
    // An absent descriptor is passed over.
    b.descriptor32(0x2120, b.add(pattern(100, 20)), 100, 0x4321, 0);
    c.image = b.image;
    return c;
}

bytes control_info_file(size_t n) {
    return pattern(n, 77);
}

// The image is named relative to the current folder, so an in_temp_folder must be active and
// image.bin written there by then. The file name stays in download_options after the run.
int run_normal_write(std::string* out) {
    download_options.fw_file = "image.bin";
    testing::internal::CaptureStdout();
    int result = nand_flash_normal_write();
    *out = messages(testing::internal::GetCapturedStdout());
    return result;
}

void expect_control_info_in(const nand_bench& bench, const bytes& file, const std::vector<int32_t>& blocks) {
    // Both pages carry the CRC of the first 2048 bytes, so the second page's spare does not match
    // its own data. The file must have at least 4096 bytes for the comparisons below.
    uint16_t crc = crc16_calc(file.data(), nand_page_data);
    bytes spare(64, 0xFF);
    spare[1] = 0xD0;
    spare[2] = static_cast<uint8_t>(crc);
    spare[3] = static_cast<uint8_t>(crc >> 8);
    for (int32_t c : blocks) {
        EXPECT_EQ(bench.data(c * 64), bytes(file.begin(), file.begin() + 2048)) << c;
        EXPECT_EQ(bench.data(c * 64 + 1), bytes(file.begin() + 2048, file.begin() + 4096)) << c;
        EXPECT_EQ(bench.spare(c * 64), spare) << c;
        EXPECT_EQ(bench.spare(c * 64 + 1), spare) << c;
        // File bytes after the first 4096 are not written, so the remaining pages must be blank.
        for (int j = 2; j < 64; ++j)
            ASSERT_EQ(bench.page(c * 64 + j), bytes(nand_page_bytes, 0xFF)) << c << " " << j;
    }
}

// The complete run without bad blocks: nine parts of one block each fill blocks 24 to 32, and the
// table lists them in the same order.
TEST(nand_normal_download, lays_out_control_info_table_and_every_part) {
    in_temp_folder folder("nand_normal");
    nand_bench bench;
    crafted_image c = every_kind_of_part();
    // The 100 bytes above 4096 show that a longer file is accepted and its tail left out.
    bytes control = control_info_file(4096 + 100);
    write_bytes("flash_control_info.bin", control);
    write_bytes("image.bin", c.image);
    std::string out;

    EXPECT_EQ(run_normal_write(&out), 0) << out;

    expect_control_info_in(bench, control, {0, 1});
    for (int32_t b = 2; b <= 5; ++b)
        EXPECT_TRUE(block_erased(bench, b)) << b;
    std::vector<bytes> records;
    // Besides checking each part, the loop collects the table records, so the expected table
    // follows the same block numbers. The spare byte takes the low half of the type, for example
    // C2 for 0xE9C2.
    for (size_t i = 0; i < c.parts.size(); ++i) {
        int32_t block = 24 + static_cast<int32_t>(i);
        SCOPED_TRACE(block);
        expect_part_in_blocks(bench, c.parts[i].content, static_cast<uint8_t>(c.parts[i].type_id), {block});
        records.push_back(table_record(c.parts[i].type_id, 1, 0, {static_cast<uint16_t>(block)}));
    }
    EXPECT_TRUE(block_erased(bench, 24 + static_cast<int32_t>(c.parts.size())));
    bytes data, spare;
    table_page(records, &data, &spare);
    // Six table blocks hold the same page, while 18 and 19 are left erased between them.
    for (int32_t t : {16, 17, 20, 21, 22, 23}) {
        EXPECT_EQ(bench.data(t * 64), data) << t;
        EXPECT_EQ(bench.spare(t * 64), spare) << t;
    }
    EXPECT_TRUE(block_erased(bench, 18));
    EXPECT_TRUE(block_erased(bench, 19));
    // 24 + 9 = 33, the first block after the last part.
    EXPECT_EQ(download_options.block_w_nmb, 24 + static_cast<int32_t>(c.parts.size()));
    // The control information comes from a different file, yet the option must still name the
    // image after the run.
    EXPECT_STREQ(download_options.fw_file, "image.bin");
    EXPECT_EQ(out.rfind("Nyx5 nand flash normal write\n\r", 0), 0u) << out;
    EXPECT_NE(out.find("flash_control_info done for download \n\r"), std::string::npos);
    EXPECT_NE(out.find("image.bin length = " + std::to_string(c.image.size()) + " \n\r"), std::string::npos);
}

// Two ways of being bad: block 0 fails when written, whereas block 18 already bears a mark in its
// spare bytes.
TEST(nand_normal_download, failing_control_block_and_marked_table_block_are_passed_over) {
    in_temp_folder folder("nand_normal_bad");
    nand_bench bench(nand_config({{0, bad_block_kind::stuck}}));
    bytes mark_spare(64, 0xFF);
    // A first spare byte of 0x00 marks the block as bad. Block 19 gets the same old data without
    // the mark, so the mark alone explains why they end up different.
    mark_spare[0] = 0x00;
    bytes old_data = pattern(2048, 5);
    bench.put_page(18 * 64, old_data, mark_spare);
    bytes good_spare(64, 0xFF);
    bench.put_page(19 * 64, old_data, good_spare);
    image_builder b;
    bytes part = pattern(100, 9);
    b.descriptor32(0x2100, b.add(part), 100, 0x1234);
    bytes control = control_info_file(4096);
    write_bytes("flash_control_info.bin", control);
    write_bytes("image.bin", b.image);
    std::string out;

    EXPECT_EQ(run_normal_write(&out), 0) << out;

    // One joined string, so these lines must follow each other directly: the control information
    // is finished before the table blocks are looked at.
    EXPECT_NE(out.find("nand_flash_normal_write, block 0 write fail! \n\r"
                       "nand_flash_normal_write, block 0 write fail! \n\r"
                       "flash_control_info done for download \n\r"
                       "data[18] 0x0 \n\rBlock 18 is bad block!\n\r"),
              std::string::npos)
        << out;
    // Both copies move up by one, so two good copies still exist.
    expect_control_info_in(bench, control, {1, 2});
    for (int32_t blk = 3; blk <= 5; ++blk)
        EXPECT_TRUE(block_erased(bench, blk)) << blk;
    // The marked block is left as it was; the good one is erased before the table is written.
    EXPECT_EQ(bench.data(18 * 64), old_data);
    // The mark has to survive the run, otherwise a later download would take block 18 for a good
    // one.
    EXPECT_EQ(bench.spare(18 * 64), mark_spare);
    EXPECT_TRUE(block_erased(bench, 19));
    bytes data, spare;
    table_page({table_record(0x1234, 1, 0, {24})}, &data, &spare);
    EXPECT_EQ(bench.data(16 * 64), data);
    EXPECT_EQ(bench.data(17 * 64), data);
    expect_part_in_blocks(bench, part, 0x34, {24});
}

// A table block that refuses its erase keeps the table of an earlier download: its records must never
// reach the new table, neither as the part writer's source nor as the table copy's.
struct stale_table_case {
    const char* name;
    int32_t block;               // the failing table block, holding the earlier table
    bad_block_kind kind;         // how it fails
    std::vector<int32_t> marked; // table blocks that carry a bad-block mark
    int result;
    std::vector<int32_t> new_table_blocks; // where the new table must stand
    const char* line;                      // a line the run prints
};

void PrintTo(const stale_table_case& c, std::ostream* os) {
    *os << c.name;
}

class nand_normal_stale_table : public testing::TestWithParam<stale_table_case> {};

TEST_P(nand_normal_stale_table, earlier_table_in_a_refused_block_is_never_carried_over) {
    const stale_table_case& c = GetParam();
    in_temp_folder folder("nand_normal_stale");
    nand_bench bench(nand_config({{c.block, c.kind}}));
    bytes old_data, old_spare;
    table_page({table_record(0xD1C5, 1, 0, {27})}, &old_data, &old_spare);
    bench.put_page(c.block * 64, old_data, old_spare);
    bytes mark(64, 0xFF);
    mark[0] = 0x00;
    for (int32_t t : c.marked)
        bench.put_page(t * 64, pattern(2048, 3), mark);
    image_builder b;
    bytes part = pattern(100, 10);
    b.descriptor32(0x2100, b.add(part), 100, 0x1234);
    write_bytes("flash_control_info.bin", control_info_file(4096));
    write_bytes("image.bin", b.image);
    std::string out;

    EXPECT_EQ(run_normal_write(&out), c.result) << out;

    EXPECT_NE(out.find(c.line), std::string::npos) << out;
    bytes data, spare;
    table_page({table_record(0x1234, 1, 0, {24})}, &data, &spare);
    for (int32_t t : c.new_table_blocks) {
        EXPECT_EQ(bench.data(t * 64), data) << t;
        EXPECT_EQ(bench.spare(t * 64), spare) << t;
    }
    for (int32_t t = 16; t <= 23; ++t) {
        if (t != c.block && bench.spare(t * 64)[1] == 0xC4) {
            EXPECT_EQ(bench.data(t * 64), data) << t;
        }
    }
    if (c.kind == bad_block_kind::frozen || c.result != 0) {
        EXPECT_EQ(bench.data(c.block * 64), old_data);
        EXPECT_EQ(bench.spare(c.block * 64), old_spare);
    }
}

INSTANTIATE_TEST_SUITE_P(
    cases, nand_normal_stale_table,
    testing::Values(
        // The block still takes writes, so the new table goes over the old one; the copy takes it
        // from the next block all the same.
        stale_table_case{"erase_refused_16",
                         16,
                         bad_block_kind::noerase,
                         {},
                         0,
                         {16, 17, 20, 21, 22, 23},
                         "Block 16 is bad block!\n\rpartition_table read OK, Block 17 \n\r"},
        // Nothing changes the block, not even its bad-block mark: it reads as a table to the end.
        stale_table_case{"frozen_16",
                         16,
                         bad_block_kind::frozen,
                         {},
                         0,
                         {17, 18, 20, 21, 22, 23},
                         "Block 16 is bad block!\n\rpartition_table read OK, Block 17 \n\r"},
        // The last table block is the only one left, and it is the refused one.
        stale_table_case{"erase_refused_23_the_only_unmarked",
                         23,
                         bad_block_kind::noerase,
                         {16, 17, 18, 19, 20, 21, 22},
                         -1,
                         {},
                         "can not find partition table !\n\r"}),
    [](const auto& info) { return std::string(info.param.name); });

// A board that stops answering in the control information must end the run there, not have every
// control and table block failed, marked and reported bad from reads that never came.
TEST(nand_normal_download, silent_device_stops_the_run_in_the_control_information) {
    struct silent_case {
        int silent_frame; // the first frame the board leaves unanswered
        int32_t block;    // the control block whose read-back finds it gone
    };
    for (silent_case c : {silent_case{1, 0}, silent_case{7, 1}}) {
        SCOPED_TRACE(c.silent_frame);
        in_temp_folder folder("nand_normal_silent");
        board_config config = nand_config();
        config.silent_after_frame = c.silent_frame;
        nand_bench bench(config);
        write_bytes("flash_control_info.bin", control_info_file(4096));
        write_bytes("image.bin", every_kind_of_part().image);
        std::string out;

        EXPECT_EQ(run_normal_write(&out), -1);

        std::string stop = "nand_flash_normal_write, block " + std::to_string(c.block) +
                           ": the device does not answer, stop !!! \n\r";
        ASSERT_GE(out.size(), stop.size()) << out;
        EXPECT_EQ(out.substr(out.size() - stop.size()), stop) << out;
        EXPECT_EQ(out.find("write fail!"), std::string::npos) << out;
        EXPECT_EQ(out.find("flash_control_info done"), std::string::npos) << out;
        EXPECT_EQ(out.find("bad block"), std::string::npos) << out;
        EXPECT_LT(fake_platform::now_ms(), 3u * 60u * 1000u);
    }
}

// 4095 bytes is one short of the two pages needed. Both cases must fail while the device is still
// untouched.
TEST(nand_normal_download, unusable_control_info_fails_before_any_command) {
    struct control_case {
        const char* name;
        int64_t size; // -1: no file
    };
    for (control_case c : {control_case{"short", 4095}, control_case{"missing", -1}}) {
        SCOPED_TRACE(c.name);
        // A new folder for each case, so the short file of the first is not found by the second,
        // which needs it to be missing.
        in_temp_folder folder("nand_normal_ci");
        nand_bench bench;
        if (c.size >= 0)
            write_bytes("flash_control_info.bin", control_info_file(static_cast<size_t>(c.size)));
        image_builder b;
        write_bytes("image.bin", b.image);
        std::string out;

        EXPECT_EQ(run_normal_write(&out), -1);

        // The message must name the control file, as the image here exists and can be read.
        EXPECT_TRUE(command_lines().empty()) << out;
        EXPECT_NE(out.find("flash_control_info.bin"), std::string::npos) << out;
    }
}

// An image with nothing but blank descriptors is noticed late: the control information is already
// on the device when the missing table makes the run fail.
TEST(nand_normal_download, image_without_parts_fails_at_the_table_copy) {
    in_temp_folder folder("nand_normal_empty");
    nand_bench bench;
    write_bytes("flash_control_info.bin", control_info_file(4096));
    image_builder b;
    write_bytes("image.bin", b.image);
    std::string out;

    EXPECT_EQ(run_normal_write(&out), -1);

    EXPECT_NE(out.find("can not find partition table !\n\r"), std::string::npos) << out;
    // Two pages in each of two blocks make four transfers; a part or a table page would raise the
    // count.
    EXPECT_EQ(count_lines_starting("sfwd "), 4); // the control information only
}

} // namespace
