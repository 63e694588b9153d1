// The POSIX system layer itself, on the real system (no fakes in this binary).
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <fcntl.h>
#include <filesystem>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <thread>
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

// Opening a FIFO for reading waits for a writer. Should the open under test wait, this writer comes after
// the deadline and lets it return, so that the test fails instead of hanging.
class fifo_writer_at_deadline {
  public:
    fifo_writer_at_deadline(std::string fifo, std::chrono::milliseconds deadline)
        : fifo_(std::move(fifo)), thread_([this, deadline] {
              std::unique_lock<std::mutex> lock(mutex_);
              if (done_changed_.wait_for(lock, deadline, [this] { return done_; }))
                  return;
              // A waiting reader is there, so this open does not wait.
              int fd = ::open(fifo_.c_str(), O_WRONLY | O_NONBLOCK);
              if (fd >= 0)
                  ::close(fd);
          }) {}
    ~fifo_writer_at_deadline() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            done_ = true;
        }
        done_changed_.notify_one();
        thread_.join();
    }

  private:
    std::string fifo_;
    std::mutex mutex_;
    std::condition_variable done_changed_;
    bool done_ = false;
    std::thread thread_;
};

TEST(system_posix, only_files_and_devices_open_for_reading_and_nothing_waits) {
    std::string dir = std::filesystem::temp_directory_path() / ("nyx5-stream-" + std::to_string(getpid()));
    std::filesystem::create_directory(dir);
    std::string fifo = dir + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string bytes = "flash image";
    {
        FILE* f = std::fopen((dir + "/image.bin").c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fputs(bytes.c_str(), f);
        std::fclose(f);
    }
    struct open_case {
        std::string path;
        bool file;
    } cases[] = {{dir + "/image.bin", true},   {"/dev/null", true}, {dir, false}, {"/", false}, {fifo, false},
                 {dir + "/missing.bin", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto start = std::chrono::steady_clock::now();
        FILE* stream = nullptr;
        {
            fifo_writer_at_deadline writer(fifo, std::chrono::milliseconds(2000));
            stream = platform_open_for_reading(c.path.c_str());
        }
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));
        EXPECT_EQ(stream != nullptr, c.file);
        if (stream == nullptr)
            continue;
        // Reads wait for data again, as a plain open's do.
        EXPECT_EQ(fcntl(fileno(stream), F_GETFL) & O_NONBLOCK, 0);
        char got[32] = {};
        size_t n = std::fread(got, 1, sizeof got, stream);
        EXPECT_EQ(std::string(got, n), c.path == "/dev/null" ? "" : bytes);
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
