/*
 * Runs the cases of wine_nor_cases() and two rejected command lines against the Windows build.
 * REQUIRE_WINE stands first in each test, ahead of the call that starts the program.
 */
#include <gtest/gtest.h>

#include "nor_cases.h"
#include "wine.h"

class nor_windows : public ::testing::TestWithParam<nor_case> {};

TEST_P(nor_windows, runs_against_the_simulated_board) {
    REQUIRE_WINE();
    run_nor_case(GetParam(), target::wine);
}

INSTANTIATE_TEST_SUITE_P(cases, nor_windows, ::testing::ValuesIn(wine_nor_cases()),
                         [](const auto& info) { return info.param.name; });

TEST(nor_windows_command_line, rejected_command_line_prints_the_usage_text) {
    REQUIRE_WINE();
    check_usage_run(target::wine, {}, "");
    check_usage_run(target::wine, {"-p", "X", "-f", "F"}, "5");
}
