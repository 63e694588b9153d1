// Whole-file reading and appending on real files in a temporary folder.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "fake_platform.h"
#include "files.h"
#include "options.h"
#include "process.h"

namespace {

class files_test : public testing::Test {
  protected:
    // The reset comes first because the tests go on to set and check the shared download_options
    // record, and each test gets a folder path of its own from make_temp_dir to build its files
    // under.
    void SetUp() override {
        fake_platform::reset();
        dir = make_temp_dir("spine-files");
    }
    std::string dir;
};

// The buffer belongs to the test that called read: a successful read must be released with
// std::free, a failed one has nullptr here.
struct read_outcome {
    uint8_t* buffer;
    int32_t length;
    std::string out;
};

read_outcome read(const char* name) {
    // A length that no read can produce. Zero would not do as the marker, since an empty file
    // rightly gives 0; a test that still finds -7 knows the output was never written.
    int32_t length = -7;
    testing::internal::CaptureStdout();
    uint8_t* buffer = read_fw_file(name, &length);
    return {buffer, length, testing::internal::GetCapturedStdout()};
}

TEST_F(files_test, reads_whole_file_and_empty_file) {
    std::string bytes(300000, '\0');
    // Because 7 is odd, the pattern runs through all 256 byte values before it repeats: byte 0 is
    // 3, byte 36 is 255, byte 37 wraps to 6. Zeros and line ends are therefore among the data.
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<char>(i * 7 + 3);
    write_file(dir + "/image.bin", bytes);
    write_file(dir + "/empty.bin", "");

    read_outcome image = read((dir + "/image.bin").c_str());
    ASSERT_NE(image.buffer, nullptr);
    EXPECT_EQ(image.length, 300000);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(image.buffer), 300000), bytes);
    EXPECT_EQ(image.out, "");

    read_outcome empty = read((dir + "/empty.bin").c_str());
    // An empty file is a success, so it must give a buffer that is not null; null is kept for
    // failure.
    ASSERT_NE(empty.buffer, nullptr);
    EXPECT_EQ(empty.length, 0);
    // A second read names its own buffer; the first stays with its caller, intact.
    EXPECT_EQ(download_options.fw_buf, empty.buffer);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(image.buffer), 300000), bytes);
    std::free(image.buffer);
    std::free(empty.buffer);
}

TEST_F(files_test, missing_name_or_file_gives_no_buffer) {
    uint8_t marker = 0;
    // The address of a local serves as a recognisable old value: a read that fails before it
    // allocates must leave fw_buf pointing here.
    download_options.fw_buf = &marker;

    // No name at all fails silently, while a name that cannot be opened prints a message.
    read_outcome none = read(nullptr);
    EXPECT_EQ(none.buffer, nullptr);
    EXPECT_EQ(none.out, "");

    std::string missing = dir + "/missing.bin";
    read_outcome absent = read(missing.c_str());
    EXPECT_EQ(absent.buffer, nullptr);
    EXPECT_EQ(absent.length, -7); // untouched on failure
    EXPECT_EQ(absent.out, "read_fw_file : " + missing + " open fail\n\r");
    EXPECT_EQ(download_options.fw_buf, &marker);
}

TEST_F(files_test, a_folder_or_a_fifo_fails_as_its_open_and_a_device_reads_empty) {
    uint8_t marker = 0;
    download_options.fw_buf = &marker;
    const std::string folder = dir + "/flash_ntz.bin";
    std::filesystem::create_directory(folder);
    // No writer ever comes: a read that waited for one would never end.
    const std::string fifo = dir + "/flash_loader_nor.bin";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);

    for (const std::string& name : {folder, fifo}) {
        SCOPED_TRACE(name);
        alarm(10); // the deadline: its signal ends the test as failed
        read_outcome r = read(name.c_str());
        // Cancels the pending alarm, so that the ten seconds cannot run out in later code.
        alarm(0);
        EXPECT_EQ(r.buffer, nullptr);
        EXPECT_EQ(r.length, -7);
        EXPECT_EQ(r.out, "read_fw_file : " + name + " open fail\n\r");
        EXPECT_EQ(download_options.fw_buf, &marker);
    }

    // A character device is neither refused like the folder and the fifo nor an error: it opens,
    // ends at once and counts as an empty file.
    read_outcome device = read("/dev/null");
    ASSERT_NE(device.buffer, nullptr);
    EXPECT_EQ(device.length, 0);
    EXPECT_EQ(device.out, "");
    std::free(device.buffer);
}

TEST_F(files_test, file_of_2_gib_is_refused_before_any_read) {
    std::string huge = dir + "/huge.bin";
    write_file(huge, "");
    // 2^31 is 2147483648, one more than an int32_t length can hold. The shift is done in uintmax_t
    // because the result does not fit an int.
    std::filesystem::resize_file(huge, uintmax_t{1} << 31); // sparse: costs no disk
    uint8_t marker = 0;
    download_options.fw_buf = &marker;

    read_outcome r = read(huge.c_str());
    EXPECT_EQ(r.buffer, nullptr);
    EXPECT_EQ(r.out, "read_fw_file : malloc fail\n\r");
    // Unlike a failed open, this refusal replaces the earlier pointer with null.
    EXPECT_EQ(download_options.fw_buf, nullptr);
}

TEST_F(files_test, appends_accumulate_in_order) {
    std::string name = dir + "/flash_log.bin";
    const uint8_t first[] = {1, 2, 3};
    const uint8_t second[] = {4, 5};
    EXPECT_EQ(append_to_file(name.c_str(), first, 3), 0);
    // Appending zero bytes succeeds and must leave the three bytes already there as they are.
    EXPECT_EQ(append_to_file(name.c_str(), second, 0), 0);
    EXPECT_EQ(append_to_file(name.c_str(), second, 2), 0);
    // The explicit length 5 fixes the expected size, so a stray extra byte in the file would also
    // fail the comparison.
    EXPECT_EQ(read_file(name), std::string("\1\2\3\4\5", 5));
}

TEST_F(files_test, append_reports_lost_data) {
    const uint8_t data[] = {1, 2, 3};
    testing::internal::CaptureStdout();
    std::string nowhere = dir + "/no/such/folder/out.bin";
    // The folders on the way are not created; the call fails and leaves nothing behind.
    EXPECT_EQ(append_to_file(nowhere.c_str(), data, 3), -1);
    EXPECT_FALSE(std::filesystem::exists(nowhere));
    // A device that takes no byte: the loss only shows when the stream is flushed.
    EXPECT_EQ(append_to_file("/dev/full", data, 3), -1);
    // Both losses are told by the return value alone, so any message is up to the caller.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

} // namespace
