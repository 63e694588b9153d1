// The Windows build under Wine, where its lines go to the Windows interpreter, on the same fixture as the
// POSIX build: both must leave the same output folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

#include "imagebuild_fixture.h"
#include "wine.h"

namespace {

std::string backslashes(std::string s) {
    std::replace(s.begin(), s.end(), '/', '\\');
    return s;
}

// Undoes the separators of wine_path, so that the build receives a spelling it has to turn round
// itself.
std::string forward_slashes(std::string s) {
    std::replace(s.begin(), s.end(), '\\', '/');
    return s;
}

struct wine_case {
    std::string name;
    fixture_options options;
    // Changes both fixtures alike after they are made; o tells which build the fixture is for.
    void (*change)(const fixture& f, const fixture_options& o) = nullptr;
    // What both builds must have left in the output folder, beyond being alike.
    void (*check)(const std::string& work_dir) = nullptr;
    bool output_folder_in_capitals = false; // the output folder is named OUT, while on disk it is out
    bool empty_toolchain = false;
    // An argument (1 to 7) given as the fixture's root followed by this text, in place of the fixture's
    // own value; 0 for none.
    int replaced_argument = 0;
    std::string argument_tail = "";
    int status = 0;
};

void PrintTo(const wine_case& c, std::ostream* os) {
    *os << c.name;
}

class imagebuild_windows : public ::testing::TestWithParam<wine_case> {};

std::string output_folder(const fixture& f, const wine_case& c) {
    return c.output_folder_in_capitals ? f.root + "/OUT" : f.work_dir;
}

TEST_P(imagebuild_windows, leaves_the_folder_the_posix_interpreter_leaves) {
    REQUIRE_WINE();
    const wine_case& c = GetParam();

    fixture native = make_fixture(make_temp_dir("imagebuild-posix"), c.options);
    if (c.change)
        c.change(native, c.options);
    std::vector<std::string> native_args = {
        native_bin("imagebuild"), output_folder(native, c),
        native.input_dir_1,       c.empty_toolchain ? "" : native.tools_dir,
        native.build_log,         native.input_dir_2,
        native.variants_root,     c.options.camera};
    if (c.replaced_argument)
        native_args[c.replaced_argument] = native.root + c.argument_tail;
    process_result posix = run_process(native_args, timeout_after(60000));
    ASSERT_EQ(posix.status, c.status) << posix.out << posix.err;

    fixture_options wo = c.options;
    wo.windows_tools = true;
    // Wine's cmd now and then skips a copy without a word (about one run in forty on a loaded
    // machine); a folder that differs is tried once more in a fresh fixture before it counts.
    fixture win;
    process_result r;
    std::string tools;
    std::string log;
    for (int attempt = 1;; ++attempt) {
        win = make_fixture(make_temp_dir("imagebuild-wine"), wo);
        if (c.change)
            c.change(win, wo);
        // The toolchain folder and the log are given with forward slashes, which the lines turn round.
        tools = c.empty_toolchain ? "" : forward_slashes(wine_path(win.tools_dir)) + "/";
        log = forward_slashes(wine_path(win.build_log));
        std::vector<std::string> wine_args = {
            wine_path(output_folder(win, c)), wine_path(win.input_dir_1),   tools,           log,
            wine_path(win.input_dir_2),       wine_path(win.variants_root), c.options.camera};
        if (c.replaced_argument)
            wine_args[c.replaced_argument - 1] = wine_path(win.root) + c.argument_tail;
        r = run_wine(windows_bin("imagebuild"), wine_args, timeout_after(240000),
                     {std::string(NYX5_WINDOWS_BIN) + "/standins"});
        ASSERT_FALSE(r.timed_out);
        std::string difference =
            folder_difference(folder_contents(win.work_dir), folder_contents(native.work_dir));
        if (difference.empty() || attempt == 2)
            break;
        std::printf("the Wine run left a different folder, trying once more:\n%s\n", difference.c_str());
    }
    EXPECT_EQ(r.status, c.status);

    EXPECT_EQ(folder_difference(folder_contents(win.work_dir), folder_contents(native.work_dir)), "");
    if (c.check) {
        c.check(native.work_dir);
        c.check(win.work_dir);
    }
    if (c.change || c.status != 0 || c.replaced_argument)
        return;

    // The interpreter prints what xcopy copied between the echoes; the echoes come in order.
    expected_values v;
    v.input_dir_1 = c.options.blanks ? "\"" + wine_path(win.input_dir_1) + "\"" : wine_path(win.input_dir_1);
    v.input_dir_2 = wine_path(win.input_dir_2);
    v.nn_models_dir = wine_path(win.variants_root) + "\\variants\\common_nn_models";
    v.toolchain = backslashes(tools);
    v.camera = c.options.camera;
    std::vector<std::string> lines = expected_lines(c.options.video, c.options.nn, v);
    *std::find(lines.begin(), lines.end(), "{LOG}") = backslashes(log);
    size_t at = 0;
    for (const auto& line : lines) {
        size_t found = r.out.find(line + "\r\n", at);
        ASSERT_NE(found, std::string::npos) << "missing or out of order: " << line << "\n" << r.out;
        at = found + line.size();
    }
    EXPECT_TRUE(file_exists(win.work_dir + "/flash_ntz.bin"));
}

// Sets just the four fields that the cases vary; windows_tools keeps its default until the test
// turns it on for the Windows fixture.
fixture_options options(bool video, bool nn, const std::string& camera, bool blanks) {
    fixture_options o;
    o.video = video;
    o.nn = nn;
    o.camera = camera;
    o.blanks = blanks;
    return o;
}

// The camera's sensor lines 0 to 4 as given, the other camera's as the fixture has them.
void sensor_names(const fixture& f, const std::string& first_five) {
    put_file(f.work_dir + "/misc/video_img/sensor_bin_name.txt",
             first_five + "unused.bin\r\ngc5035_iq.bin\r\ngc5035_init.bin\r\ngc5035_fcs.bin\r\n"
                          "gc5035_mode.bin\r\ngc5035_na.bin\r\n");
}

// Cut at the NUL byte, the line would lose its closing quote and run the echo as a command of its own.
void nul_byte_in_a_sensor_name(const fixture& f, const fixture_options&) {
    sensor_names(f, std::string("a & echo PWNED>pwned.txt") + '\0' +
                        "\r\njxf37_init.bin\r\njxf37_fcs.bin\r\n"
                        "jxf37_mode.bin\r\njxf37_na.bin\r\n");
}

// Unquoted, copy would join jx and iq.bin into jx.
void plus_in_a_sensor_name(const fixture& f, const fixture_options&) {
    sensor_names(f, "JXF37_IQ.bin\r\njx+iq.bin\r\njxf37_fcs.bin\r\njxf37_mode.bin\r\njxf37_na.bin\r\n");
    for (const char* name : {"jx+iq.bin", "jx", "iq.bin"})
        put_file(f.work_dir + "/misc/video_img/" + name, std::string(name) + " bytes\n");
}

void trailing_blank_and_dot_in_sensor_names(const fixture& f, const fixture_options&) {
    sensor_names(f,
                 "JXF37_IQ.bin\r\njxf37_init.bin\r\njxf37_fcs.bin \r\njxf37_mode.bin.\r\njxf37_na.bin\r\n");
}

// del leaves a read-only file in place.
void read_only_files(const fixture& f, const fixture_options&) {
    for (const char* name : {"ro.bin", "old.json"}) {
        std::string path = f.work_dir + "/" + name;
        put_file(path, "stale read-only\n");
        std::filesystem::permissions(path, std::filesystem::perms::owner_read |
                                               std::filesystem::perms::group_read |
                                               std::filesystem::perms::others_read);
    }
}

// A name Windows cannot open: del leaves it, and xcopy stops there (it sorts first in the second input
// folder, whose other files are then not copied).
void star_in_names(const fixture& f, const fixture_options&) {
    put_file(f.work_dir + "/*.json", "stale\n");
    put_file(f.input_dir_2 + "/*.json", "named with a star\n");
}

// The tools come into the output folder with the first input folder; the toolchain folder is empty.
void tools_in_the_first_input_folder(const fixture& f, const fixture_options& o) {
    std::string exe = o.windows_tools ? ".exe" : "";
    for (const char* tool : {"arm-none-eabi-nm", "arm-none-eabi-objdump"})
        put_program(f.tools_dir + tool + exe, f.input_dir_1 + "/" + tool + exe);
    std::filesystem::remove_all(f.tools_dir);
}

// The first Ctrl-Z ends the file: the camera's other names are empty, so line 11 copies the whole folder.
void ctrl_z_in_a_sensor_line(const fixture& f, const fixture_options&) {
    sensor_names(f, "JXF37_IQ.bin\x1a"
                    "jxf37_init.bin\r\njxf37_fcs.bin\r\njxf37_mode.bin\r\njxf37_na.bin\r\n");
}

// Text reading turns CR LF into LF and leaves the first CR, which the reader takes off.
void two_carriage_returns_before_each_line_feed(const fixture& f, const fixture_options&) {
    put_file(
        f.work_dir + "/misc/video_img/sensor_bin_name.txt",
        "JXF37_IQ.bin\r\r\njxf37_init.bin\r\r\njxf37_fcs.bin\r\r\njxf37_mode.bin\r\r\njxf37_na.bin\r\r\n");
}

// Nothing from the Ctrl-Z after line 6 on is read: the second model group and the camera line are
// empty, which is not "NA", so both features come on.
void ctrl_z_early_in_the_validation_file(const fixture& f, const fixture_options& o) {
    std::string text = validation_file(o.video, o.nn);
    size_t at = 0;
    for (int line = 0; line < 7; ++line)
        at = text.find('\n', at) + 1;
    text.insert(at, "\x1a");
    put_file(f.work_dir + "/misc/ino_validation.txt", text);
}

wine_case changed(const std::string& name, void (*change)(const fixture&, const fixture_options&),
                  void (*check)(const std::string&), int status = 0) {
    wine_case c{name, options(true, true, "JXF37", false)};
    c.change = change;
    c.check = check;
    c.status = status;
    return c;
}

wine_case validation_cut_by_ctrl_z() {
    wine_case c{"validation_file_cut_by_ctrl_z", options(false, false, "JXF37", false)};
    c.change = ctrl_z_early_in_the_validation_file;
    c.check = [](const std::string& w) {
        EXPECT_TRUE(file_exists(w + "/isp_iq.bin"));
        EXPECT_TRUE(file_exists(w + "/nn_model.bin"));
    };
    return c;
}

// Windows takes one dot off the end of each part of a path but the last, where it takes every blank and
// dot, and resolves ".." by the text, before it looks at the disk.
wine_case argument_written(const std::string& name, int argument, const std::string& tail,
                           void (*check)(const std::string&)) {
    wine_case c{name, options(true, true, "JXF37", false)};
    c.replaced_argument = argument;
    c.argument_tail = tail;
    c.check = check;
    return c;
}

void first_input_folder_copied(const std::string& w) {
    EXPECT_EQ(read_file(w + "/application.ntz"), application_listing());
}

void first_input_folder_not_copied(const std::string& w) {
    EXPECT_FALSE(file_exists(w + "/application.ntz"));
}

void symbols_listed(const std::string& w) {
    EXPECT_EQ(read_file(w + "/application.ntz.nm.map"),
              "00001000 t reset_handler\n00001000 T Vector_table\n00001200 T main\n20000000 B stack_top\n");
}

void models_copied(const std::string& w) {
    EXPECT_TRUE(file_exists(w + "/face_detect.nb"));
}

void models_not_copied(const std::string& w) {
    EXPECT_FALSE(file_exists(w + "/face_detect.nb"));
}

wine_case output_folder_in_capitals() {
    wine_case c{"output_folder_in_other_letter_case", options(true, true, "JXF37", false)};
    c.output_folder_in_capitals = true;
    return c;
}

wine_case tools_in_the_output_folder() {
    wine_case c = changed("tools_found_in_the_output_folder", tools_in_the_first_input_folder,
                          [](const std::string& w) {
                              EXPECT_EQ(read_file(w + "/application.ntz.nm.map"),
                                        "00001000 t reset_handler\n00001000 T Vector_table\n00001200 T main\n"
                                        "20000000 B stack_top\n");
                          });
    c.empty_toolchain = true;
    return c;
}

INSTANTIATE_TEST_SUITE_P(
    cases, imagebuild_windows,
    ::testing::Values(
        wine_case{"both_features", options(true, true, "JXF37", false)},
        wine_case{"no_feature", options(false, false, "GC5035", false)},
        wine_case{"camera_in_lower_case", options(true, true, "jxf37", false)},
        wine_case{"folders_with_blanks_and_brackets", options(true, false, "JXF37", true)},
        changed(
            "nul_byte_in_a_sensor_name", nul_byte_in_a_sensor_name,
            [](const std::string& w) {
                EXPECT_FALSE(file_exists(w + "/pwned.txt"));
                EXPECT_FALSE(file_exists(w + "/flash_loader_nor.bin"));
            },
            1),
        changed("plus_in_a_sensor_name", plus_in_a_sensor_name,
                [](const std::string& w) {
                    EXPECT_EQ(read_file(w + "/jx+iq.bin"), "jx+iq.bin bytes\n");
                    EXPECT_FALSE(file_exists(w + "/jx"));
                }),
        changed("trailing_blank_and_dot_in_sensor_names", trailing_blank_and_dot_in_sensor_names,
                [](const std::string& w) {
                    EXPECT_EQ(read_file(w + "/jxf37_fcs.bin"), "jxf37_fcs sensor data\n");
                    EXPECT_EQ(read_file(w + "/jxf37_mode.bin"), "jxf37_mode sensor data\n");
                }),
        changed("read_only_files", read_only_files,
                [](const std::string& w) {
                    EXPECT_TRUE(file_exists(w + "/ro.bin"));
                    EXPECT_TRUE(file_exists(w + "/old.json"));
                }),
        changed("star_in_names", star_in_names,
                [](const std::string& w) {
                    EXPECT_EQ(read_file(w + "/*.json"), "stale\n");
                    EXPECT_FALSE(file_exists(w + "/extra.dat"));
                    EXPECT_TRUE(file_exists(w + "/flash_ntz.bin"));
                }),
        tools_in_the_output_folder(), output_folder_in_capitals(),
        changed("ctrl_z_in_a_sensor_line", ctrl_z_in_a_sensor_line,
                [](const std::string& w) {
                    EXPECT_EQ(read_file(w + "/jxf37_iq.bin"), "jxf37_iq sensor data\n");
                    EXPECT_TRUE(file_exists(w + "/unused.bin"));
                }),
        changed("two_carriage_returns_before_each_line_feed", two_carriage_returns_before_each_line_feed,
                [](const std::string& w) {
                    EXPECT_EQ(read_file(w + "/jxf37_init.bin"), "jxf37_init sensor data\n");
                    EXPECT_FALSE(file_exists(w + "/unused.bin"));
                }),
        validation_cut_by_ctrl_z(),
        argument_written("input_folder_ending_in_a_dot", 2, "\\in1.\\", first_input_folder_copied),
        argument_written("input_folder_past_a_missing_folder", 2, "\\nowhere\\..\\in1",
                         first_input_folder_copied),
        argument_written("input_folder_ending_in_a_blank", 2, "\\in1 \\", first_input_folder_not_copied),
        argument_written("toolchain_folder_ending_in_a_dot", 3, "\\tools.\\", symbols_listed),
        argument_written("toolchain_folder_past_a_missing_folder", 3, "\\nothere\\..\\tools\\",
                         symbols_listed),
        argument_written("package_root_ending_in_a_dot", 6, "\\pkg.", models_copied),
        argument_written("package_root_ending_in_two_dots", 6, "\\pkg..", models_not_copied)),
    [](const auto& info) { return info.param.name; });

} // namespace
