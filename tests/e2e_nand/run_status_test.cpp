// How NAND runs end: the page dump after a flow, the exit status of each failing step and the final line.
#include <algorithm>
#include <filesystem>
#include <functional>

#include "image_builder.h"
#include "nand_run.h"

namespace {

using page_dump = nand_e2e;

// The range is given in blocks but ends on the first page of the end block, not on its last: 24 to
// 25 covers pages 24 * 64 = 1536 to 25 * 64 = 1600, both included, which makes 65 pages.
TEST_F(page_dump, appends_the_data_of_blocks_24_and_page_0_of_25) {
    run_folder f = folder(build_image(small_parts()));
    nand_run run = run_native(f.dir, {}, nand_args({"-o", "24", "25"}));
    ASSERT_EQ(run.error, "");

    EXPECT_EQ(run.program.status, 0) << run.program.out;
    EXPECT_TRUE(has_lines_in_order(run.program.out, {"Nyx5 nand partition_table_copy done\n\r",
                                                     "Nyx5 nand flash dump\n\r", "start block is 24\n\r",
                                                     "end block is 25\n\r", "Dump flash_log.bin\n\r"}));
    // The loop below reads up to page 1600, so a device dump of the wrong size has to end the test
    // here.
    ASSERT_EQ(run.device.raw.size(), device_bytes);
    std::string want;
    for (int p = 24 * 64; p <= 25 * 64; ++p)
        want += run.device.page_data(p);
    ASSERT_EQ(want.size(), 65u * 2048);
    // The log holds the 2048 data bytes of a page and no spare bytes, 65 * 2048 = 133120 bytes in
    // total.
    std::string log = read_file(f.dir + "/flash_log.bin");
    EXPECT_EQ(log.size(), want.size());
    // With EXPECT_TRUE a mismatch prints this one sentence instead of two binary strings of that
    // size.
    EXPECT_TRUE(log == want) << "flash_log.bin differs from the data of pages 1536-1600";
}

// One run and the way it must end. A negative result shows up as its low 8 bits, so 255 is -1, 254
// is -2, 253 is -3 and 250 is -6.
struct status_case {
    const char* name;
    // Called when the test runs, so that making the list of cases builds no image.
    std::function<std::string()> image;
    std::vector<std::string> sim_args;
    std::vector<std::string> args; // the whole command line, "{port}" for the port
    // Changes the run folder after the image is in it and before the program starts; null when the
    // folder is right as it is.
    std::function<void(const std::string& dir)> prepare;
    int status;                     // low 8 bits
    std::vector<std::string> lines; // in order
    std::string ending;             // the output's last bytes
    // Must equal a whole log line, in which a line end shows as a backslash and an n. Empty skips
    // the check, and the default lets a row leave the field out.
    std::string board_saw = {};     // a line the simulator must have logged
};

// Test names and failure messages show the case by its name.
void PrintTo(const status_case& c, std::ostream* os) {
    *os << c.name;
}

std::string small_image() {
    return build_image(small_parts());
}
// 5000 bytes need less than one block of 64 * 2048 = 131072, so -w has block 100 alone to write
// before the step under test.
std::string one_block_file() {
    return pattern_bytes(5000, 51);
}

// In both dump rows the write of block 100 succeeds first, so the status 250 comes from the dump.
// The second of them puts a folder in the place of flash_log.bin, because a folder cannot be
// opened for writing even by root, whom file permissions would not stop.
std::vector<status_case> status_cases() {
    return {
        {"port_does_not_open",
         small_image,
         {},
         {"-p", "/dev/e2e-nand-no-such-port", "-f", "image.bin", "-b", "1500000", "-n", "nyx5"},
         nullptr,
         255,
         {"uart /dev/e2e-nand-no-such-port open fail\n\r"},
         // The probe's failure ends the run before any final line.
         "open fail\n\rdetect flash type fail\n\r"},
        {"download_mode_not_entered",
         small_image,
         {"--fault", "no-ucfg-ok"},
         nand_args(),
         nullptr,
         255,
         {},
         "nand download fail\r"},
        {"image_unreadable",
         small_image,
         {},
         {"-p", "{port}", "-f", "missing.bin", "-b", "1500000", "-n", "nyx5"},
         nullptr,
         254,
         {"Flash chip ID is 0xc2 0xda 0x90 \n\r"},
         "read missing.bin return NULL fw_buf, goto exit !!!\n\rnand download fail\r"},
        {"no_part_present",
         [] { return build_image({}); },
         {},
         nand_args(),
         nullptr,
         253,
         {"flash_control_info done for download \n\r", "Nyx5 nand partition_table_copy 20-23\n\r",
          "Block 19 is bad block!\n\r"},
         "can not find partition table !\n\rnand download fail\r"},
        {"dump_range_outside_the_device",
         one_block_file,
         {},
         nand_args({"-w", "100", "900", "-o", "0", "1024"}),
         nullptr,
         250,
         {"block 100 write sucess! \n\r", "Nyx5 nand flash dump\n\r"},
         "nand download fail\r"},
        {"dump_file_not_writable",
         one_block_file,
         {},
         nand_args({"-w", "100", "900", "-o", "24", "24"}),
         [](const std::string& dir) { std::filesystem::create_directory(dir + "/flash_log.bin"); },
         250,
         {"block 100 write sucess! \n\r", "Dump flash_log.bin\n\r"},
         "nand download fail\r"},
        {"reset_after_success",
         one_block_file,
         {},
         nand_args({"-w", "100", "900", "-r"}),
         nullptr,
         0,
         {"block 100 write sucess! \n\r"},
         "\n\rnand download success\r",
         "cmd disc\\n"},
    };
}

class run_statuses : public nand_e2e, public ::testing::WithParamInterface<status_case> {};

// The arguments are passed as the row has them, without nand_args, so that a row can name another
// port or image file.
TEST_P(run_statuses, end_with_their_status_and_final_line) {
    const status_case& c = GetParam();
    run_folder f = folder(c.image());
    if (c.prepare)
        c.prepare(f.dir);
    // Without a preload the run starts on an erased device.
    nand_run run = run_native(f.dir, {c.sim_args}, c.args);
    ASSERT_EQ(run.error, "");

    const std::string& out = run.program.out;
    EXPECT_EQ(run.program.status, c.status) << out;
    EXPECT_TRUE(has_lines_in_order(out, c.lines));
    EXPECT_TRUE(out.ends_with(c.ending)) << "output:\n" << out;
    if (!c.board_saw.empty()) {
        EXPECT_NE(std::find(run.sim_log.begin(), run.sim_log.end(), c.board_saw), run.sim_log.end());
    }
}

// The case name becomes part of the test name, so it must be unique in the list and made of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(cases, run_statuses, ::testing::ValuesIn(status_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// A control-information file that is missing or cannot fill two pages stops the download before any
// device command.
struct lookup_case {
    const char* name;
    // Must be set: the test calls it without the null check that status_case::prepare gets.
    std::function<void(const std::string& dir)> prepare;
    std::vector<std::string> lines;
};

// Test names and failure messages show the case by its name.
void PrintTo(const lookup_case& c, std::ostream* os) {
    *os << c.name;
}

std::vector<lookup_case> lookup_cases() {
    return {
        {"file_missing",
         [](const std::string& dir) { std::filesystem::remove(dir + "/flash_control_info.bin"); },
         {"read flash_control_info.bin return NULL fw_buf, use default !!!\n\r",
          "flash_control_info.bin return NULL fw_buf, goto exit !!!\n\r"}},
        {"file_of_4095_bytes",
         [](const std::string& dir) {
             // One byte short of two pages of 2048 bytes, the largest size that still has to be
             // refused.
             write_file(dir + "/flash_control_info.bin", std::string(4095, '\x33'));
         },
         {"exe path "}},
    };
}

class control_info_lookup : public nand_e2e, public ::testing::WithParamInterface<lookup_case> {};

TEST_P(control_info_lookup, fails_with_minus_3_before_any_device_command) {
    const lookup_case& c = GetParam();
    run_folder f = folder(small_image());
    c.prepare(f.dir);
    // The device starts with a full layout, since on an erased one a stray erase would leave no
    // trace.
    nand_device before = downloaded_device(small_parts(), f.control_info);
    nand_run run = run_native(f.dir, {{}, &before}, nand_args());
    ASSERT_EQ(run.error, "");

    // 253 is the -3 of the test's name in 8 bits.
    EXPECT_EQ(run.program.status, 253) << run.program.out;
    EXPECT_TRUE(has_lines_in_order(run.program.out, c.lines));
    EXPECT_TRUE(run.program.out.ends_with("\n\rnand download fail\r")) << run.program.out;
    EXPECT_EQ(first_difference(run.device, before), "");
    // Comparing the flash would miss a command that changes nothing, such as a read, so the
    // board's log is searched as well.
    for (const std::string& line : run.sim_log)
        EXPECT_TRUE(line.find("sfwd") == std::string::npos && line.find("sne") == std::string::npos &&
                    line.find("snr") == std::string::npos)
            << line;
}

INSTANTIATE_TEST_SUITE_P(cases, control_info_lookup, ::testing::ValuesIn(lookup_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
