#include <sys/stat.h>

#include <gtest/gtest.h>

#include "nand/page_dump.h"
#include "nand_bench.h"
#include "options.h"
#include "process.h"

namespace {

const std::string opening = "Nyx5 nand flash dump\n\r";

// These lines are printed before the range is checked, so they are expected for refused ranges
// too.
std::string opening_lines(int block_os, int block_e) {
    return opening + "start block is " + std::to_string(block_os) + "\n\rend block is " +
           std::to_string(block_e) + "\n\rDump flash_log.bin\n\r";
}

int run_dump(int32_t block_os, int32_t block_e, std::string* out) {
    testing::internal::CaptureStdout();
    int result = nand_dump_blocks(block_os, block_e);
    *out = messages(testing::internal::GetCapturedStdout());
    return result;
}

// Blocks 24 and 25 give pages 24 * 64 = 1536 to 25 * 64 = 1600, that is 65 pages. Of the end block
// only its first page is read.
TEST(nand_page_dump, appends_the_data_of_every_page_up_to_page_0_of_the_end_block) {
    in_temp_folder folder("nand_dump");
    nand_bench bench;
    bytes want;
    // Page 1601 is filled too but left out of the expected data, so reading one page too many
    // would be seen. The spare bytes are 0x5A and must not appear in the file.
    for (int32_t p = 1536; p <= 1601; ++p) {
        bytes data = pattern(2048, static_cast<uint8_t>(p));
        bench.put_page(p, data, bytes(64, 0x5A));
        if (p <= 1600)
            want.insert(want.end(), data.begin(), data.end());
    }
    std::string out;

    EXPECT_EQ(run_dump(24, 25, &out), 0);
    // The second run shows that the file is extended, not replaced. The text in out is that of
    // this run alone.
    EXPECT_EQ(run_dump(24, 25, &out), 0);

    EXPECT_EQ(out, opening_lines(24, 25));
    std::vector<std::string> lines = command_lines();
    // Two runs of 65 pages with one read command per page.
    ASSERT_EQ(lines.size(), 130u);
    EXPECT_EQ(lines.front(), "snr 0x600 0 2052 0\n");
    // Index 64 is the last read of the first run: 0x640 is page 1600.
    EXPECT_EQ(lines[64], "snr 0x640 0 2052 0\n");
    std::string file = read_file("flash_log.bin");
    EXPECT_EQ(bytes(file.begin(), file.end()), [&] {
        bytes twice = want;
        twice.insert(twice.end(), want.begin(), want.end());
        return twice;
    }());
    EXPECT_STREQ(download_options.log_file, "flash_log.bin");
}

// A first block above the last is an empty range even where either block lies outside the device.
TEST(nand_page_dump, empty_range_reads_and_appends_nothing) {
    const std::pair<int32_t, int32_t> ranges[] = {{25, 24}, {1100, 24}, {0x7FFFFFFF, 2000}, {0, -1}};
    for (auto [block_os, block_e] : ranges) {
        SCOPED_TRACE(std::to_string(block_os) + " " + std::to_string(block_e));
        in_temp_folder folder("nand_dump_empty");
        nand_bench bench;
        std::string out;

        EXPECT_EQ(run_dump(block_os, block_e, &out), 0);

        EXPECT_EQ(out, opening_lines(block_os, block_e));
        EXPECT_TRUE(command_lines().empty());
        EXPECT_FALSE(file_exists("flash_log.bin"));
    }
}

struct dump_fault {
    const char* name;
    int32_t block_os;
    int32_t block_e;
    bool silent;
    bool file_blocked;
    const char* line;
    int commands;
};

class nand_page_dump_fault : public testing::TestWithParam<dump_fault> {};

TEST_P(nand_page_dump_fault, fails_with_a_message) {
    const dump_fault& c = GetParam();
    in_temp_folder folder("nand_dump_fault");
    nand_bench bench;
    // Without the callback the command is still recorded, but no answer comes back.
    if (c.silent)
        bench.port->on_write = nullptr;
    // A folder with the log file's name makes opening the file for writing fail, even for a user
    // whom file permissions would not stop.
    if (c.file_blocked)
        mkdir("flash_log.bin", 0755);
    std::string out;

    EXPECT_EQ(run_dump(c.block_os, c.block_e, &out), -1);

    EXPECT_EQ(out, opening_lines(c.block_os, c.block_e) + c.line);
    EXPECT_EQ(static_cast<int>(command_lines().size()), c.commands);
}

// Block 1023 is the last one, so 1024 is just outside. The huge block times 64 pages does not fit
// in 32 bits, so the range must be refused before a page number is computed from it. The last two
// cases stop after one command: the first read gets no answer, or its data cannot be stored.
INSTANTIATE_TEST_SUITE_P(
    cases, nand_page_dump_fault,
    testing::Values(dump_fault{"negative_start", -1, 0, false, false,
                               "dump blocks -1 to 0 lie outside the device\n\r", 0},
                    dump_fault{"past_the_device", 1000, 1024, false, false,
                               "dump blocks 1000 to 1024 lie outside the device\n\r", 0},
                    dump_fault{"huge_block", 0, 0x7FFFFFFF, false, false,
                               "dump blocks 0 to 2147483647 lie outside the device\n\r", 0},
                    dump_fault{"silent_device", 0, 0, true, false,
                               "page 0x0: the device does not answer\n\rpage 0 read fail, dump stopped\n\r",
                               1},
                    dump_fault{"file_cannot_be_written", 3, 3, false, true,
                               "flash_log.bin write fail, dump stopped\n\r", 1}),
    [](const auto& info) { return info.param.name; });

} // namespace
