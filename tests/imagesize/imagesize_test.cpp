#include <gtest/gtest.h>

#include "imagesize_cases.h"
#include "output_streams.h"

class imagesize_native : public ::testing::TestWithParam<imagesize_case> {};

TEST_P(imagesize_native, prints_the_size_or_nothing) {
    const imagesize_case& c = GetParam();
    std::string root = make_temp_dir("imagesize");
    std::vector<std::string> argv = {native_bin("imagesize")};
    for (const auto& a : c.prepare(root))
        argv.push_back(a);
    process_result r = run_process(argv, timeout_after(20000));
    EXPECT_EQ(r.status, c.status);
    // A case without a line must print nothing at all, not even a line end.
    EXPECT_EQ(r.out, c.line.empty() ? "" : c.line + "\n");
    EXPECT_EQ(r.err, "");
}

INSTANTIATE_TEST_SUITE_P(cases, imagesize_native, ::testing::ValuesIn(imagesize_cases()),
                         [](const auto& info) { return info.param.name; });

// A caller that reads none of the line (imagesize DIR | true) or has closed the stream still sees the
// status of a run that found its image.
TEST(imagesize_output, unwritable_output_leaves_the_status_at_0) {
    std::string root = make_temp_dir("imagesize-output");
    write_file(root + "/flash_ntz.bin", "12345");
    for (output_kind kind : {output_kind::reader_gone, output_kind::closed})
        EXPECT_EQ(run_with_output({native_bin("imagesize"), root}, kind, 20000), 0) << static_cast<int>(kind);
}
