// The Windows build under Wine, through a COM port linked to the simulator, against the native build
// with the same inputs: the same device content, the same files and the same output but for the
// text-mode line ends and the lines that name the port or the executable's place.
#include <functional>

#include "image_builder.h"
#include "nand_run.h"
#include "wine.h"

namespace {

struct wine_case {
    const char* name;
    std::function<std::string()> image;
    std::vector<std::string> sim_args;
    std::function<nand_device()> preload; // null: an erased device
    std::vector<std::string> args;        // empty: a generator run
    std::vector<std::string> files;       // written by the run into its folder
    int status;                           // low 8 bits
};

void PrintTo(const wine_case& c, std::ostream* os) {
    *os << c.name;
}

std::vector<wine_case> wine_cases() {
    auto small_image = [] { return build_image(small_parts()); };
    return {
        {"normal_download_with_a_bad_block_then_dump",
         small_image,
         {"--bad-block", "25:stuck"},
         nullptr,
         nand_args({"-o", "24", "25"}),
         {"flash_log.bin"},
         0},
        // Table block 16 keeps an earlier download's table whatever is done to it.
        {"normal_download_over_an_earlier_one_with_a_frozen_table_block",
         small_image,
         {"--bad-block", "16:frozen"},
         [] { return downloaded_device(every_kind_parts(), control_info_file(3)); },
         nand_args(),
         {},
         0},
        {"partial_rewrite",
         [] {
             std::vector<image_part> parts = small_parts();
             parts[2] = {part_kind::firmware_2, 0x8000, vxm_part(5000, false, 88), 262144};
             return build_image(parts);
         },
         {},
         [] { return downloaded_device(small_parts(), control_info_file()); },
         nand_args({"-t", "FW2"}),
         {},
         0},
        {"ftl_write_with_a_replacement",
         [] { return pattern_bytes(3 * block_data_bytes - 10, 71); },
         {"--bad-block", "101:stuck", "--bad-block", "900:stuck"},
         nullptr,
         nand_args({"-w", "100", "900", "-r"}),
         {},
         0},
        // A negative status reaches the caller as its low 8 bits, as natively.
        {"ftl_write_out_of_backup_blocks",
         [] { return pattern_bytes(2 * block_data_bytes, 73); },
         {"--bad-block", "100:stuck", "--bad-block", "101:stuck"},
         nullptr,
         nand_args({"-w", "100", "1019"}),
         {},
         256 - 4},
        {"generator",
         [] { return build_image(every_kind_parts()); },
         {},
         nullptr,
         {},
         {"flash_nand_generate_image.bin"},
         1},
    };
}

class windows_build : public nand_e2e, public ::testing::WithParamInterface<wine_case> {};

TEST_P(windows_build, leaves_what_the_native_build_leaves) {
    REQUIRE_WINE();
    const wine_case& c = GetParam();
    std::string image = c.image();
    run_folder native_folder = folder(image);
    run_folder windows_folder = folder(image);
    for (const run_folder* f : {&native_folder, &windows_folder})
        write_file(f->dir + "/boot_recover.bin", pattern_bytes(7000, 72));
    nand_device preload = c.preload ? c.preload() : nand_device();
    sim_setup sim{c.sim_args, c.preload ? &preload : nullptr};

    process_result native, windows;
    if (c.args.empty()) {
        native = run_generator_native(native_folder.dir);
        windows = run_generator_windows(windows_folder.dir);
    } else {
        nand_run n = run_native(native_folder.dir, sim, c.args);
        ASSERT_EQ(n.error, "");
        nand_run w = run_windows(windows_folder.dir, sim, c.args);
        ASSERT_EQ(w.error, "");
        ASSERT_EQ(n.device.raw.size(), device_bytes);
        EXPECT_EQ(first_difference(w.device, n.device), "");
        native = n.program;
        windows = w.program;
    }

    EXPECT_EQ(native.status, c.status) << native.out;
    EXPECT_EQ(windows.status, c.status) << windows.out;
    // Text mode turns every "\n" into "\r\n"; a carriage return of the program's own stays.
    EXPECT_EQ(count_of(windows.out, "\n"), count_of(windows.out, "\r\n"));
    EXPECT_EQ(first_line_difference(comparable_output(without_text_mode(windows.out)),
                                    comparable_output(native.out)),
              "");
    for (const std::string& name : c.files) {
        std::string made = read_file(native_folder.dir + "/" + name);
        EXPECT_FALSE(made.empty()) << name;
        EXPECT_TRUE(read_file(windows_folder.dir + "/" + name) == made) << name << " differs";
    }
}

INSTANTIATE_TEST_SUITE_P(cases, windows_build, ::testing::ValuesIn(wine_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
