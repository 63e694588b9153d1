// Flash loader boot: where the loader is found, how it travels, every result code and the single
// close of the port.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <unistd.h>

#include "console_device.h"
#include "fake_platform.h"
#include "loader_boot.h"
#include "options.h"
#include "process.h"

namespace {

// Different seeds give contents that differ at every position, so a payload check shows which file
// was sent.
std::string loader_bytes(char seed, size_t size) {
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<char>(seed + i * 13);
    return bytes;
}

// Runs each test in a folder of its own, which is the "current folder" of the lookup.
class loader_boot_test : public testing::Test {
  public:
    void SetUp() override {
        fake_platform::reset();
        // Made absolute before the current folder changes; a relative path would point elsewhere
        // afterwards.
        dir = std::filesystem::absolute(make_temp_dir("spine-loader")).string();
        std::filesystem::create_directories(dir + "/work");
        std::filesystem::create_directories(dir + "/bin");
        // Saved for TearDown, so the next test does not start inside this one's folder.
        previous = std::filesystem::current_path();
        std::filesystem::current_path(dir + "/work");
        fake_platform::set_executable_path(dir + "/bin/serialload");
        // The options are set after the reset, which would otherwise put them back to their
        // load-time values.
        download_options.port_name = "COM3";
        download_options.baud_rate = 921600;
    }
    void TearDown() override { std::filesystem::current_path(previous); }

    // Call this before boot: with no port queued, the open fails. The port's callbacks keep a
    // pointer to the device member, so that object has to stay in place while the port is in use.
    fake_port* board() {
        fake_port* port = fake_platform::queue_port();
        device.attach(port);
        return port;
    }
    int boot(const char* name) {
        testing::internal::CaptureStdout();
        int result = uart_boot_flash_loader(name);
        out = testing::internal::GetCapturedStdout();
        return result;
    }
    // Cuts off the fill that completes the last frame. The min keeps the range valid when fewer
    // bytes arrived, so a short transfer shows up as a failed comparison.
    std::string payload(size_t length) const {
        return std::string(device.payload.begin(),
                           device.payload.begin() + std::min(length, device.payload.size()));
    }

    std::string dir;
    std::filesystem::path previous;
    console_device device;
    std::string out;
};

TEST_F(loader_boot_test, current_folder_copy_wins_and_travels_in_1k_frames) {
    std::string here = loader_bytes('a', 2500);
    write_file(dir + "/work/flash_loader_nor.bin", here);
    // A different seed and size, so sending this copy instead would fail both the frame and
    // payload checks.
    write_file(dir + "/bin/flash_loader_nor.bin", loader_bytes('z', 100));
    board();
    download_options.xmodem_mode = 32; // -U's NOR frame size does not apply to the loader

    EXPECT_EQ(boot("flash_loader_nor.bin"), 0);
    EXPECT_EQ(out, "");
    EXPECT_STREQ(download_options.fw_file, "flash_loader_nor.bin");
    EXPECT_STREQ(download_options.op_label, "Uart boot");
    // 2500 bytes need three frames of 1024, the last with 572 bytes of fill. Type 0x02 marks the
    // 1024-byte frame in XMODEM.
    EXPECT_EQ(device.frame_types, (std::vector<uint8_t>{0x02, 0x02, 0x02}));
    EXPECT_EQ(payload(2500), here);
    ASSERT_GE(device.commands.size(), 3u);
    // The device does not record frames as commands, so "uboot" and "disc" are neighbours here
    // although the whole transfer ran between them.
    EXPECT_EQ(device.commands[device.commands.size() - 2], "uboot \n");
    EXPECT_EQ(device.commands.back(), "disc\n");
    // The pause after "disc" comes before the close.
    const auto& events = fake_platform::events();
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events[events.size() - 2].what, "sleep");
    EXPECT_EQ(events[events.size() - 2].a, 100u);
    EXPECT_EQ(events.back().what, "close");
    EXPECT_EQ(fake_platform::close_count(), 1);
    EXPECT_EQ(download_options.port_handle, nullptr);
}

TEST_F(loader_boot_test, copy_beside_the_executable_is_used_by_full_path) {
    // Exactly one full frame, so a second frame would mean that needless fill was sent.
    std::string beside = loader_bytes('n', 1024);
    write_file(dir + "/bin/flash_loader_nand.bin", beside);
    board();

    EXPECT_EQ(boot("flash_loader_nand.bin"), 0);
    EXPECT_EQ(std::string(download_options.fw_file), dir + "/bin/flash_loader_nand.bin");
    EXPECT_EQ(payload(1024), beside);
    EXPECT_EQ(device.frame_types.size(), 1u);
    EXPECT_EQ(fake_platform::close_count(), 1);
}

// Each row breaks a later stage than the one before, from opening the port to the final
// confirmation. The arrange functions capture nothing and get the fixture as an argument, which
// lets them be plain function pointers.
TEST_F(loader_boot_test, failures_give_their_code_and_close_once) {
    struct {
        const char* name;
        void (*arrange)(loader_boot_test&);
        int result;
        std::string out_ends_with;
        bool port_opened;
    } cases[] = {
        {"port_does_not_open", [](loader_boot_test&) {}, -1, "Create File Error\n\ruart COM3 open fail\n\r",
         false},
        {"download_mode_fails",
         [](loader_boot_test& t) {
             // Without the echo the handshake never succeeds, so no loader is looked for.
             t.device.echo_ping = false;
             t.board();
         },
         -2, "ping retry fail \n\r", true},
        {"loader_in_neither_place", [](loader_boot_test& t) { t.board(); }, -9, "flash loader not found\n\r",
         true},
        {"loader_unreadable",
         [](loader_boot_test& t) {
             // It exists, but a folder cannot be read as a file.
             std::filesystem::create_directories(t.dir + "/work/flash_loader_nor.bin");
             t.board();
         },
         -3, "fw_buf is NULL, goto exit !!!\n\r", true},
        {"loader_not_confirmed",
         [](loader_boot_test& t) {
             write_file(t.dir + "/work/flash_loader_nor.bin", loader_bytes('q', 3000));
             // The device still acknowledges the end of the transfer and only withholds the final
             // "OK".
             t.device.confirm_transfer = false;
             t.board();
         },
         -4, "uboot fail\n\r", true},
    };
    for (const auto& c : cases) {
        // The framework has already run SetUp once, so each round undoes the last one first.
        // Calling SetUp alone would save the temporary folder as the previous one, and the real
        // one would be lost.
        TearDown();
        SetUp();
        // Assigned in place, which clears the commands and counters of the last round without
        // moving the object that the callbacks point to.
        device = console_device{};
        c.arrange(*this);
        EXPECT_EQ(boot("flash_loader_nor.bin"), c.result) << c.name;
        // Only the ending is compared, because earlier steps may print lines of their own.
        EXPECT_TRUE(out.ends_with(c.out_ends_with)) << c.name << ": " << out;
        // A port that never opened must not be closed, and an opened one must be closed once
        // whichever step failed.
        EXPECT_EQ(fake_platform::close_count(), c.port_opened ? 1 : 0) << c.name;
        EXPECT_EQ(download_options.port_handle, nullptr) << c.name;
        EXPECT_STREQ(download_options.op_label, c.port_opened ? "Uart boot" : "nop") << c.name;
        if (c.result == -9) {
            // Known only after the handshake has switched the board to the working rate.
            ASSERT_GE(device.commands.size(), 2u);
            // Index 0 is the "ping" that comes first in the handshake.
            EXPECT_EQ(device.commands[1], "ucfg 921600 0 0\n");
        }
        if (c.result == -4) {
            // The data did arrive in full, so the failure comes from the missing confirmation and
            // not from the transfer.
            EXPECT_EQ(device.transfers, 1) << c.name;
        }
    }
}

TEST_F(loader_boot_test, path_beside_that_does_not_fit_counts_as_not_found) {
    // The executable path has 1022 characters and would fit a 1024-byte buffer. Its folder part
    // has 1012, and the 20-character loader name brings the result to 1032, which would not.
    std::string deep = "/" + std::string(1010, 'd') + "/serialload";
    fake_platform::set_executable_path(deep);
    board();
    EXPECT_EQ(boot("flash_loader_nor.bin"), -9);
    EXPECT_EQ(fake_platform::close_count(), 1);
}

} // namespace
