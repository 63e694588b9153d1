#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "folder_fixture.h"
#include "image_builder.h"
#include "nand/formats.h"
#include "nand/image_generator.h"
#include "options.h"

namespace {

// 1024 blocks of 64 pages of 2112 bytes, a page being 2048 data bytes followed by 64 spare bytes:
// 1024 * 64 * 2112 = 138412032.
constexpr size_t image_bytes = 138412032;
// Data bytes of one block without its spare areas, 64 * 2048. Part sizes are counted in this unit,
// but a block takes 64 * 2112 = 135168 bytes of the image.
constexpr int32_t block_data = 131072;

// Without the i >> 11 term all pages would be alike, as 2048 * 31 is a multiple of 256, and a page
// written to the wrong place would pass. The bytes still repeat after 256 pages, which is four
// blocks.
std::string pattern(size_t length, uint8_t seed) {
    std::string s(length, '\0');
    for (size_t i = 0; i < length; ++i)
        s[i] = static_cast<char>(seed + i * 31 + (i >> 11)); // differs from page to page
    return s;
}

// Offset of a page's first data byte; its spare area starts 2048 bytes further on. For example
// page_at(1, 2) is (64 + 2) * 2112 = 139392.
size_t page_at(int32_t block, int32_t page) {
    return (size_t(block) * 64 + size_t(page)) * 2112;
}

// The device image a run should leave, put together from the layout rules.
struct expected_image {
    // Erased flash reads 0xFF, so a byte that no method below sets is expected to be still erased
    // in the output.
    std::vector<uint8_t> bytes = std::vector<uint8_t>(image_bytes, 0xFF);

    // The CRC is taken once, over the first 2048 bytes, and goes to both pages; page 1 gets no CRC
    // of its own. ctrl must hold at least 4096 bytes.
    void control_info(const std::string& ctrl) {
        uint16_t crc = crc16_calc(reinterpret_cast<const uint8_t*>(ctrl.data()), 2048);
        for (int32_t block : {0, 1})
            for (int32_t page : {0, 1}) {
                std::memcpy(&bytes[page_at(block, page)], ctrl.data() + page * 2048, 2048);
                const uint8_t spare[4] = {0xFF, 0xD0, uint8_t(crc), uint8_t(crc >> 8)};
                std::memcpy(&bytes[page_at(block, page) + 2048], spare, 4);
            }
    }
    // A part from block first on; the blocks it took.
    int32_t part(int32_t first, const std::string& data, uint8_t type_low) {
        // Rounds up, so 5000 bytes take 3 pages with 904 bytes in the last. Empty data takes no
        // page and the method returns 0 blocks.
        int32_t pages = int32_t((data.size() + 2047) / 2048);
        for (int32_t p = 0; p < pages; ++p) {
            size_t at = page_at(first + p / 64, p % 64);
            size_t n = std::min<size_t>(2048, data.size() - size_t(p) * 2048);
            std::memcpy(&bytes[at], data.data() + size_t(p) * 2048, n);
            // Only spare byte 1 is written. The other spare bytes keep what was there, so a block
            // that held something else must go through block_fill first.
            bytes[at + 2049] = type_low;
        }
        // A block that is begun counts as taken: 65 pages give 2.
        return (pages + 63) / 64;
    }
    // The length includes the spare areas, so old CRC and type bytes go as well.
    void block_fill(int32_t block, int32_t count, uint8_t value) {
        std::memset(&bytes[page_at(block, 0)], value, size_t(count) * 64 * 2112);
    }
    // Page 0 of blocks 16 and 17 with these records in slots 0, 1, ...
    void table(const std::vector<std::vector<uint8_t>>& records) {
        // A page has room for 16 records of 128 bytes. The CRC has to come after the records, and
        // it also covers the unused slots, which are 0xFF. Block 17 gets the whole page, spare
        // included.
        size_t at = page_at(16, 0);
        for (size_t s = 0; s < records.size(); ++s)
            std::memcpy(&bytes[at + s * 128], records[s].data(), 128);
        uint16_t crc = crc16_calc(&bytes[at], 2048);
        const uint8_t spare[4] = {0xFF, 0xC4, uint8_t(crc), uint8_t(crc >> 8)};
        std::memcpy(&bytes[at + 2048], spare, 4);
        std::memcpy(&bytes[page_at(17, 0)], &bytes[at], 2112);
    }
};

// Block numbers start at byte 32 and take two bytes each, so blocks may hold at most 48 of them.
// Entries that are not used stay 0xFF.
std::vector<uint8_t> record(uint8_t low, uint8_t high, uint16_t total, uint16_t index,
                            const std::vector<uint16_t>& blocks) {
    std::vector<uint8_t> r(128, 0xFF);
    for (size_t i = 0; i < blocks.size(); ++i)
        set_block_list_entry(r.data(), int(i), blocks[i]);
    fill_record_header(r.data(), low, high, total, index);
    return r;
}

std::vector<uint16_t> block_range(int first, int count) {
    std::vector<uint16_t> v;
    for (int i = 0; i < count; ++i)
        v.push_back(uint16_t(first + i));
    return v;
}

// "" when equal, else where the first difference lies.
std::string difference(const uint8_t* got, size_t got_size, const std::vector<uint8_t>& want) {
    // Sizes are compared first because memcmp reads want.size() bytes from got.
    if (got_size != want.size())
        return "image holds " + std::to_string(got_size) + " bytes";
    if (std::memcmp(got, want.data(), want.size()) == 0)
        return "";
    // The loop needs no bound: memcmp has already found that some byte differs.
    size_t i = 0;
    while (got[i] == want[i])
        ++i;
    char text[160];
    // 135168 is the size of a block with its spare areas. Offset 137330, for instance, is block 1,
    // page 1, byte 50.
    std::snprintf(text, sizeof text, "block %zu page %zu byte %zu: got 0x%02x, want 0x%02x", i / 135168,
                  i % 135168 / 2112, i % 2112, got[i], want[i]);
    return text;
}

std::string difference(const std::string& got, const std::vector<uint8_t>& want) {
    return difference(reinterpret_cast<const uint8_t*>(got.data()), got.size(), want);
}

// Covers the 2048 data bytes only, so the spare area, where the CRC itself is kept, has no
// influence on it.
std::string crc_line(const uint8_t* page) {
    char line[64];
    std::snprintf(line, sizeof line, "crc = 0x%x \n\r", crc16_calc(page, 2048));
    return line;
}

class generator : public folder_test {
  protected:
    void SetUp() override {
        folder_test::SetUp();
        write_inputs();
    }
    void write_inputs() {
        // The text behind the 4096 control bytes must not reach the output; the expected images
        // are built from ctrl alone.
        write_file(here("flash_control_info.bin"), ctrl + "tail never used");
        write_file(here("boot_recover.bin"), boot_recover);
        write_file(here("image.bin"), image_builder().str()); // no part present
    }

    // The capture ends before the result is returned, so a failing assertion in the caller still
    // prints. out then holds the transcript of the latest run only.
    int run() {
        download_options.fw_file = "image.bin";
        testing::internal::CaptureStdout();
        int result = nand_generate_image();
        out = testing::internal::GetCapturedStdout();
        return result;
    }
    std::string output_file() const { return read_file(here("flash_nand_generate_image.bin")); }
    bool output_exists() const { return std::filesystem::exists(here("flash_nand_generate_image.bin")); }

    std::string ctrl = pattern(4096, 3);
    std::string boot_recover = pattern(5000, 7);
    std::string out;
};

TEST_F(generator, worked_example_boot_recover_of_5000_bytes) {
    ASSERT_EQ(run(), 0) << out;
    std::string file = output_file();
    ASSERT_EQ(file.size(), image_bytes);
    const auto* img = reinterpret_cast<const uint8_t*>(file.data());

    const uint8_t slot0_head[] = {0x87, 0xFF, 0x35, 0xFF, 0xC5, 0xD1, 0x01, 0x00, 0x00, 0x00};
    std::vector<uint8_t> slot0(slot0_head, slot0_head + 10);
    slot0.insert(slot0.end(), 22, 0xFF);
    slot0.insert(slot0.end(), {0x01, 0x00});
    slot0.insert(slot0.end(), 94, 0xFF);
    uint16_t ctrl_crc = crc16_calc(reinterpret_cast<const uint8_t*>(ctrl.data()), 2048);
    EXPECT_EQ(out, "Nyx5 nand flash generate image\n\r"
                   "exe path " +
                       exe_path + "\n\r" + crc_line(reinterpret_cast<const uint8_t*>(ctrl.data())) +
                       "flash_control_info done for copy \n\r"
                       "image.bin length = 8704 \n\r"
                       "type_id = 0xd1 0xc5\n\r"
                       "boot_1 str_address = 0x0, fw_w_imglen = 5000\n\r"
                       "fw_len = 5000 , block_w_total = 1, rec_w_total = 1\n\r"
                       "block_w_total=1 , block_w_done=0 , block_w_nmb=1  \n\r"
                       "image download done \n\r"
                       "partition_table record 0 is empty \n\r" +
                       crc_line(img + page_at(16, 0)) + "update partition_table done \n\r");

    // Block 1: the file in pages 0-2, the last 1144 data bytes of page 2 erased.
    EXPECT_EQ(std::memcmp(img + page_at(1, 0), boot_recover.data(), 2048), 0);
    EXPECT_EQ(std::memcmp(img + page_at(1, 2), boot_recover.data() + 4096, 904), 0);
    EXPECT_TRUE(std::all_of(img + page_at(1, 2) + 904, img + page_at(1, 2) + 2048,
                            [](uint8_t b) { return b == 0xFF; }));
    for (int p = 0; p < 3; ++p) {
        const uint8_t* spare = img + page_at(1, p) + 2048;
        EXPECT_EQ(std::vector<uint8_t>(spare, spare + 4), (std::vector<uint8_t>{0xFF, 0xC5, 0xFF, 0xFF}));
    }
    // Blocks 16 and 17: slot 0 as laid out above, the spare carrying the page CRC.
    for (int32_t block : {16, 17}) {
        const uint8_t* page = img + page_at(block, 0);
        EXPECT_EQ(std::vector<uint8_t>(page, page + 128), slot0);
        uint16_t crc = crc16_calc(page, 2048);
        EXPECT_EQ(std::vector<uint8_t>(page + 2048, page + 2052),
                  (std::vector<uint8_t>{0xFF, 0xC4, uint8_t(crc), uint8_t(crc >> 8)}));
    }
    // Both control pages of block 0 carry page 0's CRC.
    EXPECT_EQ(img[page_at(0, 1) + 2050], uint8_t(ctrl_crc));
    EXPECT_EQ(img[page_at(0, 1) + 2051], uint8_t(ctrl_crc >> 8));
    EXPECT_EQ(download_options.block_w_nmb, 2);
    EXPECT_STREQ(download_options.log_file, "flash_nand_generate_image.bin");

    expected_image want;
    want.control_info(ctrl);
    want.block_fill(1, 1, 0xFF);
    want.part(1, boot_recover, 0xC5);
    want.table({slot0});
    EXPECT_EQ(difference(file, want.bytes), "");
}

TEST_F(generator, layout_of_parts_and_boot_recover_sizes) {
    const std::string cert = "\x11";
    // 131073 bytes, one more than a block holds, so this part needs a second block for a single
    // byte. The other part below fills its block exactly.
    const std::string firmware = "VXM" + pattern(131070, 9);
    const std::string other = pattern(131072, 5);
    image_builder b;
    b.put(0x3000, cert.data(), 1);
    b.descriptor(certificate_1, 0x3000, 1);
    b.put(0x4000, firmware.data(), firmware.size());
    b.header(0x4000, 0, {2}).descriptor(firmware_1, 0x4000, 131073);
    // Read back from the image because header has overwritten some bytes of the pattern. Pair 2 is
    // set, so the length comes from the descriptor and not from the header's 0.
    std::string fw_bytes = b.str().substr(0x4000, 131073);
    b.put(0x30000, other.data(), other.size());
    b.descriptor(other_fw_0 + 2, 0x30000, 131072, 1, 0x0A0B);
    write_file(here("image.bin"), b.str());

    const struct {
        const char* what;
        size_t boot_recover_size;
    } cases[] = {
        {"one block", 5000}, {"empty: blocks 1 and 16-23 untouched", 0}, {"fifteen blocks", 15 * 131072}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A run appends to an existing output file, so the one from the previous case has to go.
        std::filesystem::remove(here("flash_nand_generate_image.bin"));
        std::string recover = pattern(c.boot_recover_size, 4);
        write_file(here("boot_recover.bin"), recover);
        ASSERT_EQ(run(), 0) << out;
        EXPECT_NE(out.find("fw_len = 1 , block_w_total = 1, rec_w_total = 1\n\r"), std::string::npos);
        EXPECT_NE(out.find("fw_len = 131073 , block_w_total = 2, rec_w_total = 1\n\r"), std::string::npos);
        // The parts follow each other from block 24: the certificate there, the firmware in 25 and
        // 26, and this one in 27.
        EXPECT_NE(out.find("block_w_total=1 , block_w_done=0 , block_w_nmb=27  \n\r"), std::string::npos);

        expected_image want;
        want.control_info(ctrl);
        EXPECT_EQ(want.part(24, cert, 0xC2), 1);
        EXPECT_EQ(want.part(25, fw_bytes, 0xC7), 2);
        EXPECT_EQ(want.part(27, other, 0x0B), 1);
        int32_t n = int32_t((c.boot_recover_size + block_data - 1) / block_data);
        // An empty boot_recover.bin leaves the second control copy in block 1 and the table blocks
        // erased. Otherwise the table lists boot_recover.bin alone; the records of the three parts
        // do not survive into the file.
        if (n > 0) {
            want.block_fill(1, 1, 0xFF);
            want.part(1, recover, 0xC5);
            want.table({record(0xC5, 0xD1, uint16_t(n), 0, block_range(1, n))});
        }
        EXPECT_EQ(download_options.block_w_nmb, n > 0 ? 1 + n : 1);
        EXPECT_EQ(difference(output_file(), want.bytes), "");
    }
}

TEST_F(generator, two_runs_append_two_images) {
    ASSERT_EQ(run(), 0) << out;
    ASSERT_EQ(run(), 0) << out;
    std::string file = output_file();
    ASSERT_EQ(file.size(), 2 * image_bytes);
    // Equal halves show that the second run starts afresh and takes nothing over from the first,
    // neither block counter nor table.
    EXPECT_EQ(file.compare(0, image_bytes, file, image_bytes, image_bytes), 0);
}

TEST_F(generator, inputs_found_beside_the_executable) {
    std::filesystem::rename(here("flash_control_info.bin"), beside("flash_control_info.bin"));
    std::filesystem::rename(here("boot_recover.bin"), beside("boot_recover.bin"));
    ASSERT_EQ(run(), 0) << out;
    EXPECT_NE(out.find("read flash_control_info.bin return NULL fw_buf, use default !!!\n\r"),
              std::string::npos);
    EXPECT_NE(out.find("read_fw_file : boot_recover.bin open fail\n\r"
                       "read boot_recover.bin return NULL fw_buf, use default !!!\n\r"
                       "type_id = 0xd1 0xc5\n\r"),
              std::string::npos)
        << out;
    // One "exe path" line: the boot_recover.bin lookup reuses the folder.
    EXPECT_EQ(out.find("exe path"), out.rfind("exe path"));
    // The messages only prove that the fallback was tried; these compares prove that its data
    // arrived in the image.
    std::string file = output_file();
    EXPECT_EQ(file.compare(page_at(0, 0), 2048, ctrl, 0, 2048), 0);
    EXPECT_EQ(file.compare(page_at(1, 0), 2048, boot_recover, 0, 2048), 0);
}

// 8 Other FW descriptors share one region, so the part area can be overfilled with a small file.
TEST_F(generator, part_area_holds_exactly_1000_blocks) {
    // Blocks 24 to 1023 are free for parts, and 8 * 125 fills them exactly. One byte more makes
    // each part 126 blocks: seven of them end before block 906, and the eighth would need blocks
    // up to 1031.
    const struct {
        int32_t region_bytes;
        int result;
    } cases[] = {{125 * block_data, 0}, {125 * block_data + 1, -1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.region_bytes);
        std::filesystem::remove(here("flash_nand_generate_image.bin"));
        image_builder b;
        b.body(0x3000, uint32_t(c.region_bytes));
        // At 48 blocks a record the eight parts ask for 24 records, more than the 16 slots, and
        // the run must succeed all the same.
        for (int k = other_fw_0; k < part_kind_count; ++k)
            b.descriptor(k, 0x3000, uint32_t(c.region_bytes));
        write_file(here("image.bin"), b.str());
        EXPECT_EQ(run(), c.result);
        if (c.result == 0) {
            std::string file = output_file();
            ASSERT_EQ(file.size(), image_bytes);
            // The last part's last page lands in block 1023, page 63.
            EXPECT_EQ(
                file.compare(page_at(1023, 63), 2048, b.str(), 0x3000 + size_t(c.region_bytes) - 2048, 2048),
                0);
        } else {
            EXPECT_NE(out.find("Error block_w_nmb>block_nmb 1024\n\r"), std::string::npos);
            EXPECT_FALSE(output_exists());
        }
    }
}

TEST_F(generator, failures_write_nothing) {
    const std::string earlier = "an image of an earlier run";
    const struct {
        const char* what;
        std::function<void()> arrange;
        std::string message;
    } cases[] = {
        {"no control information", [this] { std::filesystem::remove(here("flash_control_info.bin")); },
         "read " + beside("flash_control_info.bin") + " return NULL fw_buf, goto exit !!!\n\r"},
        {"control information short of two pages",
         [this] { write_file(here("flash_control_info.bin"), ctrl.substr(0, 4095)); },
         "flash_control_info.bin is 4095 bytes, fewer than the 4096 of two control pages\n\r"},
        {"no image", [this] { std::filesystem::remove(here("image.bin")); },
         "read image.bin return NULL fw_buf, goto exit !!!\n\r"},
        {"a part fails its type test",
         [this] {
             write_file(
                 here("image.bin"),
                 image_builder().body(0x3000, 8).descriptor(certificate_1, 0x3000, 8, 1, 0x1234).str());
         },
         "type_id is not certificate_1\n\r"},
        {"no boot_recover.bin", [this] { std::filesystem::remove(here("boot_recover.bin")); },
         "read " + beside("boot_recover.bin") + " return NULL fw_buf, goto exit !!!\n\r"},
        {"boot_recover.bin would reach the table blocks",
         [this] { write_file(here("boot_recover.bin"), pattern(15 * 131072 + 1, 1)); },
         "boot_recover.bin is 1966081 bytes, more than the 1966080 that blocks 1 to 15 hold\n\r"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        write_inputs();
        write_file(here("flash_nand_generate_image.bin"), earlier);
        c.arrange();
        EXPECT_EQ(run(), -1);
        EXPECT_NE(out.find(c.message), std::string::npos) << out;
        EXPECT_EQ(output_file(), earlier);
    }
}

TEST_F(generator, output_that_cannot_be_written_is_a_failure) {
    // A directory of that name makes the open fail even for a privileged user, whom file
    // permissions would not stop.
    std::filesystem::create_directory(here("flash_nand_generate_image.bin"));
    EXPECT_EQ(run(), -1);
    EXPECT_NE(out.find("nand_generate_image : flash_nand_generate_image.bin write fail\n\r"),
              std::string::npos)
        << out;
}

// The block writer alone, on a layout the test looks at block by block: the table is not wiped
// afterwards here.
class block_writer : public testing::Test {
  protected:
    void SetUp() override {
        fake_platform::reset();
        generated_layout_reset();
        download_options.block_w_nmb = 24;
    }
    void TearDown() override {
        generated_layout_reset();
        fake_platform::reset();
    }
    // The layout refers to the part's bytes until it is reset, so the test keeps them.
    int place(const std::string& part, uint16_t type) {
        const uint8_t type_id[2] = {uint8_t(type), uint8_t(type >> 8)};
        const std::string& kept = parts.emplace_back(part);
        testing::internal::CaptureStdout();
        int result = nand_generate_image_block(reinterpret_cast<const uint8_t*>(kept.data()),
                                               int32_t(kept.size()), type_id);
        out = testing::internal::GetCapturedStdout();
        return result;
    }
    // The whole device as laid out so far.
    std::vector<uint8_t> image() const {
        std::vector<uint8_t> bytes(image_bytes);
        for (int32_t b = 0; b < 1024; ++b)
            generated_layout_block(b, &bytes[size_t(b) * 135168]);
        return bytes;
    }
    std::string out;
    std::deque<std::string> parts;
};

TEST_F(block_writer, part_of_49_blocks_takes_two_records) {
    std::string part = pattern(48 * 131072 + 1, 2);
    ASSERT_EQ(place(part, 0xC1C7), 0);
    EXPECT_EQ(download_options.block_w_nmb, 24 + 49);
    size_t done = 0;
    for (size_t at = 0; (at = out.find("image download done \n\r", at)) != std::string::npos; ++at)
        ++done;
    EXPECT_EQ(done, 2u);

    expected_image want;
    want.part(24, part, 0xC7);
    want.table({record(0xC7, 0xC1, 49, 0, block_range(24, 48)), record(0xC7, 0xC1, 49, 1, {72})});
    std::vector<uint8_t> got = image();
    EXPECT_EQ(difference(got.data(), got.size(), want.bytes), "");
}

TEST_F(block_writer, empty_part_places_nothing_and_full_table_drops_the_record) {
    EXPECT_EQ(place("", 0xC1C7), 0);
    EXPECT_EQ(out, "fw_len = 0 , block_w_total = 0, rec_w_total = 0\n\r");
    EXPECT_EQ(download_options.block_w_nmb, 24);
    std::vector<uint8_t> got = image();
    EXPECT_EQ(difference(got.data(), got.size(), expected_image().bytes), "");

    // Sixteen records already in the table: the new one is lost without a word, the CRC still set.
    for (int s = 0; s < 16; ++s)
        ASSERT_EQ(place("r", uint16_t(0x0100 + s)), 0);
    got = image();
    std::vector<uint8_t> before(got.begin() + long(page_at(16, 0)),
                                got.begin() + long(page_at(16, 0)) + 2048);
    for (int s = 0; s < 16; ++s)
        EXPECT_EQ(before[size_t(s) * 128 + 4], uint8_t(s)) << s;
    ASSERT_EQ(place("x", 0xC1C7), 0);
    EXPECT_EQ(out.find("is empty"), std::string::npos);
    got = image();
    const uint8_t* table = got.data() + page_at(16, 0);
    EXPECT_EQ(std::vector<uint8_t>(table, table + 2048), before);
    uint16_t crc = crc16_calc(table, 2048);
    EXPECT_EQ(table[2050], uint8_t(crc));
    EXPECT_EQ(std::memcmp(table, got.data() + page_at(17, 0), 2112), 0);
    // The part itself was still placed, in the block after the sixteen others.
    EXPECT_EQ(got[page_at(40, 0)], 'x');
    EXPECT_EQ(download_options.block_w_nmb, 41);
}

} // namespace
