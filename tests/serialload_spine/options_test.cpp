// The command line: what each option sets, what is rejected and what is printed for it.
#include <gtest/gtest.h>

#include "expected_usage.h"

#include <functional>
#include <string>
#include <vector>

#include "captured_call.h"
#include "fake_platform.h"
#include "options.h"

namespace {

struct parse_outcome {
    int result;
    std::string out;
};

// The argument texts are static because download_options keeps pointers into them after the
// return. The next call replaces them, so string fields such as port_name must be checked before
// parsing again.
parse_outcome parse(std::vector<std::string> args) {
    static std::vector<std::string> kept;
    parse_outcome o;
    o.result = call_with_arguments(parse_options, std::move(args), kept, o.out);
    return o;
}

// The usage text with the date that printed shows, which must have the compiler's form.
std::string usage_text(const std::string& program, const std::string& printed) {
    // The date comes from the output under test, so the comparison holds whatever day the program
    // was built; all the other text must match exactly.
    return expected_usage_text(program, usage_date(printed));
}

class options_test : public testing::Test {
  protected:
    void SetUp() override { fake_platform::reset(); }
};

TEST_F(options_test, usage_text_is_exact_and_shows_the_cursor) {
    testing::internal::CaptureStdout();
    print_usage("tool.exe");
    std::string out = testing::internal::GetCapturedStdout();
    // Without a recognisable date the expected text cannot be built, so the test stops here.
    ASSERT_NE(usage_date(out), "") << out;
    EXPECT_EQ(out, usage_text("tool.exe", out));
    // Exactly one cursor call, with true: a second call would fail this even if it asked for the
    // same.
    EXPECT_EQ(fake_platform::cursor_calls(), std::vector<bool>{true});

    // 28 lines, and the one of -o has its colon a column further right than the others.
    std::vector<std::string> lines;
    // Lines end in "\n\r", in that order, and the step of 2 passes over both characters. Text
    // after the last pair would not be counted as a line.
    for (size_t from = 0, at; (at = out.find("\n\r", from)) != std::string::npos; from = at + 2)
        lines.push_back(out.substr(from, at - from));
    ASSERT_EQ(lines.size(), 28u);
    // The position found is that of the blank before the colon, so the colon itself is one column
    // further on.
    EXPECT_EQ(lines[22].find(" : "), 23u); // -w
    EXPECT_EQ(lines[23].find(" : "), 24u); // -o
}

// Printed output kinds: the usage text, optionally followed by a bare digit.
enum class printed { nothing, usage, usage_then_4, usage_then_5, text };

// One command line with its expected result. The name becomes part of the test's name, so it must
// be unique and hold only letters, digits and underscores. The last two members have defaults, so
// a case that only prints usage can stop after shown.
struct parse_case {
    std::string name;
    std::vector<std::string> args;
    int result;
    printed shown;
    std::string text = ""; // for printed::text
    // Runs for rejected command lines too, so a case can check which fields were set before the
    // rejection.
    std::function<void(const download_options_t&)> check = nullptr;
};

// Must stay defined above parse_cases: with_base copies it while that table is being initialised,
// and globals in one source file are initialised in the order they are defined.
const std::vector<std::string> base = {"-p", "COM3", "-f", "fw.bin", "-b", "921600"};

// The extra arguments go after the complete base, so an option repeated among them is the later
// one and wins.
std::vector<std::string> with_base(std::vector<std::string> extra) {
    std::vector<std::string> all = base;
    all.insert(all.end(), extra.begin(), extra.end());
    return all;
}

// The numbers follow two rules. Hex keeps its low 32 bits: 0x123456789a becomes 0x3456789a, and
// 0x80000000 reads as INT32_MIN. Decimal stops at the nearest limit instead: 99999999999 gives
// INT32_MAX. After the usage text, a 4 stands for a missing image and a 5 for a missing or zero
// baud rate; with both missing, only the 4 appears. Erasing needs neither, but a missing port
// always...
const std::vector<parse_case> parse_cases = {
    {"no_arguments", {}, -1, printed::usage},
    {"minimal_download", base, 0, printed::nothing, "",
     [](const download_options_t& o) {
         EXPECT_STREQ(o.port_name, "COM3");
         EXPECT_STREQ(o.fw_file, "fw.bin");
         EXPECT_EQ(o.baud_rate, 921600);
         // With no -e the mode is -1, because 0 already means a chip erase and 1 a sector range.
         EXPECT_EQ(o.erase_mode, -1);
         EXPECT_EQ(o.xmodem_mode, 1);
     }},
    {"missing_baud_rate", {"-p", "COM3", "-f", "fw.bin"}, -1, printed::usage_then_5},
    {"zero_baud_rate", {"-p", "COM3", "-f", "fw.bin", "-b", "0"}, -1, printed::usage_then_5},
    {"missing_image", {"-p", "COM3", "-b", "115200"}, -1, printed::usage_then_4},
    {"missing_port", {"-f", "fw.bin", "-b", "115200"}, -1, printed::usage},
    {"generator_still_needs_image_and_rate", {"-p", "COM3", "-G"}, -1, printed::usage_then_4},
    {"chip_erase_needs_neither",
     {"-p", "COM3", "-e", "chip", "-i", "0"},
     0,
     printed::nothing,
     "",
     [](const download_options_t& o) { EXPECT_EQ(o.erase_mode, 0); }},
    {"chip_prefix_only",
     {"-p", "COM3", "-e", "chipx"},
     0,
     printed::nothing,
     "",
     [](const download_options_t& o) { EXPECT_EQ(o.erase_mode, 0); }},
    {"sector_erase",
     {"-p", "COM3", "-e", "0x10", "0xFf00"},
     0,
     printed::nothing,
     "",
     [](const download_options_t& o) {
         // Two hex arguments select mode 1. Digits may mix upper and lower case, as in 0xFf00,
         // though the prefix needs a small x.
         EXPECT_EQ(o.erase_mode, 1);
         EXPECT_EQ(o.erase_start, 0x10);
         EXPECT_EQ(o.erase_end, 0xff00);
     }},
    {"sector_erase_without_0x_is_silent", {"-p", "COM3", "-e", "100", "200"}, -1, printed::nothing},
    {"sector_erase_capital_X_is_silent", {"-p", "COM3", "-e", "0X10", "0x20"}, -1, printed::nothing},
    {"sector_erase_bad_digit",
     {"-p", "COM3", "-e", "0x10", "0xG0"},
     -1,
     printed::text,
     "0xG0 is not hex string\n\r"},
    {"sector_erase_0x_alone_gives_0",
     {"-p", "COM3", "-e", "0x", "0x"},
     0,
     printed::nothing,
     "",
     [](const download_options_t& o) {
         // The bare prefix passes as hex with no digits, so this is a real sector erase from 0 to
         // 0 and not a rejected one.
         EXPECT_EQ(o.erase_mode, 1);
         EXPECT_EQ(o.erase_start, 0);
         EXPECT_EQ(o.erase_end, 0);
     }},
    {"sector_erase_needs_two_arguments", {"-p", "COM3", "-e", "0x10"}, -1, printed::usage},
    {"offset_without_0x_is_ignored", with_base({"-s", "100000"}), 0, printed::nothing, "",
     [](const download_options_t& o) { EXPECT_EQ(o.image_offset, 0); }},
    {"offset_keeps_earlier_value", with_base({"-s", "0x100", "-s", "zz"}), 0, printed::nothing, "",
     [](const download_options_t& o) { EXPECT_EQ(o.image_offset, 0x100); }},
    {"offset_digits_end_at_first_other", with_base({"-s", "0x1f000g7"}), 0, printed::nothing, "",
     [](const download_options_t& o) { EXPECT_EQ(o.image_offset, 0x1f000); }},
    {"hex_top_bit_reads_negative", with_base({"-s", "0x80000000"}), 0, printed::nothing, "",
     [](const download_options_t& o) { EXPECT_EQ(o.image_offset, INT32_MIN); }},
    {"hex_beyond_32_bits_keeps_low_bits", with_base({"-s", "0x123456789a"}), 0, printed::nothing, "",
     [](const download_options_t& o) { EXPECT_EQ(o.image_offset, 0x3456789a); }},
    {"mask", with_base({"-m", "0x1000", "0x2000"}), 0, printed::nothing, "",
     [](const download_options_t& o) {
         EXPECT_EQ(o.mask_start, 0x1000);
         EXPECT_EQ(o.mask_end, 0x2000);
     }},
    {"mask_bad_second", with_base({"-m", "0x1000", "0x2-00"}), -1, printed::text,
     "0x2-00 is not hex string\n\r"},
    {"decimal_saturates_high", with_base({"-T", "99999999999"}), 0, printed::nothing, "",
     [](const download_options_t& o) { EXPECT_EQ(o.erase_timeout_ms, INT32_MAX); }},
    {"decimal_saturates_low", with_base({"-i", "-99999999999"}), 0, printed::nothing, "",
     [](const download_options_t& o) { EXPECT_EQ(o.flash_pin, INT32_MIN); }},
    {"decimal_blanks_sign_and_trailing_text", with_base({"-T", "  +250ms"}), 0, printed::nothing, "",
     [](const download_options_t& o) { EXPECT_EQ(o.erase_timeout_ms, 250); }},
    {"arguments_taken_whatever_they_look_like",
     {"-p", "-f", "-f", "fw", "-b", "1", "-T", "-5"},
     0,
     printed::nothing,
     "",
     [](const download_options_t& o) {
         // An option takes the next argument unseen: the first "-f" becomes the port name and the
         // second one is the option that names the image. In the same way "-5" is a value for -T.
         EXPECT_STREQ(o.port_name, "-f");
         EXPECT_EQ(o.erase_timeout_ms, -5);
     }},
    {"letter_after_option_ignored",
     {"-pCOM3", "COM4", "-f", "fw", "-b", "9600"},
     0,
     printed::nothing,
     "",
     [](const download_options_t& o) { EXPECT_STREQ(o.port_name, "COM4"); }},
    {"unknown_and_lone_dash_skipped", with_base({"-q", "-", "-r"}), 0, printed::nothing, "",
     [](const download_options_t& o) { EXPECT_EQ(o.reset_after, 1); }},
    {"stray_argument", with_base({"stray"}), -1, printed::usage},
    {"option_short_of_argument", {"-p", "COM3", "-f", "fw", "-b"}, -1, printed::usage},
    {"later_occurrence_wins", with_base({"-p", "COM9"}), 0, printed::nothing, "",
     [](const download_options_t& o) { EXPECT_STREQ(o.port_name, "COM9"); }},
    {"chip_k7", with_base({"-d", "k7x"}), 0, printed::nothing, "",
     [](const download_options_t& o) { EXPECT_EQ(o.sw_download_chip, 1); }},
    {"chip_n5m", with_base({"-d", "n5m"}), 0, printed::nothing, "",
     [](const download_options_t& o) { EXPECT_EQ(o.sw_download_chip, 2); }},
    {"chip_unknown_stops_before_help", with_base({"-d", "abc", "-h"}), -1, printed::text,
     "chip abc not support this feature\n\r"},
    {"nand_prefix", with_base({"-n", "nyx5mini"}), 0, printed::nothing, "",
     [](const download_options_t& o) { EXPECT_EQ(o.nand_mode, 1); }},
    {"nand_case_sensitive", with_base({"-n", "NYX5"}), -1, printed::text,
     "chip NYX5 not support this feature\n\r"},
    {"verify_alone_takes_nothing", with_base({"-v", "-r"}), 0, printed::nothing, "",
     [](const download_options_t& o) {
         // The argument after -v is "-r", neither of the words -v accepts, so it is left alone and
         // still works as an option of its own.
         EXPECT_EQ(o.verify_hash, 1);
         EXPECT_EQ(o.hash_with_offset, 0);
         EXPECT_EQ(o.verify_only, 0);
         EXPECT_EQ(o.reset_after, 1);
     }},
    {"verify_nyx5_only", with_base({"-v", "nyx5", "only"}), 0, printed::nothing, "",
     [](const download_options_t& o) {
         // The order matters: "nyx5" must come before "only". The next case swaps them, and "nyx5"
         // is then a stray argument that rejects the line.
         EXPECT_EQ(o.hash_with_offset, 1);
         EXPECT_EQ(o.verify_only, 1);
     }},
    {"verify_only_then_stray_nyx5", with_base({"-v", "only", "nyx5"}), -1, printed::usage, "",
     [](const download_options_t& o) { EXPECT_EQ(o.verify_only, 1); }},
    {"verbose_acts_as_verify", with_base({"-verbose"}), 0, printed::nothing, "",
     [](const download_options_t& o) { EXPECT_EQ(o.verify_hash, 1); }},
    {"ftl_and_dump_blocks", with_base({"-w", "100", "900", "-o", "30", "40", "-t", "3"}), 0, printed::nothing,
     "",
     [](const download_options_t& o) {
         // -w fills block_s and block_bs, -o fills block_os and block_e; the names do not show
         // which pair belongs together.
         EXPECT_EQ(o.ftl_write, 1);
         EXPECT_EQ(o.block_s, 100);
         EXPECT_EQ(o.block_bs, 900);
         EXPECT_EQ(o.dump_flash, 1);
         EXPECT_EQ(o.block_os, 30);
         EXPECT_EQ(o.block_e, 40);
         // Kept as text, unlike the block numbers around it.
         EXPECT_STREQ(o.partial_type, "3");
     }},
    {"dump_short_of_argument", with_base({"-o", "30"}), -1, printed::usage},
    {"help", with_base({"-h"}), -1, printed::usage},
};

class parse_table : public testing::TestWithParam<parse_case> {
  protected:
    void SetUp() override { fake_platform::reset(); }
};

TEST_P(parse_table, result_output_and_fields) {
    const parse_case& c = GetParam();
    parse_outcome r = parse(c.args);
    EXPECT_EQ(r.result, c.result);
    switch (c.shown) {
    case printed::nothing:
        EXPECT_EQ(r.out, "");
        break;
    case printed::usage:
        // The program name shown is argument 0, which call_with_arguments sets to "serialload".
        EXPECT_EQ(r.out, usage_text("serialload", r.out));
        break;
    case printed::usage_then_4:
        EXPECT_EQ(r.out, usage_text("serialload", r.out) + "4");
        // The digit follows the usage text directly, with no line end after it.
        break;
    case printed::usage_then_5:
        EXPECT_EQ(r.out, usage_text("serialload", r.out) + "5");
        break;
    case printed::text:
        EXPECT_EQ(r.out, c.text);
        break;
    }
    // Cases without a check hold an empty function, and calling that would throw.
    if (c.check)
        c.check(download_options);
}

// Names each test after its case, so a failure shows the case and not just an index.
INSTANTIATE_TEST_SUITE_P(cases, parse_table, testing::ValuesIn(parse_cases),
                         [](const auto& info) { return info.param.name; });

// Of the sizes tried, 64 is brought down to 32, while 32, 16, 8 and 4 are taken as they are. 2, 0,
// negative numbers and text without digits all give 1. -U is the same as asking for 32, and
// whichever of the two options comes last decides.
TEST_F(options_test, frame_size_from_x_and_U_later_wins) {
    struct {
        std::vector<std::string> extra;
        int32_t mode;
    } cases[] = {
        {{"-x", "64"}, 32}, {{"-x", "32"}, 32}, {{"-x", "16"}, 16},     {{"-x", "8"}, 8},
        {{"-x", "4"}, 4},   {{"-x", "2"}, 1},   {{"-x", "0"}, 1},       {{"-x", "-8"}, 1},
        {{"-x", "abc"}, 1}, {{"-U"}, 32},       {{"-U", "-x", "8"}, 8}, {{"-x", "8", "-U"}, 32},
    };
    for (const auto& c : cases) {
        // SetUp runs once for the whole test, and a parse does not clear xmodem_mode by itself, as
        // the next test shows. The reset keeps one round's mode out of the next.
        fake_platform::reset();
        parse_outcome r = parse(with_base(c.extra));
        EXPECT_EQ(r.result, 0);
        EXPECT_EQ(download_options.xmodem_mode, c.mode)
            << c.extra[0] << " " << (c.extra.size() > 1 ? c.extra[1] : "");
    }
}

// A second parse in the same process does not start from a blank record. The first call here sets
// fields on both sides of the boundary and the second passes none of those options, so what
// remains shows which fields are reset. Moving a field across that boundary in the record changes
// whether it survives.
TEST_F(options_test, reparse_resets_only_the_first_sixteen_fields) {
    ASSERT_EQ(parse(with_base({"-r", "-v", "nyx5", "only", "-e", "chip", "-n", "nyx5", "-x", "8"})).result,
              0);
    ASSERT_EQ(parse({"-p", "COM1", "-f", "x", "-b", "1"}).result, 0);
    const download_options_t& o = download_options;
    EXPECT_EQ(o.reset_after, 0);
    EXPECT_EQ(o.verify_hash, 0);
    EXPECT_EQ(o.verify_only, 0);
    // Back to -1 and not 0, which would turn the second command line into a chip erase.
    EXPECT_EQ(o.erase_mode, -1);
    // Beyond the reset record: kept from the first parse.
    EXPECT_EQ(o.hash_with_offset, 1);
    EXPECT_EQ(o.nand_mode, 1);
    EXPECT_EQ(o.xmodem_mode, 8);
}

// Options take effect as they are read and are not rolled back. The second mask value lacks its
// 0x, which rejects the line silently, and this happens before the missing image is noticed, so no
// usage text appears.
TEST_F(options_test, rejected_command_line_keeps_what_was_set_before) {
    parse_outcome r = parse({"-p", "COM3", "-b", "57600", "-m", "0x10", "10"});
    EXPECT_EQ(r.result, -1);
    EXPECT_EQ(r.out, "");
    EXPECT_STREQ(download_options.port_name, "COM3");
    EXPECT_EQ(download_options.baud_rate, 57600);
}

// A wrong or missing prefix fails silently, and only a bad character after a correct "0x" prints a
// message. The prefix alone passes, and the number of digits is not limited: the long case has 22,
// far more than 32 bits hold.
TEST(check_hex_string, accepts_and_rejects) {
    struct {
        const char* text;
        int result;
        const char* printed;
    } cases[] = {
        {"0x", 0, ""},
        {"0x0123456789abcdefABCDEF", 0, ""},
        {"0X10", -1, ""},
        {"10", -1, ""},
        {"", -1, ""},
        {"0", -1, ""},
        {"0x1g", -1, "0x1g is not hex string\n\r"},
        {"0x 1", -1, "0x 1 is not hex string\n\r"},
    };
    for (const auto& c : cases) {
        // Captured anew for each case, so a message is matched to the text that caused it.
        testing::internal::CaptureStdout();
        EXPECT_EQ(check_hex_string(c.text), c.result) << c.text;
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.printed) << c.text;
    }
}

} // namespace
