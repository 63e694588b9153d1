/*
 * Runs the Windows imagesize program under Wine on the same shared cases, with folder arguments
 * turned into Windows paths, and checks its exit status and output.
 */
#include <gtest/gtest.h>

#include "imagesize_cases.h"
#include "wine.h"

class imagesize_windows : public ::testing::TestWithParam<imagesize_case> {};

TEST_P(imagesize_windows, prints_the_size_in_text_mode_or_nothing) {
    REQUIRE_WINE();
    const imagesize_case& c = GetParam();
    std::string root = make_temp_dir("imagesize-wine");
    std::vector<std::string> args;
    for (const auto& a : c.prepare(root)) {
        // A trailing "/" becomes the trailing backslash of the case.
        args.push_back(c.path_args ? wine_path(a) : a);
    }
    process_result r = run_wine(windows_bin("imagesize"), args, timeout_after(60000));
    EXPECT_EQ(r.status, c.status);
    // Text mode turns the line end into "\r\n"; a case without a line still expects no output.
    EXPECT_EQ(r.out, c.line.empty() ? "" : c.line + "\r\n");
}

INSTANTIATE_TEST_SUITE_P(cases, imagesize_windows, ::testing::ValuesIn(imagesize_cases()),
                         [](const auto& info) { return info.param.name; });
