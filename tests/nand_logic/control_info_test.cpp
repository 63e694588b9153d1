/*
 * Checks where a control file is looked for, first in the current folder and then beside the
 * executable, and which messages are printed on the way. The tests rest on folder_test, which
 * makes these two places differ. The lookup tests compare the output as a whole, because the order
 * of its lines shows the order of the tries. A buffer that comes back belongs to the caller, and
 * as_string copies and frees it.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "folder_fixture.h"
#include "nand/control_info.h"
#include "options.h"

namespace {

using control_info_lookup = folder_test;

// Takes over the buffer, which must come from malloc and must not be null; the pointer is dead
// afterwards.
std::string as_string(uint8_t* bytes, int32_t length) {
    std::string s(reinterpret_cast<const char*>(bytes), static_cast<size_t>(length));
    std::free(bytes);
    return s;
}

TEST_F(control_info_lookup, current_folder_first_then_beside_the_executable) {
    const std::string name = "boot_recover.bin";
    const std::string open_fail = "read_fw_file : " + name + " open fail\n\r";
    const std::string use_default = "read " + name + " return NULL fw_buf, use default !!!\n\r";
    const struct {
        const char* what;
        bool in_here, in_beside, print_exe;
        std::string content; // empty: not found
        std::string out;
    } cases[] = {
        {"here only", true, false, true, "here", "exe path " + exe_path + "\n\r"},
        {"both: here wins", true, true, false, "here", ""},
        {"beside only", false, true, true, "beside",
         "exe path " + exe_path + "\n\r" + open_fail + use_default},
        {"beside only, no exe line", false, true, false, "beside", open_fail + use_default},
        {"neither", false, false, true, "",
         "exe path " + exe_path + "\n\r" + open_fail + use_default + "read_fw_file : " + beside(name) +
             " open fail\n\r" + "read " + beside(name) + " return NULL fw_buf, goto exit !!!\n\r"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The folder lives through all cases, so files of the case before have to go first.
        std::filesystem::remove(here(name));
        std::filesystem::remove(beside(name));
        if (c.in_here)
            write_file(here(name), "here");
        if (c.in_beside)
            write_file(beside(name), "beside");
        // Set anew for each case, since the lookup replaces it. Afterwards it holds the bare name
        // even if the file was found beside the executable.
        download_options.fw_file = "image.bin";
        int32_t length = -1;
        testing::internal::CaptureStdout();
        uint8_t* bytes = read_beside_or_here(name.c_str(), &length, c.print_exe);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.out);
        EXPECT_STREQ(download_options.fw_file, name.c_str());
        if (c.content.empty())
            EXPECT_EQ(bytes, nullptr);
        else
            EXPECT_EQ(as_string(bytes, length), c.content);
    }
}

// The file does lie beside the executable, but with an empty path there is no second place to try.
// So a single open failure is printed, and the final message names the bare file.
TEST_F(control_info_lookup, without_an_executable_path_only_the_current_folder_is_tried) {
    fake_platform::set_executable_path("");
    write_file(beside("flash_control_info.bin"), std::string(4096, 'b'));
    int32_t length = 0;
    testing::internal::CaptureStdout();
    uint8_t* bytes = read_beside_or_here("flash_control_info.bin", &length, true);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "exe path \n\r"
              "read_fw_file : flash_control_info.bin open fail\n\r"
              "read flash_control_info.bin return NULL fw_buf, use default !!!\n\r"
              "read flash_control_info.bin return NULL fw_buf, goto exit !!!\n\r");
    EXPECT_EQ(bytes, nullptr);
}

// Two pages of 2048 bytes make 4096. One byte less is refused, while a longer file is handed over
// whole and not cut. An empty file is reported as too short, not as missing.
TEST_F(control_info_lookup, control_info_must_fill_two_pages) {
    const struct {
        size_t size;
        bool accepted;
    } cases[] = {{0, false}, {4095, false}, {4096, true}, {5000, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        write_file(beside("flash_control_info.bin"), std::string(c.size, 'c'));
        int32_t length = -1;
        testing::internal::CaptureStdout();
        uint8_t* bytes = read_control_info(&length);
        std::string out = testing::internal::GetCapturedStdout();
        // Searching backwards from position 0 can match only there, so this tests that the output
        // begins with the path line.
        EXPECT_EQ(out.rfind("exe path " + exe_path + "\n\r", 0), 0u) << out;
        if (c.accepted) {
            EXPECT_EQ(as_string(bytes, length), std::string(c.size, 'c'));
        } else {
            EXPECT_EQ(bytes, nullptr);
            // A refused file leaves the caller's length untouched.
            EXPECT_EQ(length, -1);
            EXPECT_NE(out.find("flash_control_info.bin is " + std::to_string(c.size) +
                               " bytes, fewer than the 4096 of two control pages\n\r"),
                      std::string::npos)
                << out;
        }
    }
}

} // namespace
