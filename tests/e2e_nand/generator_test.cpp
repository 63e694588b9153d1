// The raw NAND image generator (-G): the whole device in flash_nand_generate_image.bin, its parts equal
// to what a normal download writes onto a device without bad blocks, and a fail line whatever happens.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>

#include "image_builder.h"
#include "nand_run.h"

namespace {

using generator = nand_e2e;

// The leading slash lets it be appended directly to a folder path.
const char* const output_name = "/flash_nand_generate_image.bin";

// The generated image: every page carries all 64 spare bytes.
nand_device generated_layout(const std::vector<image_part>& parts, const std::string& control_info,
                             const std::string& boot_recover) {
    // Builds the expected device independently of the generator: control information in block 0,
    // boot_recover from block 1, the table in blocks 16 and 17, the parts from block 24.
    nand_device dev;
    // Only the first four spare bytes vary between control information and table; the other 60
    // stay 0xFF.
    std::string spare(64, '\xFF');
    spare.replace(0, 4, control_info_spare4(control_info));
    // The control information spans two 2048-byte pages, and both carry the same four bytes
    // computed from the whole of it.
    dev.write_full_page(0, control_info.substr(0, 2048), spare);
    dev.write_full_page(1, control_info.substr(2048, 2048), spare);
    // boot_recover.bin from block 1 replaces the second control-information copy.
    std::vector<placed_part> recover = lay_parts(dev, 1, {{0xD1C5, boot_recover, {}}});
    // The table describes where lay_parts put boot_recover, so it can only be built after that
    // call.
    std::string table = table_data(recover);
    spare.replace(0, 4, table_spare4(table));
    // Two identical copies, each in the first page of its block: with 64 pages per block these are
    // pages 1024 and 1088.
    dev.write_full_page(16 * 64, table, spare);
    dev.write_full_page(17 * 64, table, spare);
    lay_parts(dev, 24, walk_order(parts));
    return dev;
}

TEST_F(generator, writes_the_device_layout_and_appends_one_image_per_run) {
    std::vector<image_part> parts = every_kind_parts();
    run_folder f = folder(build_image(parts));
    std::string boot_recover = pattern_bytes(140000, 61); // two blocks, 1 and 2
    write_file(f.dir + "/boot_recover.bin", boot_recover);

    // Both runs use the same folder, so the second finds the first one's output and has to add to
    // it.
    for (int run = 1; run <= 2; ++run) {
        process_result r = run_generator_native(f.dir);
        // Status 1 and the fail line come even with a complete image, so success is judged by the
        // file's size and content below.
        EXPECT_EQ(r.status, 1) << r.out;
        EXPECT_TRUE(r.out.ends_with("update partition_table done \n\rgenerate nand flash image fail\r"))
            << r.out;
        // A block holds 64 * 2048 = 131072 data bytes, so 140000 bytes fill one block and put 8928
        // into a second, hence block_w_total=2.
        EXPECT_TRUE(has_lines_in_order(r.out, {"image.bin length = ", "Nyx5 nand flash generate image\n\r",
                                               "flash_control_info done for copy \n\r",
                                               "Other FW str_address = 0x4000, fw_w_len = 700\n\r",
                                               "type_id = 0xd1 0xc5\n\r",
                                               "boot_1 str_address = 0x0, fw_w_imglen = 140000\n\r",
                                               "block_w_total=2 , block_w_done=1 , block_w_nmb=2  \n\r"}));
        ASSERT_EQ(std::filesystem::file_size(f.dir + output_name), uintmax_t(run) * device_bytes);
    }
    std::string both = read_file(f.dir + output_name);
    nand_device first(both.substr(0, device_bytes));
    nand_device second(both.substr(device_bytes));
    both.clear();
    // With the second image equal to the first, comparing the first with the expected layout
    // covers both.
    EXPECT_EQ(first_difference(second, first), "");
    EXPECT_EQ(first_difference(first, generated_layout(parts, f.control_info, boot_recover)), "");

    // The same image through a normal download: from block 24 to the last part block the device holds the
    // generated image, data and spare bytes.
    run_folder d = folder(build_image(parts), f.control_info);
    nand_run download = run_native(d.dir, {}, nand_args());
    ASSERT_EQ(download.error, "");
    ASSERT_EQ(download.program.status, 0) << download.program.out;
    // The two ranges start at block 24 because the lower blocks differ by design: the generator
    // puts boot_recover.bin where a download has its second control-information copy.
    EXPECT_EQ(first_difference_in(download.device, first, 24, 35), "");
    EXPECT_EQ(first_difference_in(download.device, first, 35, nand_blocks), "");
}

// The device is written as it is laid out, never held whole: a run for an image of a few MiB stays far
// below the 132 MiB of the device, and touches little fresh memory beyond one image's worth. ASan's
// shadow memory would hide what the program itself holds.
TEST_F(generator, memory_stays_far_below_the_device_size_and_the_image_is_faulted_in_once) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "peak memory is not the program's own under AddressSanitizer";
#else
    if (!file_exists("/usr/bin/time"))
        GTEST_SKIP() << "/usr/bin/time is not installed";
    std::vector<image_part> parts = {
        {part_kind::firmware_1, 0x3000, vxm_part(3 * 1048576 + 4096, false, 65), 4 * 1048576},
        {part_kind::nn, 0x400000, nn_part(1048576 + 4096, 66), 2 * 1048576},
        {part_kind::other_fw, 0x600000, pattern_bytes(300000, 67), 0, 3},
    };
    std::string image_file = build_image(parts);
    run_folder f = folder(image_file);
    std::string boot_recover = pattern_bytes(5000, 68);
    write_file(f.dir + "/boot_recover.bin", boot_recover);

    std::vector<std::string> argv = {"/usr/bin/time",         "-f", "%M %R", "-o", f.dir + "/peak.txt",
                                     native_bin("serialload")};
    for (const std::string& arg : generator_args())
        argv.push_back(arg);
    process_options o;
    o.cwd = f.dir;
    process_result r = run_process(argv, o);
    ASSERT_EQ(r.status, 1) << r.out;
    std::string peak = read_file(f.dir + "/peak.txt");
    long peak_kib = 0;
    long minor_faults = 0;
    ASSERT_EQ(std::sscanf(peak.c_str() + peak.rfind('\n', peak.size() - 2) + 1, "%ld %ld", &peak_kib,
                          &minor_faults),
              2)
        << peak;
    EXPECT_LE(peak_kib, 64 * 1024) << "peak resident memory " << peak_kib << " KiB";
    // The image is read twice, by run control and by the generator, and its parts are read where they
    // lie: fresh memory for it is faulted in once. The allowance covers the program itself, its block
    // buffers and boot_recover.bin.
    const long page = sysconf(_SC_PAGESIZE);
    const long image_pages = (static_cast<long>(image_file.size()) + page - 1) / page;
    const long allowance = 6 * 1048576 / page;
    EXPECT_LE(minor_faults, image_pages + allowance)
        << minor_faults << " pages faulted in for an image of " << image_pages;

    nand_device image(read_file(f.dir + output_name));
    EXPECT_EQ(first_difference(image, generated_layout(parts, f.control_info, boot_recover)), "");
#endif
}

// One way to make the generator give up. prepare spoils a folder that is otherwise complete, and
// an empty prepare leaves it as it is; lines must appear in the output in the given order.
struct refusal_case {
    const char* name;
    std::function<void(const std::string& dir)> prepare;
    std::vector<std::string> args;
    int status;
    std::vector<std::string> lines;
};

// Found by GoogleTest through the argument's type, so a failing case is reported by name and not
// as raw bytes.
void PrintTo(const refusal_case& c, std::ostream* os) {
    *os << c.name;
}

std::vector<refusal_case> refusal_cases() {
    // The inner lambda captures by copy because it runs long after this function and its arguments
    // are gone.
    auto replace_file = [](const char* name, std::string bytes) {
        return [=](const std::string& dir) { write_file(dir + "/" + name, bytes); };
    };
    // The type 0x00C2 is printed high byte first, as "0x0 0xc2", and fails the certificate_1 test.
    std::vector<image_part> wrong_type = small_parts();
    wrong_type.push_back({part_kind::certificate_1, 0x30000, pattern_bytes(100, 62), 0, 0, 0x00C2});
    // The size case goes one byte over the limit: 15 * 131072 + 1 = 1966081. Fifteen blocks from
    // block 1 end at block 15, just before the table in block 16. Only the unreadable image ends
    // with 255; the other cases give 1, the same status as a complete run.
    return {
        {"boot_recover_missing",
         [](const std::string& dir) { std::filesystem::remove(dir + "/boot_recover.bin"); },
         generator_args(),
         1,
         {"read boot_recover.bin return NULL fw_buf, use default !!!\n\r",
          "boot_recover.bin return NULL fw_buf, goto exit !!!\n\r"}},
        {"boot_recover_over_15_blocks",
         replace_file("boot_recover.bin", pattern_bytes(15 * 131072 + 1, 63)),
         generator_args(),
         1,
         {"boot_recover.bin is 1966081 bytes"}},
        {"control_info_missing",
         [](const std::string& dir) { std::filesystem::remove(dir + "/flash_control_info.bin"); },
         generator_args(),
         1,
         {"read flash_control_info.bin return NULL fw_buf, use default !!!\n\r"}},
        {"part_fails_its_type_test",
         replace_file("image.bin", build_image(wrong_type)),
         generator_args(),
         1,
         {"type_id = 0x0 0xc2\n\r", "type_id is not certificate_1\n\r"}},
        {"image_unreadable",
         nullptr,
         generator_args("missing.bin"),
         255,
         {"read missing.bin return NULL fw_buf, goto exit !!!\n\r"}},
    };
}

class generator_refusals : public nand_e2e, public ::testing::WithParamInterface<refusal_case> {};

// The folder is made complete first and prepare runs last, since it removes or overwrites files
// written before it.
TEST_P(generator_refusals, end_with_the_fail_line_and_leave_an_earlier_output_file_alone) {
    const refusal_case& c = GetParam();
    run_folder f = folder(build_image(small_parts()));
    write_file(f.dir + "/boot_recover.bin", pattern_bytes(5000, 64));
    write_file(f.dir + output_name, "an earlier image");
    if (c.prepare)
        c.prepare(f.dir);

    process_result r = run_generator_native(f.dir, c.args);
    EXPECT_EQ(r.status, c.status) << r.out;
    // The case's own lines tell the refusals apart, because the closing fail line is the same for
    // each of them and for a complete run.
    EXPECT_TRUE(has_lines_in_order(r.out, c.lines));
    EXPECT_TRUE(r.out.ends_with("\n\rgenerate nand flash image fail\r")) << r.out;
    // A complete run appends to this file, so exact equality shows that nothing was added and that
    // the old content was not truncated.
    EXPECT_EQ(read_file(f.dir + output_name), "an earlier image");
}

// The case name becomes part of the test name, so it must be unique and use only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(cases, generator_refusals, ::testing::ValuesIn(refusal_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
