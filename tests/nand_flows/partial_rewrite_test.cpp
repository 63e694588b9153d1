#include <gtest/gtest.h>

#include <cstdio>
#include <map>

#include "nand/formats.h"
#include "nand/partial_rewrite.h"
#include "nand_bench.h"
#include "options.h"

namespace {

// Both ends are included: 24 to 27 gives four entries.
std::vector<uint16_t> block_range(uint16_t first, uint16_t last) {
    std::vector<uint16_t> out;
    for (uint16_t b = first; b <= last; ++b)
        out.push_back(b);
    return out;
}

// Slots 0-3 list 24-40, slot 4 the first firmware (41-45), slot 5 the second (46-50).
std::vector<bytes> device_records() {
    // Blocks 24-50 are in use without a gap, so 51 is the first free one as long as no record is
    // cleared.
    return {table_record(0xE9C2, 4, 0, block_range(24, 27)), table_record(0xE1C3, 4, 0, block_range(28, 31)),
            table_record(0x89CE, 4, 0, block_range(32, 35)), table_record(0xD1C5, 5, 0, block_range(36, 40)),
            table_record(0xC1C7, 5, 0, block_range(41, 45)), table_record(0xB9C8, 5, 0, block_range(46, 50))};
}

// The spare is derived once from the records, and the same page goes to the first page of each
// listed block. Blocks left out stay erased and count as holding no table.
void put_table(nand_bench& bench, const std::vector<bytes>& records, std::vector<int32_t> blocks) {
    bytes data, spare;
    table_page(records, &data, &spare);
    for (int32_t b : blocks)
        bench.put_page(b * 64, data, spare);
}

struct rewrite_image {
    bytes image;
    bytes fw1, fw2, nn;
};

// The parts lie back to back from 0x2200 in the order they are added, and the fault test computes
// its offsets from that. A descriptor holds the start at +0, the size at +4 and the type id at +8,
// low byte first. The size of 8192 leaves room above the 4596 to 4996 bytes that the parts take.
rewrite_image image_with_firmware() {
    rewrite_image r;
    image_builder b;
    r.fw1 = headed_part(4096 + 500, 500, 31);
    r.fw2 = headed_part(4096 + 700, 700, 32);
    r.nn = headed_part(4096 + 900, 900, 33, false);
    b.descriptor32(0x2060, b.add(r.fw1), 8192, 0xC1C7);
    b.descriptor32(0x2080, b.add(r.fw2), 8192, 0xB9C8, 0); // present or not, the rewrite takes it
    b.descriptor32(0x20C0, b.add(r.nn), 8192, 0x81CF);
    r.image = b.image;
    return r;
}

int run_rewrite(const bytes& image, const char* partial_type, std::string* out) {
    write_bytes("image.bin", image);
    download_options.fw_file = "image.bin";
    testing::internal::CaptureStdout();
    int result = nand_flash_partial_image_write(partial_type);
    *out = messages(testing::internal::GetCapturedStdout());
    return result;
}

struct rewrite_case {
    const char* name;
    const char* partial_type;
    int cleared_slot; // -1: none
    int32_t first_block;
    uint16_t type_id;
    bytes rewrite_image::*part;
    const char* placement; // the line that follows the type_id line
};

// Failure messages show the case by its name.
void PrintTo(const rewrite_case& c, std::ostream* os) {
    *os << c.name;
}

class nand_partial_rewrite : public testing::TestWithParam<rewrite_case> {};

TEST_P(nand_partial_rewrite, replaces_one_part_behind_the_others) {
    const rewrite_case& c = GetParam();
    in_temp_folder folder("nand_partial");
    nand_bench bench;
    put_table(bench, device_records(), {16, 17, 20, 21, 22, 23});
    rewrite_image r = image_with_firmware();
    std::string out;

    EXPECT_EQ(run_rewrite(r.image, c.partial_type, &out), 0) << out;

    std::vector<bytes> records = device_records();
    const bytes& part = r.*(c.part);
    bytes record = table_record(c.type_id, 1, 0, {static_cast<uint16_t>(c.first_block)});
    if (c.cleared_slot >= 0)
        records[c.cleared_slot] = record;
    else
        records.push_back(record);
    bytes data, spare;
    table_page(records, &data, &spare);
    for (int32_t t : {16, 17, 20, 21, 22, 23}) {
        EXPECT_EQ(bench.data(t * 64), data) << t;
        EXPECT_EQ(bench.spare(t * 64), spare) << t;
    }
    expect_part_in_blocks(bench, part, static_cast<uint8_t>(c.type_id), {c.first_block});
    EXPECT_EQ(download_options.block_w_nmb, c.first_block + 1);
    std::string cleared =
        c.cleared_slot >= 0 ? "partition_table record " + std::to_string(c.cleared_slot) + " clear \n\r" : "";
    EXPECT_NE(out.find(cleared + "block_w_nmb=" + std::to_string(c.first_block) + "\n\r"), std::string::npos)
        << out;
    // The descriptor is checked before the table changes, but its type_id line comes only after.
    char type_line[40];
    std::snprintf(type_line, sizeof type_line, "type_id = 0x%x 0x%x\n\r", c.type_id >> 8, c.type_id & 0xFF);
    EXPECT_NE(out.find(std::string("update partition_table done \n\r") + type_line + c.placement),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("type_id = "), out.rfind("type_id = ")) << out;
}

INSTANTIATE_TEST_SUITE_P(
    cases, nand_partial_rewrite,
    testing::Values(rewrite_case{"FW1_behind_FW2", "FW1", 4, 51, 0xC1C7, &rewrite_image::fw1,
                                 "firmware_1 str_address = 0x2200, fw_w_imglen = 4596\n\r"},
                    rewrite_case{"hex_text_of_FW1", "0xc1c7", 4, 51, 0xC1C7, &rewrite_image::fw1,
                                 "firmware_1 str_address = 0x2200, fw_w_imglen = 4596\n\r"},
                    rewrite_case{"FW2_over_its_old_blocks", "FW2", 5, 46, 0xB9C8, &rewrite_image::fw2,
                                 "firmware_2 str_address = 0x33f4, fw_w_imglen = 4796\n\r"},
                    rewrite_case{"NN_without_old_records", "NN_MDL", -1, 51, 0x81CF, &rewrite_image::nn,
                                 "NN str_address = 0x46b0, fw_w_imglen = 4996\n\r"}),
    [](const auto& info) { return info.param.name; });

// Takes both sides of the limit. 2047 still counts and moves the start to 2048, past the 1024
// blocks of the device, so the call fails. 2048 is passed over, which leaves 50 as the highest and
// 51 as the start. Unused entries read as 0xFFFF and fall under the same rule.
TEST(nand_partial_rewrite_table, block_list_entries_from_2048_up_are_ignored) {
    struct bound_case {
        uint16_t entry;
        const char* line;
        int result;
    };
    for (bound_case c :
         {bound_case{2047, "block_w_nmb=2048\n\r", -1}, bound_case{2048, "block_w_nmb=51\n\r", 0}}) {
        SCOPED_TRACE(c.entry);
        in_temp_folder folder("nand_partial_bound");
        nand_bench bench;
        std::vector<bytes> records = device_records();
        // The type differs from that of FW1, so this record is not cleared and its entry still
        // counts when the start is chosen.
        records.push_back(table_record(0x1234, 1, 0, {c.entry}));
        put_table(bench, records, {16, 17});
        std::string out;

        EXPECT_EQ(run_rewrite(image_with_firmware().image, "FW1", &out), c.result);

        EXPECT_NE(out.find(c.line), std::string::npos) << out;
        if (c.result != 0) {
            EXPECT_NE(out.find("Error block_w_nmb>block_nmb 1024\n\r"), std::string::npos) << out;
        }
    }
}

// The text has to match exactly. Case counts, also in the hex form, where 0xc1c7 is accepted and
// 0xC1C7 is not; a trailing space or a shortened name is refused too.
TEST(nand_partial_rewrite_refusal, invalid_texts_write_nothing) {
    for (const char* text : {"fw1", "0xC1C7", "FW1 ", "NN", ""}) {
        SCOPED_TRACE(text);
        in_temp_folder folder("nand_partial_text");
        nand_bench bench;
        put_table(bench, device_records(), {16, 17});
        std::string out;

        EXPECT_EQ(run_rewrite(image_with_firmware().image, text, &out), -1);

        // The table is read before the text is judged, so its OK line comes first even for an
        // invalid text.
        EXPECT_NE(out.find("partition_table read OK, Block 16 \n\rtype_id is invalid!  \n\r"),
                  std::string::npos)
            << out;
        EXPECT_EQ(count_lines_starting("sfwd "), 0);
        EXPECT_EQ(count_lines_starting("sne "), 0);
    }
}

// spoil damages a good image in one place, given the offsets of the first firmware and of NN.
// lines is the text that has to follow directly after the load message.
struct image_fault {
    const char* name;
    const char* partial_type;
    void (*spoil)(bytes& image, uint32_t fw1_at, uint32_t nn_at);
    const char* lines;
};

// Writes low byte first, as the descriptor fields are stored. All four bytes from at on must lie
// inside the image.
void put32(bytes& image, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        image[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

const image_fault image_faults[] = {
    {"type_mismatch", "FW1", [](bytes& i, uint32_t, uint32_t) { i[0x2069] = 0x00; },
     "type_id = 0x0 0xc7\n\rtype_id is not FW1\n\r"},
    {"too_long", "FW1", [](bytes& i, uint32_t, uint32_t) { put32(i, 0x2064, 4595); },
     "type_id = 0xc1 0xc7\n\rFW_1 fw_w_imglen = 4596, fw_w_len = 4595\n\r"
     "fw_w_imglen > partition table image size define!!!\n\r"},
    {"nn_too_long", "0x81cf", [](bytes& i, uint32_t, uint32_t) { put32(i, 0x20C4, 4000); },
     "type_id = 0x81 0xcf\n\rNN fw_w_imglen = 4996, fw_w_len = 4000\n\r"
     "fw_w_imglen > partition table NN size define!!!\n\r"},
    {"beyond_the_image", "FW1", [](bytes& i, uint32_t, uint32_t) { put32(i, 0x2060, 0x100000); },
     "type_id = 0xc1 0xc7\n\rfirmware_1 is not present in the image\n\r"},
    {"no_signature", "FW1", [](bytes& i, uint32_t fw1, uint32_t) { i[fw1] = 'W'; },
     "type_id = 0xc1 0xc7\n\rfirmware_1 is not present in the image\n\r"},
    {"nn_first_byte_erased", "NN_MDL", [](bytes& i, uint32_t, uint32_t nn) { i[nn] = 0xFF; },
     "type_id = 0x81 0xcf\n\rNN is not present in the image\n\r"},
    {"header_past_the_end", "NN_MDL", [](bytes& i, uint32_t, uint32_t nn) { i.resize(nn + 0x100); },
     "type_id = 0x81 0xcf\n\rNN is not present in the image\n\r"},
    {"body_past_the_end", "FW1", [](bytes& i, uint32_t fw1, uint32_t) { i.resize(fw1 + 4000); },
     "type_id = 0xc1 0xc7\n\rfirmware_1 is not present in the image\n\r"},
    {"descriptor_past_the_end", "FW2", [](bytes& i, uint32_t, uint32_t) { i.resize(0x2085); },
     "firmware_2 is not present in the image\n\r"},
    {"descriptor_cut_before_its_type_id_high_byte", "FW1",
     [](bytes& i, uint32_t, uint32_t) { i.resize(0x2069); }, "firmware_1 is not present in the image\n\r"},
};

class nand_partial_image_fault : public testing::TestWithParam<image_fault> {};

// A wrong image must not cost the device its table records.
TEST_P(nand_partial_image_fault, is_refused_before_the_table_changes) {
    const image_fault& c = GetParam();
    in_temp_folder folder("nand_partial_fault");
    nand_bench bench;
    put_table(bench, device_records(), {16, 17});
    bytes before = bench.page(16 * 64);
    rewrite_image r = image_with_firmware();
    bytes image = r.image;
    // The offsets come from the undamaged parts: the first firmware at 0x2200, NN right behind
    // both firmwares.
    c.spoil(image, 0x2200, static_cast<uint32_t>(0x2200 + r.fw1.size() + r.fw2.size()));
    std::string out;

    EXPECT_EQ(run_rewrite(image, c.partial_type, &out), -1);

    EXPECT_NE(out.find(std::string("load\n\r") + c.lines), std::string::npos) << out;
    // A clear message would mean that a record was already dropped when the fault was found.
    EXPECT_EQ(out.find("clear"), std::string::npos) << out;
    EXPECT_EQ(count_lines_starting("sfwd "), 0);
    EXPECT_EQ(bench.page(16 * 64), before);
}

INSTANTIATE_TEST_SUITE_P(cases, nand_partial_image_fault, testing::ValuesIn(image_faults),
                         [](const auto& info) { return info.param.name; });

// Only bytes +0 to +9 of the descriptor count: an image that ends after them, before valid_flag, still
// holds the part (here one that starts at 0x100 and runs to the end of the file, over the descriptor).
TEST(nand_partial_rewrite_descriptor, cut_after_its_type_id_still_names_the_part) {
    for (uint32_t length : {0x206Au, 0x206Fu}) {
        SCOPED_TRACE(length);
        in_temp_folder folder("nand_partial_cut");
        nand_bench bench;
        put_table(bench, device_records(), {16, 17});
        image_builder b;
        bytes header = headed_part(0x2E4, 0, 31, true, true);
        std::copy(header.begin(), header.end(), b.image.begin() + 0x100);
        b.descriptor32(0x2060, 0x100, 8192, 0xC1C7);
        b.image.resize(length);
        const bytes part(b.image.begin() + 0x100, b.image.end());
        std::string out;

        EXPECT_EQ(run_rewrite(b.image, "FW1", &out), 0) << out;

        EXPECT_NE(
            out.find("update partition_table done \n\rtype_id = 0xc1 0xc7\n\rfirmware_1 str_address = 0x100, "
                     "fw_w_imglen = " +
                     std::to_string(part.size()) + "\n\r"),
            std::string::npos)
            << out;
        expect_part_in_blocks(bench, part, 0xC7, {51});
    }
}

TEST(nand_partial_rewrite_table, table_in_18_after_two_failing_blocks) {
    in_temp_folder folder("nand_partial_18");
    // Blocks 16 and 17 are empty, so the search goes on to 18. Writing does not start there,
    // though: it tries 16 and 17 again, marks both when they fail, and puts the pair into 18 and
    // 19.
    nand_bench bench(nand_config({{16, bad_block_kind::corrupt}, {17, bad_block_kind::corrupt}}));
    put_table(bench, device_records(), {18});
    std::string out;

    EXPECT_EQ(run_rewrite(image_with_firmware().image, "FW2", &out), 0) << out;

    EXPECT_NE(
        out.find(
            "Block 16 is bad block!\n\rBlock 17 is bad block!\n\rpartition_table read OK, Block 18 \n\r"),
        std::string::npos)
        << out;
    EXPECT_NE(out.find("nand_flash_partial_image_write, block 0 write fail! \n\r"
                       "nand_flash_partial_image_write, block 1 write fail! \n\r"
                       "update partition_table done \n\r"),
              std::string::npos)
        << out;
    EXPECT_EQ(bench.spare(16 * 64)[0], 0x00);
    EXPECT_EQ(bench.spare(17 * 64)[0], 0x00);
    std::vector<bytes> records = device_records();
    // The old record listed five blocks, 46-50; the new part needs just the first of them.
    records[5] = table_record(0xB9C8, 1, 0, {46});
    bytes data, spare;
    table_page(records, &data, &spare);
    for (int32_t t : {18, 19, 20, 21, 22, 23})
        EXPECT_EQ(bench.data(t * 64), data) << t;
}

// The table page is trusted only while the block it was read from keeps the write-back: a block that
// keeps no write may hold an earlier download's table, and the current one lies in the later blocks.
struct source_case {
    const char* name;
    std::map<int, bad_block_kind> bad;
    int32_t source;                    // holds the table the search finds
    std::vector<int32_t> other_tables; // hold a different, current table
    int result;
    std::string search;              // the lines of the table search
    std::string after_crc;           // the lines that follow the crc line, up to the end when the flow stops
    std::vector<std::string> writes; // the first erase and write commands, all of them when it stops
};

// Failure messages show the case by its name.
void PrintTo(const source_case& c, std::ostream* os) {
    *os << c.name;
}

std::string sfwd_page_0(int32_t block) {
    char line[40];
    std::snprintf(line, sizeof line, "sfwd 0 0 0x%x\n", block * 64 * 2112);
    return line;
}

std::string sne_block(int32_t block) {
    char line[40];
    std::snprintf(line, sizeof line, "sne 0x%x 0x21000\n", block * 135168);
    return line;
}

const source_case source_cases[] = {
    {"source_16_keeps_no_write",
     {{16, bad_block_kind::frozen}},
     16,
     {17, 20, 21, 22, 23},
     -1,
     "partition_table read OK, Block 16 \n\r",
     "nand_flash_partial_image_write, block 0 write fail! \n\rsne fail,block_address=0x10\n\r"
     "partition_table source block 16 keeps no write, stop !!!\n\r",
     {sfwd_page_0(16), sne_block(16), sfwd_page_0(16)}},
    // A failed block before the source goes on as ever; the source's own failure stops the flow.
    {"source_17_keeps_no_write_after_16_failed",
     {{16, bad_block_kind::stuck}, {17, bad_block_kind::frozen}},
     17,
     {18, 20, 21, 22, 23},
     -1,
     "Block 16 is bad block!\n\rpartition_table read OK, Block 17 \n\r",
     "nand_flash_partial_image_write, block 0 write fail! \n\r"
     "nand_flash_partial_image_write, block 1 write fail! \n\rsne fail,block_address=0x11\n\r"
     "partition_table source block 17 keeps no write, stop !!!\n\r",
     {sfwd_page_0(16), sne_block(16), sfwd_page_0(16), sfwd_page_0(17), sne_block(17), sfwd_page_0(17)}},
    // The source took its copy: a later block that keeps no write is only passed over.
    {"block_after_the_source_keeps_no_write",
     {{17, bad_block_kind::frozen}},
     16,
     {},
     0,
     "partition_table read OK, Block 16 \n\r",
     "nand_flash_partial_image_write, block 1 write fail! \n\rsne fail,block_address=0x11\n\r"
     "update partition_table done \n\r",
     {sfwd_page_0(16), sfwd_page_0(17), sne_block(17), sfwd_page_0(17), sfwd_page_0(18)}},
};

class nand_partial_rewrite_source : public testing::TestWithParam<source_case> {};

TEST_P(nand_partial_rewrite_source, is_trusted_only_while_it_keeps_the_write_back) {
    const source_case& c = GetParam();
    in_temp_folder folder("nand_partial_source");
    nand_bench bench(nand_config(c.bad));
    put_table(bench, device_records(), {c.source});
    const std::vector<bytes> current = {table_record(0xC1C7, 1, 0, {24}), table_record(0xB9C8, 1, 0, {25})};
    put_table(bench, current, c.other_tables);
    std::vector<bytes> cleared = device_records();
    cleared[4] = bytes(128, 0xFF);
    bytes cleared_data, cleared_spare;
    table_page(cleared, &cleared_data, &cleared_spare);
    char crc_line[24];
    std::snprintf(crc_line, sizeof crc_line, "crc = 0x%x \n\r", crc16_calc(cleared_data.data(), 2048));
    std::string out;

    EXPECT_EQ(run_rewrite(image_with_firmware().image, "FW1", &out), c.result) << out;

    std::string lines = c.search +
                        "type_id=0xc1c7, FW1 load\n\rpartition_table record 4 clear \n\rblock_w_nmb=51\n\r" +
                        crc_line + c.after_crc;
    std::vector<std::string> writes;
    for (const std::string& line : command_lines())
        if (line.rfind("sfwd ", 0) == 0 || line.rfind("sne ", 0) == 0)
            writes.push_back(line);
    if (c.result != 0) {
        EXPECT_TRUE(out.ends_with(lines)) << out;
        EXPECT_EQ(writes, c.writes);
    } else {
        EXPECT_NE(out.find(lines), std::string::npos) << out;
        ASSERT_GE(writes.size(), c.writes.size());
        EXPECT_EQ(std::vector<std::string>(writes.begin(), writes.begin() + c.writes.size()), c.writes);
    }
    bytes current_data, current_spare;
    table_page(current, &current_data, &current_spare);
    for (int32_t t : c.other_tables) {
        EXPECT_EQ(bench.data(t * 64), current_data) << t;
        EXPECT_EQ(bench.spare(t * 64), current_spare) << t;
    }
}

INSTANTIATE_TEST_SUITE_P(cases, nand_partial_rewrite_source, testing::ValuesIn(source_cases),
                         [](const auto& info) { return info.param.name; });

TEST(nand_partial_rewrite_table, no_table_writes_nothing) {
    in_temp_folder folder("nand_partial_none");
    nand_bench bench;
    std::string out;

    EXPECT_EQ(run_rewrite(image_with_firmware().image, "FW1", &out), -1);

    // Unlike nand_partition_table_copy, which searches 16-19, the rewrite also looks into the
    // copies in 20-23 and gives up only after the eighth block.
    std::string want;
    for (int b = 16; b <= 23; ++b)
        want += "Block " + std::to_string(b) + " is bad block!\n\r";
    EXPECT_NE(out.find(want + "can not find partition table !\n\r"), std::string::npos) << out;
    EXPECT_EQ(count_lines_starting("sfwd "), 0);
    EXPECT_EQ(count_lines_starting("sne "), 0);
}

} // namespace
