// Paths beside the running executable.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "exe_folder.h"
#include "fake_platform.h"

namespace {

TEST(path_beside_executable, cuts_after_last_separator_and_appends) {
    fake_platform::reset();
    fake_platform::set_executable_path("/opt/nyx5/bin/serialload");
    char path[1024];
    char exe[1024];
    ASSERT_TRUE(path_beside_executable("flash_loader_nor.bin", path, sizeof path, exe, sizeof exe));
    EXPECT_STREQ(path, "/opt/nyx5/bin/flash_loader_nor.bin");
    EXPECT_STREQ(exe, "/opt/nyx5/bin/serialload");
}

TEST(path_beside_executable, refuses_what_does_not_fit_or_cannot_be_had) {
    fake_platform::reset();
    char path[1024];

    // Folder and name fill exactly 1023 characters: still fits.
    std::string folder = "/" + std::string(1000, 'd') + "/";
    std::string name(1023 - folder.size(), 'n');
    fake_platform::set_executable_path(folder + "serialload");
    ASSERT_TRUE(path_beside_executable(name.c_str(), path, sizeof path));
    EXPECT_EQ(std::string(path), folder + name);

    // One more character: counts as not found rather than a cut-off path.
    std::string longer = name + "x";
    EXPECT_FALSE(path_beside_executable(longer.c_str(), path, sizeof path));
    EXPECT_STREQ(path, "");

    fake_platform::set_executable_path("");
    EXPECT_FALSE(path_beside_executable("flash_loader_nor.bin", path, sizeof path));
}

} // namespace
