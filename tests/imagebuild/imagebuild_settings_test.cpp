// The settings files, the flags and camera choice drawn from them, and the small text helpers.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <unistd.h>

#include "build_log.h"
#include "command_values.h"
#include "platform/platform.h"
#include "process.h"
#include "replace_all.h"
#include "settings.h"

namespace {

// Tests the settings, quoting, replacement and build log functions by calling them in the test
// process, without starting imagebuild. The settings functions hand their results on through
// global variables: load_settings_file fills the tables, and the two check functions turn the
// validation values into flags. This function therefore puts every one of those globals back
// before each settings test, and the fixture changes into a folder of its own because the files
// are opened by relative path. The build log tests share another global, the watch list, which
// their own fixture clears.
void reset_settings() {
    nn_models_dir.clear();
    camera_sensor.clear();
    sensor_set_json.clear();
    sensor_dir.clear();
    sensor_files = {};
    sensor_bin_lines = {};
    validation_values = {};
    validation_lines = {};
    video_enabled = 0;
    nn_enabled = 0;
}

// Runs the settings calls in a fresh output folder holding the given files (nullptr: no such file).
class in_output_folder : public ::testing::Test {
  protected:
    void SetUp() override {
        reset_settings();
        // Has to be saved before chdir below, as TearDown returns to it.
        previous_ = std::filesystem::current_path();
        folder_ = make_temp_dir("imagebuild-settings");
        std::filesystem::create_directories(folder_ + "/misc/video_img");
        // If this fails, the test body must not run, because its relative writes would land in the
        // folder the tests were started from.
        ASSERT_EQ(chdir(folder_.c_str()), 0);
    }
    void TearDown() override { std::filesystem::current_path(previous_); }
    std::filesystem::path previous_;
    std::string folder_;
};

// The end is added after the last line as well: {"a", "b"} with "\n" gives "a\nb\n".
std::string lines_of(const std::vector<std::string>& lines, const std::string& end) {
    std::string text;
    for (const auto& l : lines)
        text += l + end;
    return text;
}

// A validation file of n lines, all "NA" but the ones given.
std::string validation(int n, std::vector<std::pair<int, std::string>> values,
                       const std::string& end = "\n") {
    std::vector<std::string> lines(n, "NA");
    // The indexes count from 0 and must be below n, as the vector access does not check them.
    for (const auto& [i, v] : values)
        lines[i] = v;
    return lines_of(lines, end);
}

// One validation file and the two flags it must lead to. The text is held as a pointer so that
// nullptr can mean a missing file, which differs from an empty one.
struct flag_case {
    std::string name;
    const char* file; // nullptr: the file is missing
    int video, nn;
};

void PrintTo(const flag_case& c, std::ostream* os) {
    *os << c.name;
}

// WithParamInterface adds parameters to a fixture that is also usable without them; TestWithParam
// would bring a second testing::Test base.
class feature_flags : public in_output_folder, public ::testing::WithParamInterface<flag_case> {};

TEST_P(feature_flags, follow_the_validation_file) {
    const flag_case& c = GetParam();
    if (c.file)
        write_file("misc/ino_validation.txt", c.file);
    // 1 selects the validation file and 0 the sensor names. Loading must come first, because the
    // checks work on the values it leaves in validation_values.
    load_settings_file(1);
    check_video_setting(validation_values[10]);
    std::array<std::string, 10> nn;
    for (int i = 0; i < 10; ++i)
        nn[i] = validation_values[i];
    check_nn_settings(nn);
    EXPECT_EQ(video_enabled, c.video);
    EXPECT_EQ(nn_enabled, c.nn);
}

// These strings must live as long as the tests, since the cases below keep only pointers to their
// text.
const std::string all_na = validation(30, {});
const std::string first_group_only = validation(30, {{2, "yolo"}});
const std::string second_group_only = validation(30, {{16, "face"}});
const std::string last_of_each_group = validation(30, {{6, "yolo"}, {20, "face"}});
const std::string first_of_each_group = validation(30, {{2, "yolo"}, {16, "face"}});
const std::string camera_on_23 = validation(30, {{23, "JXF37"}});
const std::string empty_23 = validation(30, {{23, ""}});
// The last line has index 22, so entry 23 stays empty. Empty is not "NA", and video is switched
// on.
const std::string only_23_lines = validation(23, {});
const std::string lower_case_na = validation(30, {{23, "na"}});
const std::string na_and_blank = validation(30, {{23, "NA "}});
const std::string crlf_all_na = validation(30, {}, "\r\n");
// The lines just outside the groups 2 to 6 and 16 to 20, and on both sides of 23, are set. A range
// that is off by one would raise a flag.
const std::string neighbours_of_groups =
    validation(30, {{1, "x"}, {7, "x"}, {15, "x"}, {21, "x"}, {22, "x"}, {24, "x"}});
// If empty lines were skipped, every later line would move up by two: "yolo" to 4, still in its
// group, but "face" to 15, outside the second one, and nn would stay 0.
const std::string empty_lines_keep_their_index =
    validation(30, {{0, ""}, {1, ""}, {6, "yolo"}, {17, "face"}});

// A missing or empty file turns both features on, because all of its values are empty and thus
// differ from "NA".
INSTANTIATE_TEST_SUITE_P(
    cases, feature_flags,
    ::testing::Values(flag_case{"all_na", all_na.c_str(), 0, 0},
                      flag_case{"first_group_alone", first_group_only.c_str(), 0, 0},
                      flag_case{"second_group_alone", second_group_only.c_str(), 0, 0},
                      flag_case{"last_line_of_each_group", last_of_each_group.c_str(), 0, 1},
                      flag_case{"first_line_of_each_group", first_of_each_group.c_str(), 0, 1},
                      flag_case{"camera_on_line_23", camera_on_23.c_str(), 1, 0},
                      flag_case{"empty_line_23", empty_23.c_str(), 1, 0},
                      flag_case{"file_of_23_lines", only_23_lines.c_str(), 1, 0},
                      flag_case{"na_in_lower_case", lower_case_na.c_str(), 1, 0},
                      flag_case{"na_followed_by_a_blank", na_and_blank.c_str(), 1, 0},
                      flag_case{"crlf_line_ends", crlf_all_na.c_str(), 0, 0},
                      flag_case{"lines_beside_the_groups_do_not_count", neighbours_of_groups.c_str(), 0, 0},
                      flag_case{"empty_lines_keep_their_index", empty_lines_keep_their_index.c_str(), 0, 1},
                      flag_case{"empty_file", "", 1, 1}, flag_case{"missing_file", nullptr, 1, 1}),
    [](const auto& info) { return info.param.name; });

struct camera_case {
    std::string name;
    std::string camera;
    const char* file; // nullptr: the file is missing
    // In the order of the lines in the file; an entry for which the file has no line is expected
    // to be empty.
    std::array<std::string, 5> files;
    std::string json, dir;
    bool message;
};

void PrintTo(const camera_case& c, std::ostream* os) {
    *os << c.name;
}

class camera_choice : public in_output_folder, public ::testing::WithParamInterface<camera_case> {};

TEST_P(camera_choice, picks_the_camera_lines) {
    const camera_case& c = GetParam();
    if (c.file)
        write_file("misc/video_img/sensor_bin_name.txt", c.file);
    // Must be set before loading, since load_settings_file(0) makes the camera choice in the same
    // call.
    camera_sensor = c.camera;
    // The message goes to standard output, so the capture has to surround the load and end before
    // the results are compared.
    testing::internal::CaptureStdout();
    load_settings_file(0);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(sensor_files, c.files);
    EXPECT_EQ(sensor_set_json, c.json);
    EXPECT_EQ(sensor_dir, c.dir);
    EXPECT_EQ(out, c.message ? "Unable to find correct camera option!\n" : "");
}

const char* eleven = "f0\nf1\nf2\nf3\nf4\nline5\ng6\ng7\ng8\ng9\ng10\n";
// Ends at index 7 without a line end, so GC5035 finds two of its five names and the other three
// stay empty. The carriage returns must not end up in the names.
const char* eight_crlf = "f0\r\nf1\r\nf2\r\nf3\r\nf4\r\nline5\r\ng6\r\ng7";

// The json and the folder depend on the camera alone, so they are set even when the name file is
// missing. The camera must match exactly: lower case or a trailing blank gives the message and
// leaves everything empty.
INSTANTIATE_TEST_SUITE_P(
    cases, camera_choice,
    ::testing::Values(
        camera_case{"jxf37",
                    "JXF37",
                    eleven,
                    {"f0", "f1", "f2", "f3", "f4"},
                    "lumexnyx5_sensor_set0.json",
                    "SENSOR_F37",
                    false},
        camera_case{"gc5035_skips_line_5",
                    "GC5035",
                    eleven,
                    {"g6", "g7", "g8", "g9", "g10"},
                    "lumexnyx5_sensor_set1.json",
                    "SENSOR_GC5035",
                    false},
        camera_case{"gc5035_short_file_crlf",
                    "GC5035",
                    eight_crlf,
                    {"g6", "g7", "", "", ""},
                    "lumexnyx5_sensor_set1.json",
                    "SENSOR_GC5035",
                    false},
        camera_case{"missing_file", "JXF37", nullptr, {}, "lumexnyx5_sensor_set0.json", "SENSOR_F37", false},
        camera_case{"lower_case", "jxf37", eleven, {}, "", "", true},
        camera_case{"trailing_blank", "GC5035 ", eleven, {}, "", "", true},
        camera_case{"empty", "", eleven, {}, "", "", true}),
    [](const auto& info) { return info.param.name; });

TEST(settings_lines, every_line_takes_an_entry_up_to_the_hundredth) {
    struct {
        std::string text;
        int count;
        std::vector<std::string> first; // the first entries
    } cases[] = {
        {"", 0, {}},
        {"a\n\nb", 3, {"a", "", "b"}},         // empty line kept, last line without a line feed counts
        {"a\r\n\r\nb\r\n", 3, {"a", "", "b"}}, // one carriage return before the line feed goes
        {"a\r\r\nb \n", 2, {"a\r", "b "}},     // only one, and blanks stay
        {"\n", 1, {""}},
    };
    for (const auto& c : cases) {
        settings_table table;
        std::istringstream in(c.text);
        EXPECT_EQ(read_settings_lines(in, table), c.count) << c.text;
        for (size_t i = 0; i < c.first.size(); ++i)
            EXPECT_EQ(table[i], c.first[i]) << c.text;
        // The entries past the count must stay empty, because the feature checks read fixed
        // indexes whatever the length of the file.
        for (size_t i = c.first.size(); i < table.size(); ++i)
            EXPECT_EQ(table[i], "") << c.text;
    }
    // More lines than the table holds: reading must stop at 100 entries, with the hundredth line,
    // "line99", in the last one.
    std::string many;
    for (int i = 0; i < 150; ++i)
        many += "line" + std::to_string(i) + "\n";
    settings_table table;
    std::istringstream in(many);
    EXPECT_EQ(read_settings_lines(in, table), 100);
    EXPECT_EQ(table[99], "line99");
}

// A settings file read as the Windows runtime reads text, on every system: CR LF becomes LF, a carriage
// return on its own stays, and the first Ctrl-Z ends the file.
TEST(settings_lines, a_file_is_read_as_windows_reads_text) {
    struct {
        std::string bytes;
        std::vector<std::string> lines;
    } cases[] = {
        {"a\r\nb\r\n", {"a", "b"}},
        {"name\r\r\nnext\r\r\n", {"name", "next"}}, // CR LF to LF, then the one CR left at the end goes
        {"jxf37_iq.bin\x1a"
         "after\r\nnext\r\n",
         {"jxf37_iq.bin"}},
        {"a\r\nb\r\x1a\nc\n", {"a", "b"}},
        {"\x1a"
         "a\n",
         {}},
        {"a\rb\r\n\r\n", {"a\rb", ""}},
        // The second carriage return ends the first 64 KiB read, its line feed starts the next.
        {std::string(65534, 'x') + "\r\r\nb", {std::string(65534, 'x'), "b"}},
    };
    std::string folder = make_temp_dir("imagebuild-text");
    for (const auto& c : cases) {
        write_file(folder + "/settings.txt", c.bytes);
        settings_table table;
        EXPECT_EQ(read_settings_lines(*platform_open_text(folder + "/settings.txt"), table),
                  static_cast<int>(c.lines.size()))
            << c.bytes.substr(0, 40);
        for (size_t i = 0; i < c.lines.size(); ++i)
            EXPECT_EQ(table[i], c.lines[i]) << c.bytes.substr(0, 40);
    }
}

// In "aaa" the first "aa" becomes "b" and the remaining "a" has no partner, which gives "ba".
// Replacing "/" with "//" would not come to an end if the search went over the inserted text
// again.
TEST(replace_all, replaces_left_to_right_without_searching_the_replacement) {
    struct {
        std::string text, pattern, replacement, expected;
    } cases[] = {
        {"C:/tools/bin/", "/", "\\", "C:\\tools\\bin\\"},
        {"//", "/", "\\", "\\\\"},
        {"no slashes", "/", "\\", "no slashes"},
        {"", "/", "\\", ""},
        {"aaa", "aa", "b", "ba"},
        {"a/b", "/", "//", "a//b"},
        {"mixed\\and/", "/", "\\", "mixed\\and\\"},
    };
    for (const auto& c : cases) {
        // A copy, because replace_all changes its argument in place and the original is still
        // needed for the failure message.
        std::string text = c.text;
        replace_all(text, c.pattern, c.replacement);
        EXPECT_EQ(text, c.expected) << c.text;
    }
}

TEST(command_values, quotes_what_would_split_and_refuses_what_quotes_cannot_hold) {
    struct {
        std::string value, argument;
    } arguments[] = {
        {"C:\\in", "C:\\in"},
        {"/home/me/in/", "/home/me/in/"},
        {"", ""},
        {"C:\\my dir", "\"C:\\my dir\""},
        {"C:\\my dir\\", "\"C:\\my dir\\\\\""},
        {"C:\\Program Files (x86)", "\"C:\\Program Files (x86)\""},
        {"a&b", "\"a&b\""},
        {"a|b", "\"a|b\""},
        {"a>b", "\"a>b\""},
        {"a^b", "\"a^b\""},
        {"a,b", "\"a,b\""},
        {"a;b=c", "\"a;b=c\""},
        {"tab\there", "\"tab\there\""},
        {"jx+iq.bin", "\"jx+iq.bin\""},
    };
    for (const auto& c : arguments)
        EXPECT_EQ(command_argument(c.value), c.argument) << c.value;
    for (std::string bad :
         {"a\"b", "a\rb", "a\nb", "%PATH%", "100%", "tab\there", "\x01", "a\x1f", "del\x7f"})
        EXPECT_FALSE(command_value_allowed(bad)) << bad;
    EXPECT_FALSE(command_value_allowed(std::string("a & b\0c", 7)));
    for (const char* good : {"", "C:\\in", "a b & c", "(x86)", "caret^", "jx+iq.bin", "\x80\xff"})
        EXPECT_TRUE(command_value_allowed(good)) << good;
}

class build_log_pass : public ::testing::Test {
  protected:
    // The watch list is global, and an entry left in it could end the pass of a later test early.
    void TearDown() override { log_watch_list.clear(); }
};

// With an empty watch list no word can match, so the pass reads the whole log, returns 0 and
// prints the path with backslashes.
TEST_F(build_log_pass, reads_to_the_end_and_prints_only_the_path) {
    std::string folder = make_temp_dir("imagebuild-log");
    write_file(folder + "/build.log", "\n\nCompiling   main.c   now\n \t \n\nLinking x\n\n   ");
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_EQ(run_build_log_pass(folder + "/build.log"), 0);
    std::string printed = folder + "/build.log";
    replace_all(printed, "/", "\\");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), printed + "\n");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// The word is searched for inside the entry, not the other way round: "warn" is found in
// "warning:", while none of the words in the first line occurs in either entry. The report is
// "ERROR: " followed by the rest of that line with its two blanks, and the second hit is not
// reported because the pass has ended.
TEST_F(build_log_pass, first_word_found_in_a_watch_entry_ends_the_pass) {
    std::string folder = make_temp_dir("imagebuild-log");
    write_file(folder + "/build.log", "  note all fine\nwarn  first hit\nwarn second hit\n");
    log_watch_list = {"nothing", "warning:"};
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_EQ(run_build_log_pass(folder + "/build.log"), -1);
    // The text is not needed, but the capture has to be ended, since GoogleTest allows just one
    // capture of standard output at a time.
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "ERROR:   first hit\n");
}

// An empty string is found in every entry, so taking the blank tail for an empty word would match
// "any entry" and end the pass with an error.
TEST_F(build_log_pass, blanks_at_the_end_are_no_word) {
    std::string folder = make_temp_dir("imagebuild-log");
    write_file(folder + "/build.log", "fine\n   \t\n  ");
    log_watch_list = {"any entry"};
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_EQ(run_build_log_pass(folder + "/build.log"), 0);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

} // namespace
