#include <gtest/gtest.h>

#include "nor_cases.h"

class nor_native : public ::testing::TestWithParam<nor_case> {};

TEST_P(nor_native, runs_against_the_simulated_board) {
    run_nor_case(GetParam(), target::native);
}

// Test names come from the case names, which must therefore be unique.
INSTANTIATE_TEST_SUITE_P(cases, nor_native, ::testing::ValuesIn(nor_cases()),
                         [](const auto& info) { return info.param.name; });

// Root opens a terminal that another open left in exclusive use, so a run as root hides a port that a
// run cannot open again after its own close.
class nor_native_unprivileged : public ::testing::TestWithParam<nor_case> {};

TEST_P(nor_native_unprivileged, runs_against_the_simulated_board_as_an_ordinary_user) {
    if (!running_as_root())
        GTEST_SKIP() << "the test runs without privileges already, and so does every other case";
    run_nor_case(GetParam(), target::native, unprivileged_user);
}

INSTANTIATE_TEST_SUITE_P(cases, nor_native_unprivileged, ::testing::ValuesIn(port_reopening_nor_cases()),
                         [](const auto& info) { return info.param.name; });

TEST(nor_native_command_line, rejected_command_line_prints_the_usage_text) {
    check_usage_run(target::native, {}, "");
    check_usage_run(target::native, {"-h"}, "");
    check_usage_run(target::native, {"-p", "X", "-f", "F"}, "5");
    check_usage_run(target::native, {"-p", "X", "-b", "115200"}, "4");
}

TEST(nor_native_port, second_program_on_a_port_in_use_cannot_open_it) {
    check_port_in_use();
}
