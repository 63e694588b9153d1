// Runs the Windows build under Wine, headless, with a prefix of its own under the build tree.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "process.h"

// Why Wine cannot be used here, or empty when it can (wine found and the windows build present).
std::string wine_unavailable_reason();

// Skips the test outside CI, fails it in CI (where CI is set): a missing Wine must not pass quietly.
#define REQUIRE_WINE()                                                                                       \
    do {                                                                                                     \
        std::string why_ = wine_unavailable_reason();                                                        \
        if (!why_.empty()) {                                                                                 \
            if (std::getenv("CI"))                                                                           \
                FAIL() << "Wine is required in CI: " << why_;                                                \
            GTEST_SKIP() << why_;                                                                            \
        }                                                                                                    \
    } while (0)

// The prefix, created once per test run (safe across parallel test programs).
std::string wine_prefix();

// Runs exe (a Linux path to a .exe) with args. Standard input /dev/null, DISPLAY unset, WINEDEBUG=-all.
// extra_wine_path: folders (Linux paths) to put on WINEPATH.
process_result run_wine(const std::string& exe, const std::vector<std::string>& args,
                        process_options options = {}, const std::vector<std::string>& extra_wine_path = {});

// A COM port number (1 to 9) no other test of this run holds, its dosdevices link pointed at target;
// waits while all nine are held. -1 when the link cannot be made.
int wine_allocate_com(const std::string& target);
void wine_release_com(int number);

// The Windows path (Z:\...) of a Linux path.
std::string wine_path(const std::string& linux_path);
