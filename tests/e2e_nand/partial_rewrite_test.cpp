// Partial rewrites (-t) on a device that a normal download laid out: the new part goes one block past
// the highest block the other records list, its record replaces the old one, and the table is copied.
#include "image_builder.h"
#include "nand_run.h"

namespace {

using partial_rewrite = nand_e2e;

std::vector<image_part> with_part(std::vector<image_part> parts, part_kind kind,
                                  const image_part& replacement) {
    for (image_part& p : parts)
        if (p.kind == kind)
            p = replacement;
    return parts;
}

struct partial_case {
    const char* name;
    std::vector<image_part> old_parts;
    part_kind kind;
    image_part new_part;
    const char* partial_type;
    int slot;        // the part's record in the table
    int first_block; // where the new part must go
    std::vector<std::string> lines;
};

// Test names and failure messages show the case by its name.
void PrintTo(const partial_case& c, std::ostream* os) {
    *os << c.name;
}

std::vector<partial_case> partial_cases() {
    return {
        // firmware_1 has firmware_2, NN and Other FW behind it: the new one goes after all of them, and its
        // old blocks 29 and 30 stay as they were, listed nowhere.
        {"fw1_behind_the_other_parts",
         every_kind_parts(),
         part_kind::firmware_1,
         {part_kind::firmware_1, 0xC000, vxm_part(4596, false, 77), 262144},
         "FW1",
         5,
         35,
         {"partition_table read OK, Block 16 \n\r", "type_id=0xc1c7, FW1 load\n\r",
          "partition_table record 5 clear \n\r", "block_w_nmb=35\n\r",
          "update partition_table done \n\rtype_id = 0xc1 0xc7\n\r"
          "firmware_1 str_address = 0xc000, fw_w_imglen = 4596\n\r",
          "partition_table record 5 is empty \n\r", "Nyx5 nand partition_table_copy done\n\r"}},
        // firmware_2 is the last part: the new, shorter one goes over its old first block and the old second
        // block keeps its content.
        {"fw2_over_its_old_blocks",
         small_parts(),
         part_kind::firmware_2,
         {part_kind::firmware_2, 0x8000, vxm_part(5000, false, 88), 262144},
         "0xb9c8",
         2,
         26,
         {"type_id=0xb9c8, FW2 load\n\r", "partition_table record 2 clear \n\r", "block_w_nmb=26\n\r",
          "update partition_table done \n\rtype_id = 0xb9 0xc8\n\r"
          "firmware_2 str_address = 0x8000, fw_w_imglen = 5000\n\r",
          "partition_table record 2 is empty \n\r", "Nyx5 nand partition_table_copy done\n\r"}},
    };
}

class partial_rewrites : public nand_e2e, public ::testing::WithParamInterface<partial_case> {};

TEST_P(partial_rewrites, replace_one_part_and_keep_the_others) {
    const partial_case& c = GetParam();
    run_folder first = folder(build_image(c.old_parts));
    nand_run download = run_native(first.dir, {}, nand_args());
    ASSERT_EQ(download.error, "");
    ASSERT_EQ(download.program.status, 0) << download.program.out;
    std::vector<placed_part> placed;
    ASSERT_EQ(first_difference(download.device, downloaded_device(c.old_parts, first.control_info, &placed)),
              "");

    std::vector<image_part> new_parts = with_part(c.old_parts, c.kind, c.new_part);
    run_folder second = folder(build_image(new_parts));
    nand_run run = run_native(second.dir, {{}, &download.device}, nand_args({"-t", c.partial_type}));
    ASSERT_EQ(run.error, "");
    EXPECT_EQ(run.program.status, 0) << run.program.out;

    nand_device want = download.device;
    placed[c.slot].bytes = c.new_part.bytes;
    placed[c.slot].blocks.clear();
    for (int b = 0; b < blocks_of(c.new_part.bytes.size()); ++b) {
        put_part_block(want, c.first_block + b, c.new_part.bytes, b, kind_type_id(c.kind));
        placed[c.slot].blocks.push_back(c.first_block + b);
    }
    put_table(want, placed);
    EXPECT_EQ(first_difference(run.device, want), "");
    EXPECT_TRUE(has_lines_in_order(run.program.out, c.lines));
    // The image is checked before the table changes, but shows its type_id only once the table is done.
    EXPECT_EQ(count_of(run.program.out, "type_id = "), 1) << run.program.out;
    EXPECT_EQ(count_of(run.program.out, "fail"), 0) << run.program.out;
}

INSTANTIATE_TEST_SUITE_P(cases, partial_rewrites, ::testing::ValuesIn(partial_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// Rewrites that must be refused before the device changes: the device keeps its table and its parts.
struct refused_case {
    const char* name;
    std::vector<image_part> parts;
    const char* partial_type;
    std::vector<std::string> lines;
};

// Test names and failure messages show the case by its name.
void PrintTo(const refused_case& c, std::ostream* os) {
    *os << c.name;
}

std::vector<refused_case> refused_cases() {
    std::vector<image_part> wrong_type = small_parts();
    wrong_type[1].type_id = 0x00C7;
    // The descriptor is right but points past the end of the file.
    std::vector<image_part> fw2_past_the_end = small_parts();
    fw2_past_the_end[2] = {part_kind::firmware_2, 0x100000, "", 262144};
    std::vector<image_part> fw1_without_signature = small_parts();
    fw1_without_signature[1].bytes.replace(0, 3, "XYZ");
    return {
        {"type_in_the_wrong_case",
         small_parts(),
         "fw1",
         {"partition_table read OK, Block 16 \n\r", "type_id is invalid!  \n\r"}},
        {"type_with_a_trailing_blank", small_parts(), "FW1 ", {"type_id is invalid!  \n\r"}},
        {"descriptor_of_another_type",
         wrong_type,
         "FW1",
         {"type_id = 0x0 0xc7\n\r", "type_id is not FW1\n\r"}},
        {"part_missing_from_the_image",
         fw2_past_the_end,
         "FW2",
         {"type_id=0xb9c8, FW2 load\n\r", "type_id = 0xb9 0xc8\n\r"}},
        {"part_without_its_signature", fw1_without_signature, "FW1", {"type_id = 0xc1 0xc7\n\r"}},
    };
}

class refused_rewrites : public nand_e2e, public ::testing::WithParamInterface<refused_case> {};

TEST_P(refused_rewrites, fail_with_minus_5_and_leave_the_device_as_it_was) {
    const refused_case& c = GetParam();
    run_folder f = folder(build_image(c.parts));
    nand_device before = downloaded_device(small_parts(), f.control_info);
    nand_run run = run_native(f.dir, {{}, &before}, nand_args({"-t", c.partial_type}));
    ASSERT_EQ(run.error, "");

    EXPECT_EQ(run.program.status, 256 - 5) << run.program.out;
    EXPECT_TRUE(has_lines_in_order(run.program.out, c.lines));
    EXPECT_TRUE(run.program.out.ends_with("\n\rnand download fail\r")) << run.program.out;
    EXPECT_EQ(first_difference(run.device, before), "");
}

INSTANTIATE_TEST_SUITE_P(cases, refused_rewrites, ::testing::ValuesIn(refused_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace

// Block 16 neither erases nor keeps a write, its bad-block mark included. A download over an earlier one
// leaves the earlier table there and the current one in 17, 18 and 20-23; the rewrite finds the stale one
// first, and must stop when block 16 will not take the rewritten table rather than build on it.
TEST_F(partial_rewrite, stops_when_the_stale_table_block_keeps_no_write) {
    const std::vector<image_part> earlier_parts = {
        {part_kind::certificate_1, 0x3000, pattern_bytes(1500, 41)},
        {part_kind::boot_1, 0x4000, vxm_part(6000, false, 42), 8192},
        {part_kind::firmware_1, 0x6000, vxm_part(9000, false, 43), 65536},
    };
    const std::vector<image_part> current_parts = {earlier_parts[1], earlier_parts[2]};
    const sim_setup frozen_16 = {{"--bad-block", "16:frozen"}};

    run_folder f = folder(build_image(current_parts));
    nand_device earlier = downloaded_device(earlier_parts, f.control_info);
    nand_run download = run_native(f.dir, {frozen_16.args, &earlier}, nand_args());
    ASSERT_EQ(download.error, "");
    ASSERT_EQ(download.program.status, 0) << download.program.out;
    nand_device current;
    put_control_info(current, f.control_info, {0, 1});
    put_table(current, lay_parts(current, 24, walk_order(current_parts)), {17, 18, 20, 21, 22, 23});
    current.raw.replace(16 * block_bytes, block_bytes, earlier.block(16));
    current.raw.replace(26 * block_bytes, block_bytes, earlier.block(26)); // the earlier firmware_1
    ASSERT_EQ(first_difference(download.device, current), "");

    run_folder g =
        folder(build_image(with_part(current_parts, part_kind::firmware_1,
                                     {part_kind::firmware_1, 0x6000, vxm_part(7000, false, 44), 65536})));
    nand_run run = run_native(g.dir, {frozen_16.args, &download.device}, nand_args({"-t", "FW1"}));
    ASSERT_EQ(run.error, "");

    EXPECT_EQ(run.program.status, 256 - 5) << run.program.out;
    EXPECT_EQ(first_difference(run.device, download.device), "");
    EXPECT_TRUE(has_lines_in_order(
        run.program.out, {"partition_table read OK, Block 16 \n\r", "partition_table record 2 clear \n\r",
                          "nand_flash_partial_image_write, block 0 write fail! \n\r",
                          "partition_table source block 16 keeps no write, stop !!!\n\r"}));
    EXPECT_TRUE(run.program.out.ends_with("stop !!!\n\rnand download fail\r")) << run.program.out;
    EXPECT_EQ(count_of(run.program.out, "update partition_table done"), 0) << run.program.out;
}
