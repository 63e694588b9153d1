/*
 * Runs nor_download from start to end against a simulated board on a fake port. The fixture writes
 * a random image to a temporary file and wires up the board; each test then sets the global
 * download_options, calls run, and checks the result code, the printed text and what the board
 * recorded: commands, transfers and frame sizes. Options must be set after SetUp and before run.
 * Tests that loop over cases call SetUp again for each one, so that no case sees the transfers of
 * the one before.
 */
#include <cstdio>
#include <filesystem>
#include <random>

#include "mini_board.h"
#include "nor_download.h"

namespace {

// The members are public because the arrange functions in result_codes reach them through a plain
// nor_flow reference, which protected access would not allow.
class nor_flow : public testing::Test {
  public:
    fake_port* port = nullptr;
    mini_board board;
    bytes image;
    std::string image_path;

    void SetUp() override {
        fake_platform::reset();
        port = fake_platform::queue_port();
        // A new board drops the transfers and commands of an earlier case. It is attached after
        // the assignment, to the port queued for this run.
        board = mini_board{};
        board.attach(port);
        download_options.port_name = "COM3";
        download_options.baud_rate = 921600;
        make_image(0x30000);
    }
    void TearDown() override { std::filesystem::remove(image_path); }

    void make_image(size_t n) {
        // Seeding with the size gives the same image on every run, so a failure can be repeated.
        std::mt19937 gen{static_cast<unsigned>(n)};
        image.resize(n);
        for (auto& b : image)
            b = uint8_t(gen());
        // The process id keeps test processes running side by side from overwriting each other's
        // image; a repeated SetUp reuses the name and rewrites the file.
        image_path =
            (std::filesystem::temp_directory_path() / ("wire_nor_" + std::to_string(getpid()) + ".bin"))
                .string();
        FILE* f = std::fopen(image_path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fwrite(image.data(), 1, image.size(), f);
        std::fclose(f);
    }

    int run(int32_t xmodem_mode, std::string* printed = nullptr) {
        testing::internal::CaptureStdout();
        int r = nor_download(xmodem_mode, image_path.c_str());
        std::string out = testing::internal::GetCapturedStdout();
        if (printed)
            *printed = out;
        return r;
    }

    // start counts from the beginning of the image, not from a flash address. A start at the image
    // end with length 0 is valid and gives an empty result.
    bytes slice(int32_t start, int32_t length) const {
        return bytes(image.begin() + start, image.begin() + start + length);
    }
};

// One expected transfer: address is where it lands in flash, start where its data begins in the
// image. The two differ by the image offset: 0x120000 - 0x100000 = 0x20000 in the "inside" case.
struct segment {
    uint32_t address;
    int32_t start, length;
};

struct mask_case {
    const char* name;
    int32_t offset, mask_start, mask_end, chip;
    int result;
    std::vector<segment> segments;
};

// GoogleTest finds this overload by argument type and shows the case name instead of the raw bytes
// of the struct.
void PrintTo(const mask_case& c, std::ostream* os) {
    *os << c.name;
}

class nor_masks : public nor_flow, public testing::WithParamInterface<mask_case> {};

TEST_P(nor_masks, segments_around_the_masked_area) {
    const mask_case& c = GetParam();
    download_options.image_offset = c.offset;
    download_options.mask_start = c.mask_start;
    download_options.mask_end = c.mask_end;
    download_options.sw_download_chip = c.chip;
    download_options.verify_hash = 1;
    // The simulated board has to speak the protocol of the chip chosen in the options.
    board.k7 = c.chip == 1;
    std::string printed;
    EXPECT_EQ(run(1, &printed), c.result) << printed;
    if (c.result == -4) {
        EXPECT_NE(printed.find("ERROR: wrong masked area"), std::string::npos);
    }
    if (c.result == -5) {
        EXPECT_NE(printed.find("ERROR: please check masked area, image offset and firmware size\n\r"),
                  std::string::npos);
    }
    ASSERT_EQ(board.transfers.size(), c.segments.size()) << fake_platform::dump();
    for (size_t i = 0; i < c.segments.size(); ++i) {
        const auto& t = board.transfers[i];
        const auto& s = c.segments[i];
        EXPECT_EQ(t.address, s.address) << i;
        EXPECT_TRUE(t.ended);
        ASSERT_GE(t.data.size(), size_t(s.length));
        EXPECT_EQ(bytes(t.data.begin(), t.data.begin() + s.length), slice(s.start, s.length)) << i;
        // Rounds up to 1024-byte frames: 0x28000 bytes make 160 frames, and an empty segment makes
        // none.
        EXPECT_EQ(t.frame_sizes.size(), size_t((s.length + 1023) / 1024));
    }
    // The digest is only compared without a -d chip: one query per segment.
    EXPECT_EQ(board.commands_starting("hashq").size(), c.result == 0 && c.chip == 0 ? c.segments.size() : 0u);
    EXPECT_EQ(fake_platform::close_count(), 0); // the port stays open for the end of the run
}

// Must equal the size SetUp passes to make_image, as the expected segments and the mask limits are
// computed from it.
const int32_t len = 0x30000;
// The mask covers mask_start up to, but not including, mask_end, and an end of 0 turns it off.
// Image data before the mask forms one segment and data after it another. A mask ending exactly at
// the image end leaves an empty second segment; one byte further gives -5. A start at or above the
// end gives -4. With offset 0x100000, a mask from 0xf0000 to 0x108000 hides the first 0x8000
// bytes, so a single segment starts at 0x108000.
INSTANTIATE_TEST_SUITE_P(
    cases, nor_masks,
    testing::Values(
        mask_case{"no_mask", 0x100000, 0, 0, 0, 0, {{0x100000, 0, len}}},
        mask_case{"start_only", 0x100000, 0x110000, 0, 0, 0, {{0x100000, 0, len}}},
        mask_case{"inside",
                  0x100000,
                  0x110000,
                  0x120000,
                  0,
                  0,
                  {{0x100000, 0, 0x10000}, {0x120000, 0x20000, 0x10000}}},
        mask_case{"over_the_start", 0x100000, 0xf0000, 0x108000, 0, 0, {{0x108000, 0x8000, len - 0x8000}}},
        // No empty segment before it: the one segment starts where the masked area ends.
        mask_case{
            "starting_at_the_offset", 0x100000, 0x100000, 0x108000, 0, 0, {{0x108000, 0x8000, len - 0x8000}}},
        mask_case{"before", 0x100000, 0x10000, 0x20000, 0, 0, {{0x100000, 0, len}}},
        mask_case{"ending_at_the_start", 0x100000, 0x10000, 0x100000, 0, 0, {{0x100000, 0, len}}},
        mask_case{"ending_at_the_image_end", 0, 0x10000, len, 0, 0, {{0, 0, 0x10000}, {len, len, 0}}},
        mask_case{"past_the_end", 0, 0x10000, len + 1, 0, -5, {}},
        mask_case{"after_the_image", 0, len + 0x100, len + 0x200, 0, -5, {}},
        mask_case{"start_equals_end", 0, 0x10000, 0x10000, 0, -4, {}},
        mask_case{"start_above_end", 0, 0x20000, 0x10000, 0, -4, {}},
        // Offsets near the ends of the signed range: the segment would start 0x90000000 bytes in.
        mask_case{"wrapping_offsets", int32_t(0xC0000000), int32_t(0xB0000000), 0x50000000, 0, -5, {}},
        mask_case{"ignored_for_n5m", 0x100000, 0x110000, 0x120000, 2, 0, {{0x100000, 0, len}}},
        mask_case{"ignored_for_k7", 0x100000, 0x110000, 0x120000, 1, 0, {{0x100000, 0, len}}}),
    [](const testing::TestParamInfo<mask_case>& i) { return std::string(i.param.name); });

// The mask reaches the image end, so the second segment has length 0 at address 0x30000. It still
// goes through each step, and the digest over no bytes has to match as well.
TEST_F(nor_flow, empty_segment_still_gets_command_transfer_ok_and_digest) {
    download_options.mask_start = 0x10000;
    download_options.mask_end = len;
    download_options.verify_hash = 1;
    std::string printed;
    ASSERT_EQ(run(1, &printed), 0);
    ASSERT_EQ(board.transfers.size(), 2u);
    EXPECT_EQ(board.transfers[1].command, "fwd 0 0 30000 \n");
    EXPECT_TRUE(board.transfers[1].frame_sizes.empty());
    EXPECT_EQ(board.commands.back(), "hashq 0 0 0 \n");
    EXPECT_EQ(std::string(printed.end() - 30, printed.end()), "hash match\n\rhash verify pass\n\r");
}

// The mode is the payload of a frame in KiB, and each frame carries 5 more bytes: 1024 + 5 = 1029,
// 4096 + 5 = 4101, 32768 + 5 = 32773. Mode 1 uses fwd, the larger ones fwd16k.
TEST_F(nor_flow, frame_size_selects_fwd_or_fwd16k) {
    struct size_case {
        int32_t mode;
        const char* command;
        size_t frame;
    } cases[] = {{1, "fwd 0 5 200000 \n", 1029},
                 {4, "fwd16k 0 5 200000 \n", 4101},
                 {32, "fwd16k 0 5 200000 \n", 32773}};
    for (const auto& c : cases) {
        SetUp();
        download_options.flash_pin = 5;
        download_options.image_offset = 0x200000;
        ASSERT_EQ(run(c.mode), 0);
        ASSERT_EQ(board.transfers.size(), 1u);
        EXPECT_EQ(board.transfers[0].command, c.command);
        EXPECT_EQ(board.transfers[0].frame_sizes.at(0), c.frame);
        // c.frame - 5 is the payload, and the sum rounds the division up: the image takes 192, 48
        // or 6 frames.
        EXPECT_EQ(board.transfers[0].frame_sizes.size(), size_t((len + c.frame - 6) / (c.frame - 5)));
        EXPECT_EQ(download_options.op_label, std::string("upload"));
    }
}

TEST_F(nor_flow, k7_uses_its_transfer_line_for_every_frame_size) {
    for (int32_t mode : {1, 32}) {
        SetUp();
        download_options.sw_download_chip = 1;
        download_options.baud_rate = 1500000;
        download_options.verify_hash = 1;
        board.k7 = true;
        std::string printed;
        ASSERT_EQ(run(mode, &printed), 0) << fake_platform::dump();
        // verify_hash is set, yet this is the whole output: no digest is compared for this chip.
        EXPECT_EQ(printed, "download mode ok\n\r");
        ASSERT_EQ(board.transfers.size(), 1u);
        EXPECT_EQ(board.transfers[0].command, "fwd 16 15 1500000 0 0 0 0 0");
        EXPECT_EQ(board.transfers[0].frame_sizes.at(0), mode == 1 ? 1029u : 32773u);
        EXPECT_EQ(port->baud, 1500000);
    }
}

TEST_F(nor_flow, verify_only_positions_each_segment_and_compares) {
    download_options.verify_only = 1;
    download_options.verify_hash = 1;
    // Puts each segment's start into its query. Without it the start stays 0, as in "hashq 0 0 0"
    // for the segment at 0x30000 in the empty segment test.
    download_options.hash_with_offset = 1;
    download_options.image_offset = 0x100000;
    download_options.mask_start = 0x110000;
    download_options.mask_end = 0x120000;
    // Verify-only writes nothing: let the board's flash already hold the image.
    for (size_t i = 0; i < image.size(); ++i)
        board.flash[0x100000 + uint32_t(i)] = image[i];
    std::string printed;
    ASSERT_EQ(run(1, &printed), 0) << printed;
    EXPECT_EQ(download_options.op_label, std::string("verify"));
    ASSERT_EQ(board.transfers.size(), 2u);
    for (const auto& t : board.transfers) {
        EXPECT_TRUE(t.empty_end);
        EXPECT_TRUE(t.frame_sizes.empty());
    }
    // The start in the query is the place in the image file, not the flash address.
    EXPECT_EQ(board.commands_starting("hashq"),
              (std::vector<std::string>{"hashq 65536 0 0 \n", "hashq 65536 20000 0 \n"}));
    // No "OK" is awaited after the empty transfers: the only two-byte read is the one after "ucfg".
    size_t ok_reads = 0;
    for (const auto& r : fake_platform::events_of("read"))
        ok_reads += r.a == 2;
    EXPECT_EQ(ok_reads, 1u);
    EXPECT_NE(printed.find("setup offset 0\n\r"), std::string::npos);
    EXPECT_LT(printed.find("setup offset 0\n\r"), printed.find("setup offset 1\n\r"));
    // Counts each occurrence, as both segments have to report their own pass.
    size_t passes = 0;
    for (size_t at = printed.find("hash verify pass\n\r"); at != std::string::npos;
         at = printed.find("hash verify pass\n\r", at + 1))
        ++passes;
    EXPECT_EQ(passes, 2u);
}

// Each stage of a run has its own result code, from -1 for the open to -8 for the missing OK. The
// label shows how far the run came: it keeps its earlier value if the port does not open and is
// "upload" in the later failures.
TEST_F(nor_flow, result_codes) {
    struct code_case {
        const char* name;
        std::function<void(nor_flow&)> arrange;
        int result;
        const char* printed; // a line the run must print
        const char* label;
    } cases[] = {
        {"port does not open",
         [](nor_flow&) {
             // The reset takes away the port SetUp queued, so the open fails. The port name is set
             // again because the expected message contains it.
             fake_platform::reset();
             download_options.port_name = "COM3";
             download_options.op_label = "Uart boot";
         },
         -1, "Create File Error\n\ruart COM3 open fail\n\r", "Uart boot"},
        {"image unreadable", [](nor_flow& f) { std::filesystem::remove(f.image_path); }, -2, "open fail",
         "upload"},
        {"download mode", [](nor_flow& f) { f.board.echo_ping = false; }, -3, "ping retry fail \n\r",
         "upload"},
        {"mask", [](nor_flow&) { download_options.mask_start = download_options.mask_end = 1; }, -4,
         "ERROR: wrong masked area", "upload"},
        {"segment", [](nor_flow&) { download_options.mask_start = 1, download_options.mask_end = len + 1; },
         -5, "ERROR: please check", "upload"},
        {"digest at start",
         [](nor_flow& f) {
             f.board.wrong_digest = true;
             download_options.verify_hash = download_options.hash_with_offset = 1;
         },
         -6, "hash not match\n\r", "upload"},
        {"digest",
         [](nor_flow& f) {
             // The same wrong digest as in the case above, but without hash_with_offset, which
             // changes the result from -6 to -7.
             f.board.wrong_digest = true;
             download_options.verify_hash = 1;
         },
         -7, "hash not match\n\r", "upload"},
        {"no OK after the transfer", [](nor_flow& f) { f.board.confirm_transfer = false; }, -8, "", "upload"},
    };
    for (const auto& c : cases) {
        SetUp();
        // Runs after SetUp, so that its changes to the options, the board or the file are not
        // overwritten.
        c.arrange(*this);
        std::string printed;
        EXPECT_EQ(run(1, &printed), c.result) << c.name;
        EXPECT_NE(printed.find(c.printed), std::string::npos) << c.name << ": " << printed;
        EXPECT_EQ(download_options.op_label, std::string(c.label)) << c.name;
        EXPECT_EQ(fake_platform::close_count(), 0) << c.name;
    }
}

TEST_F(nor_flow, erase_runs_need_no_handshake) {
    download_options.erase_mode = 0;
    download_options.flash_pin = 1;
    script_replies(port, {"OK"}, "", 800);
    std::string printed;
    EXPECT_EQ(run(1, &printed), 0);
    EXPECT_EQ(download_options.op_label, std::string("erase"));
    EXPECT_EQ(written_text(), std::vector<std::string>{"ceras 0 1\n"});
    // The line stays at 115200 although SetUp asks for 921600: an erase run does not switch the
    // baud rate.
    EXPECT_EQ(port->baud, 115200);

    SetUp();
    download_options.erase_mode = 1;
    download_options.erase_start = 0x10000;
    download_options.erase_end = 0x20000;
    EXPECT_EQ(run(1, &printed), -1);
    EXPECT_EQ(printed, "sector erase from 10000 to 20000\n\rceras cmd fail\n\r");
    // The unanswered erase command waits 120000 ms, two minutes on the fake clock, before the run
    // gives up.
    EXPECT_EQ(fake_platform::now_ms(), 100u + 120000u);

    SetUp();
    download_options.erase_mode = 0;
    port->fail_set_line = true;
    EXPECT_EQ(run(1, &printed), -1);
    EXPECT_EQ(printed, "Set Comm Error\n\r");
    // The line is set up before anything is sent, so this failure leaves no bytes on the wire. It
    // returns -1 like the unanswered command above; only the printed text tells them apart.
    EXPECT_TRUE(written().empty());
}

} // namespace
