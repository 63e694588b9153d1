// The Windows build under Wine, where its lines go to the Windows interpreter, on the same fixture as the
// POSIX build: both must leave the same output folder.
#include <gtest/gtest.h>

#include <algorithm>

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
};

void PrintTo(const wine_case& c, std::ostream* os) {
    *os << c.name;
}

class imagebuild_windows : public ::testing::TestWithParam<wine_case> {};

// The POSIX build runs first and its work folder becomes the reference. The Windows build then
// gets its own fixture with the same options, and is judged by its echoed lines and by the folder
// it leaves.
TEST_P(imagebuild_windows, leaves_the_folder_the_posix_interpreter_leaves) {
    REQUIRE_WINE();
    const wine_case& c = GetParam();

    fixture native = make_fixture(make_temp_dir("imagebuild-posix"), c.options);
    process_result posix =
        run_process({native_bin("imagebuild"), native.work_dir, native.input_dir_1, native.tools_dir,
                     native.build_log, native.input_dir_2, native.variants_root, c.options.camera},
                    timeout_after(60000));
    // Without a successful reference run, the comparison at the end would mean nothing.
    ASSERT_EQ(posix.status, 0) << posix.out << posix.err;

    // Only windows_tools may differ from the options of the first run; any other difference could
    // show up as a difference between the folders.
    fixture_options wo = c.options;
    wo.windows_tools = true;
    fixture win = make_fixture(make_temp_dir("imagebuild-wine"), wo);
    // The toolchain folder and the log are given with forward slashes, which the lines turn round.
    std::string tools = forward_slashes(wine_path(win.tools_dir)) + "/";
    std::string log = forward_slashes(wine_path(win.build_log));
    process_result r = run_wine(windows_bin("imagebuild"),
                                {wine_path(win.work_dir), wine_path(win.input_dir_1), tools, log,
                                 wine_path(win.input_dir_2), wine_path(win.variants_root), c.options.camera},
                                timeout_after(240000), {std::string(NYX5_WINDOWS_BIN) + "/standins"});
    // Output cut short by the time limit would only produce misleading failures in the search
    // below.
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 0);

    // The interpreter prints what xcopy copied between the echoes; the echoes come in order.
    expected_values v;
    v.input_dir_1 = c.options.blanks ? "\"" + wine_path(win.input_dir_1) + "\"" : wine_path(win.input_dir_1);
    // With blanks in the folder names, the first input folder is expected in double quotes in the
    // lines, but the second is not.
    v.input_dir_2 = wine_path(win.input_dir_2);
    v.nn_models_dir = wine_path(win.variants_root) + "\\variants\\common_nn_models";
    v.toolchain = backslashes(tools);
    v.camera = c.options.camera;
    // The list holds "{LOG}" as a placeholder, which is replaced by the log path as the lines
    // print it, with backslashes.
    std::vector<std::string> lines = expected_lines(c.options.video, c.options.nn, v);
    *std::find(lines.begin(), lines.end(), "{LOG}") = backslashes(log);
    size_t at = 0;
    for (const auto& line : lines) {
        // Each search starts where the last match ended, so text in between is allowed, but a line
        // that comes too early is not found, and a line expected twice must appear twice. The
        // "\r\n" rejects a line with something added at its end.
        size_t found = r.out.find(line + "\r\n", at);
        ASSERT_NE(found, std::string::npos) << "missing or out of order: " << line << "\n" << r.out;
        at = found + line.size();
    }

    EXPECT_EQ(folder_difference(folder_contents(win.work_dir), folder_contents(native.work_dir)), "");
    // Two folders that both lack the image would also compare as equal, so its presence is checked
    // separately.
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

INSTANTIATE_TEST_SUITE_P(
    cases, imagebuild_windows,
    ::testing::Values(wine_case{"both_features", options(true, true, "JXF37", false)},
                      wine_case{"no_feature", options(false, false, "GC5035", false)},
                      wine_case{"camera_in_lower_case", options(true, true, "jxf37", false)},
                      wine_case{"folders_with_blanks_and_brackets", options(true, false, "JXF37", true)}),
    [](const auto& info) { return info.param.name; });

} // namespace
