// The POSIX system layer itself, on the real system (no fakes in this binary).
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "platform/platform.h"

namespace {

TEST(system_posix, executable_path_is_the_running_program_and_never_cut_short) {
    std::string expected = std::filesystem::read_symlink("/proc/self/exe").string();
    char path[1024];
    ASSERT_TRUE(platform_executable_path(path, sizeof path));
    EXPECT_EQ(std::string(path), expected);

    // A buffer that would cut the path gives nothing rather than a wrong folder.
    std::string small(expected.size(), 'x');
    EXPECT_FALSE(platform_executable_path(small.data(), expected.size()));
    EXPECT_TRUE(platform_executable_path(path, expected.size() + 1));
}

TEST(system_posix, file_exists_is_existence_only) {
    EXPECT_TRUE(platform_file_exists("/proc/self/exe"));
    EXPECT_TRUE(platform_file_exists("/"));
    EXPECT_FALSE(platform_file_exists("/no/such/file/flash_loader_nor.bin"));
}

TEST(system_posix, cursor_codes_only_reach_a_terminal) {
    // Captured output is a file, not a terminal.
    testing::internal::CaptureStdout();
    platform_set_cursor_visible(false);
    platform_set_cursor_visible(true);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST(system_posix, sleep_lasts_at_least_its_time) {
    auto start = std::chrono::steady_clock::now();
    platform_sleep_ms(30);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(30));
}

} // namespace
