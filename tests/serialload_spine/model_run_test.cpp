// Whole runs that succeed, against the board simulator's device model behind every port opened.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "board_model.h"
#include "captured_call.h"
#include "fake_platform.h"
#include "options.h"
#include "process.h"
#include "run_control.h"

namespace {

// One board: every port opened in the run talks to the same model.
void queue_ports_to(board_model& model, int count) {
    // Ports are queued ahead of the run, and each open takes the next one, so count has to match
    // the number of opens the run will make.
    for (int i = 0; i < count; ++i) {
        fake_port* port = fake_platform::queue_port();
        // The callbacks hold the model by reference, so the model must outlive the run. Bytes
        // written go in with the current virtual time, and each answer comes back on the same port
        // after its own delay.
        port->on_write = [&model](fake_port& p, const uint8_t* bytes, uint32_t n) {
            std::vector<timed_output> out;
            model.receive(bytes, n, fake_platform::now_ms(), out);
            for (const auto& o : out)
                p.reply(o.bytes, o.delay_ms);
        };
        // A change of line rate also reaches the model, which may answer it just as it answers
        // written bytes.
        port->on_line_rate = [&model](fake_port& p, int32_t baud) {
            std::vector<timed_output> out;
            model.line_rate(baud, fake_platform::now_ms(), out);
            for (const auto& o : out)
                p.reply(o.bytes, o.delay_ms);
        };
    }
}

// Gives repeatable bytes that depend on position. Since 2048 * 31 is a multiple of 256, i * 31
// alone would make all 2048-byte pages alike; i / 977 shifts them. With seed 3, byte 0 is 3 and
// byte 2048 is 5, so a misplaced page shows up.
std::string pattern(size_t n, int seed) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>((i * 31 + i / 977 + seed) & 0xFF);
    return s;
}

class model_run_test : public testing::Test {
  protected:
    void SetUp() override {
        fake_platform::reset();
        // The path is made absolute before the directory changes, because it is used again
        // afterwards to build the executable's path.
        dir = std::filesystem::absolute(make_temp_dir("spine-model")).string();
        previous = std::filesystem::current_path();
        std::filesystem::current_path(dir);
        fake_platform::set_executable_path(dir + "/bin/serialload");
    }
    // Puts the working directory back, since it belongs to the whole process and would carry over
    // into the next test.
    void TearDown() override { std::filesystem::current_path(previous); }

    int run(std::vector<std::string> args) {
        return call_with_arguments(run_serialload, std::move(args), kept_args, out);
    }

    std::string dir;
    std::filesystem::path previous;
    std::string out;
    std::vector<std::string> kept_args;
};

TEST_F(model_run_test, nand_ftl_write_then_dump_with_reset) {
    board_config config;
    config.nand = true;
    board_model model(config);
    queue_ports_to(model, 2); // the probe's port, then the flow's
    std::string image = pattern(200000, 3);
    write_file("image.bin", image);

    EXPECT_EQ(run({"-p", "COM3", "-f", "image.bin", "-b", "921600", "-n", "nyx5", "-w", "100", "900", "-o",
                   "100", "101", "-r"}),
              0)
        << out;
    EXPECT_NE(out.find("Flash chip ID is 0xc2 0xda 0x90 \n\r"), std::string::npos) << out;
    EXPECT_TRUE(out.ends_with("nand download success\r")) << out;

    // The image landed in block 100 onward, and the dump read it back.
    std::string in_flash(2048, '\0');
    // The model is addressed by raw pages of 2112 bytes, 2048 of data plus 64 spare, with 64 pages
    // to a block. Block 100 therefore starts at 100 * 64 * 2112 = 13516800, and reading 2048 bytes
    // stays within the data of its first page.
    model.nand_read(uint64_t{100} * 64 * 2112, reinterpret_cast<uint8_t*>(in_flash.data()), 2048);
    EXPECT_EQ(in_flash, image.substr(0, 2048));
    std::string dump = read_file("flash_log.bin");
    // Dumping from 100 to 101 gives the 64 pages of one block plus one more page, 65 in all.
    EXPECT_EQ(dump.size(), 65u * 2048);
    EXPECT_EQ(dump.substr(0, 2048), image.substr(0, 2048));

    EXPECT_EQ(fake_platform::close_count(), 2);
    auto writes = fake_platform::events_of("write");
    ASSERT_FALSE(writes.empty());
    // With -r the disconnect is the last thing written, so the dump's commands must all have gone
    // out before it.
    EXPECT_EQ(writes.back().text(), "disc\n");
}

TEST_F(model_run_test, nor_download_after_loader_boot) {
    board_model model(board_config{});
    queue_ports_to(model, 2); // the boot's port, then the flow's
    // The two files use different seeds, so a loader sent in place of the image, or the reverse,
    // fails the comparisons below.
    std::string loader = pattern(5000, 9);
    std::string image = pattern(70000, 5);
    write_file("flash_loader_nor.bin", loader);
    write_file("image.bin", image);

    EXPECT_EQ(run({"-p", "COM3", "-f", "image.bin", "-b", "921600", "-U", "-s", "0x10000", "-r"}), 0) << out;
    EXPECT_TRUE(out.ends_with("upload success\r")) << out;
    EXPECT_EQ(std::string(model.loader().begin(), model.loader().begin() + 5000), loader);
    // The image must start exactly at the -s offset, 65536, and run for 70000 bytes up to 135536.
    EXPECT_EQ(std::string(model.nor().begin() + 0x10000, model.nor().begin() + 0x10000 + 70000), image);
    // -U makes the image travel in 32 KiB frames; the loader went in 1 KiB frames.
    EXPECT_EQ(fake_platform::close_count(), 2);
}

} // namespace
