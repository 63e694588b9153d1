// Whole NOR runs against the board simulator's device model, in virtual time.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <random>

#include "board_model.h"
#include "nor_download.h"
#include "wire_support.h"

namespace {

class nor_on_model : public testing::Test {
  protected:
    std::unique_ptr<board_model> model;
    bytes image;
    std::string image_path;

    // Each call starts over with a reset platform, a new port and a new model, so one test can run
    // several boards in turn. The port callbacks keep a raw pointer to the model, so the model
    // must stay alive for as long as its port is in use.
    void start(const board_config& config) {
        fake_platform::reset();
        model = std::make_unique<board_model>(config);
        fake_port* port = fake_platform::queue_port();
        board_model* m = model.get();
        port->on_write = [m](fake_port& p, const uint8_t* b, uint32_t n) {
            std::vector<timed_output> out;
            m->receive(b, n, fake_platform::now_ms(), out);
            for (const auto& o : out)
                p.reply(o.bytes, o.delay_ms);
        };
        // A change of the host's rate can itself make the device send something, so the model gets
        // the change with its virtual time and its output is queued like a reply to a write.
        port->on_line_rate = [m](fake_port& p, int32_t baud) {
            std::vector<timed_output> out;
            m->line_rate(baud, fake_platform::now_ms(), out);
            for (const auto& o : out)
                p.reply(o.bytes, o.delay_ms);
        };
        download_options.port_name = "COM4";
        download_options.baud_rate = 1500000;

        // The fixed seed gives the same image on each run. 200000 bytes is 195 blocks of 1024 plus
        // 320, and 6 blocks of 32768 plus 3392, so both frame sizes used here end in a partly
        // filled frame.
        std::mt19937 gen(99);
        image.resize(200000);
        for (auto& b : image)
            b = uint8_t(gen());
        image_path =
            (std::filesystem::temp_directory_path() / ("wire_model_" + std::to_string(getpid()) + ".bin"))
                .string();
        FILE* f = std::fopen(image_path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fwrite(image.data(), 1, image.size(), f);
        std::fclose(f);
    }
    void TearDown() override { std::filesystem::remove(image_path); }

    int run(int32_t xmodem_mode, std::string* printed) {
        testing::internal::CaptureStdout();
        int r = nor_download(xmodem_mode, image_path.c_str());
        *printed = testing::internal::GetCapturedStdout();
        return r;
    }
};

TEST_F(nor_on_model, masked_download_with_digests_leaves_the_mask_untouched) {
    for (int32_t mode : {1, 32}) {
        start(board_config{});
        download_options.image_offset = 0x100000;
        download_options.mask_start = 0x110000;
        download_options.mask_end = 0x118000;
        download_options.verify_hash = 1;
        std::string printed;
        ASSERT_EQ(run(mode, &printed), 0) << printed << fake_platform::dump();
        const auto& nor = model->nor();
        for (size_t i = 0; i < image.size(); ++i) {
            // The mask 0x110000 to 0x118000 less the image offset 0x100000 gives image bytes
            // 0x10000 up to, but not including, 0x18000. They must still read 0xFF.
            bool masked = i >= 0x10000 && i < 0x18000;
            ASSERT_EQ(nor[0x100000 + i], masked ? 0xFF : image[i]) << "mode " << mode << " byte " << i;
        }
        // The mask splits the image in two segments, each with its own digest, so the pass line
        // must appear a second time after the first.
        size_t at = printed.find("hash verify pass\n\r");
        ASSERT_NE(at, std::string::npos);
        EXPECT_NE(printed.find("hash verify pass\n\r", at + 1), std::string::npos);
    }
}

TEST_F(nor_on_model, k7_download_and_faults) {
    start(board_config{});
    download_options.sw_download_chip = 1;
    std::string printed;
    ASSERT_EQ(run(32, &printed), 0) << printed << fake_platform::dump();
    EXPECT_EQ(printed, "download mode ok\n\r");
    EXPECT_TRUE(std::equal(image.begin(), image.end(), model->nor().begin()));

    // Each fault must come back as its own result code: no "OK" after the transfer is -8, a wrong
    // digest is -7 and a board that never answers is -3.
    board_config no_ok;
    no_ok.no_transfer_ok = true;
    start(no_ok);
    EXPECT_EQ(run(1, &printed), -8);

    board_config wrong;
    wrong.wrong_digest = true;
    start(wrong);
    download_options.verify_hash = 1;
    EXPECT_EQ(run(1, &printed), -7);

    board_config deaf;
    deaf.silent = true;
    start(deaf);
    EXPECT_EQ(run(1, &printed), -3);
    EXPECT_EQ(printed, "ping fail \n\rping retry fail \n\r");
}

} // namespace
