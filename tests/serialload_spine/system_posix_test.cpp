// The POSIX system layer itself, on the real system (no fakes in this binary).
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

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

TEST(system_posix, only_files_and_devices_are_streams_of_file_data) {
    std::string dir = std::filesystem::temp_directory_path() / ("nyx5-stream-" + std::to_string(getpid()));
    std::filesystem::create_directory(dir);
    std::string fifo = dir + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    {
        FILE* f = std::fopen((dir + "/image.bin").c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fclose(f);
    }
    struct stream_case {
        std::string path;
        bool file;
    } cases[] = {{dir + "/image.bin", true}, {"/dev/null", true}, {dir, false}, {"/", false}, {fifo, false}};
    for (const auto& c : cases) {
        // Read and write, so that opening the FIFO does not wait for a writer.
        FILE* stream = std::fopen(c.path.c_str(), c.file || c.path == fifo ? "r+b" : "rb");
        ASSERT_NE(stream, nullptr) << c.path;
        EXPECT_EQ(platform_stream_is_file(stream), c.file) << c.path;
        std::fclose(stream);
    }
    std::filesystem::remove_all(dir);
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
