// The POSIX interpreter of the packager's lines: what it accepts, and what it does in a folder.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <map>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/shell_executor.h"
#include "platform/shell_names.h"
#include "platform/shell_parser.h"
#include "process.h"

namespace {

// Flattens a parsed command into one line of text, so that the table below can compare a whole
// shell_command with a single string. The order is fixed: condition, kind, operands, sort, output
// file. The brackets round each value make an empty operand visible: the line prog "" x gives
// "run[prog] <> <x>".
std::string describe(const shell_command& c) {
    std::string d = c.conditional ? "if[" + c.condition_pattern + "] " : "";
    // A kind without a case here would add no text, so a new one needs its own before the table
    // can tell it from the others.
    switch (c.kind) {
    case shell_command_kind::nothing:
        d += "nothing";
        break;
    case shell_command_kind::del:
        d += "del";
        break;
    case shell_command_kind::copy:
        d += "copy";
        break;
    case shell_command_kind::xcopy:
        d += "xcopy";
        break;
    case shell_command_kind::program:
        d += "run[" + c.program + "]";
        break;
    }
    for (const auto& o : c.operands)
        d += " <" + o + ">";
    if (c.pipe_to_sort)
        d += " |sort";
    if (c.redirected)
        d += " >[" + c.output_file + "]";
    return d;
}

// Pins what is dropped and what is kept. Keywords count in either case, and /y does not become an
// operand. Quotes vanish even in the middle of a word, so in" "dir\a.bin is the one operand "in
// dir\a.bin", while backslashes stay as typed. Blanks and tabs separate words, but | and > need
// none around them. A comma or equals sign stays inside a program's argument, though the refusals
// below show that copy, del and if do not take them unquoted.
TEST(shell_parser, takes_the_lines_of_the_packager_apart) {
    struct {
        std::string line, parsed;
    } cases[] = {
        {"if exist application.ntz del application.ntz", "if[application.ntz] del <application.ntz>"},
        {"if exist *.json del *.json", "if[*.json] del <*.json>"},
        {"IF EXIST *.nb DEL *.nb", "if[*.nb] del <*.nb>"},
        {"xcopy /y misc\\sys_img .\\", "xcopy <misc\\sys_img> <.\\>"},
        {"XCOPY /Y misc\\video_img\\ .\\", "xcopy <misc\\video_img\\> <.\\>"},
        {"xcopy /y  .\\", "xcopy <.\\>"},
        {"xcopy /y /home/me/in1 .\\", "xcopy </home/me/in1> <.\\>"},
        {"xcopy /y \"C:\\my dir (a)\\\\\" .\\", "xcopy <C:\\my dir (a)\\\\> <.\\>"},
        {"copy image_tool\\flash_loader_nor.bin .\\", "copy <image_tool\\flash_loader_nor.bin> <.\\>"},
        {"copy misc\\video_img\\ .\\", "copy <misc\\video_img\\> <.\\>"},
        {"copy \"misc\\video_img\\a b,c.bin\" .\\", "copy <misc\\video_img\\a b,c.bin> <.\\>"},
        {"copy in\" \"dir\\a.bin .\\", "copy <in dir\\a.bin> <.\\>"},
        {"copy application.ntz application.ntz.axf", "copy <application.ntz> <application.ntz.axf>"},
        {"\"C:\\Program Files (x86)\\arm\\arm-none-eabi-nm.exe\" application.ntz | sort > "
         "application.ntz.nm.map",
         "run[C:\\Program Files (x86)\\arm\\arm-none-eabi-nm.exe] <application.ntz> |sort "
         ">[application.ntz.nm.map]"},
        {"\"arm-none-eabi-objdump.exe\" -d application.ntz > application.ntz.asm",
         "run[arm-none-eabi-objdump.exe] <-d> <application.ntz> >[application.ntz.asm]"},
        {".\\misc\\imgforge.win.exe combine a.json flash_ntz.bin PT_PT=partition.bin,CER_TBL=certable.bin",
         "run[.\\misc\\imgforge.win.exe] <combine> <a.json> <flash_ntz.bin> "
         "<PT_PT=partition.bin,CER_TBL=certable.bin>"},
        {".\\misc\\imgforge.win.exe convert  ISP_SENSOR_SETS isp_iq.bin",
         "run[.\\misc\\imgforge.win.exe] <convert> <ISP_SENSOR_SETS> <isp_iq.bin>"},
        {"prog a|SORT>out", "run[prog] <a> |sort >[out]"},
        {"prog \"\" x", "run[prog] <> <x>"},
        {"\tprog\ta\t", "run[prog] <a>"},
        {"", "nothing"},
        {"   ", "nothing"},
    };
    for (const auto& c : cases) {
        // A fresh command for each line, so that no operand or flag of the line before can reach
        // the comparison.
        shell_command command;
        // ASSERT ends the test at the first refused line, so describe never gets a command whose
        // parse failed. A wrong text only fails its own line, and the rest still run.
        ASSERT_TRUE(parse_shell_line(c.line, command)) << c.line;
        EXPECT_EQ(describe(command), c.parsed) << c.line;
    }
}

// A line outside the small grammar must be refused as a whole, never run in part. The groups are
// operators such as &, <, ^, brackets and >>, a second or unfinished pipe or redirection, wrong
// operand counts, incomplete or nested conditions, loose separators, % even inside quotes, an
// unclosed quote, line ends inside the line, and a pipe or redirection after copy or del.
TEST(shell_parser, refuses_everything_else) {
    const char* lines[] = {
        "del a & del b",
        "prog < in",
        "prog a ^& b",
        "(copy a b)",
        "prog a)",
        "prog >> out",
        "prog 2> err",
        "prog a 1>out",
        "prog | more",
        "prog | sort | sort",
        "prog > a > b",
        "prog >",
        "prog |",
        "| sort",
        "> out",
        "prog > \"\"",
        "copy a",
        "copy a b c",
        "del",
        "del a b",
        "xcopy a b",
        "xcopy /s a b",
        "xcopy /y",
        "xcopy /y a b c",
        "if exist a",
        "if exist",
        "if not exist a del a",
        "if exist a if exist b del b",
        "copy a,b c",
        "del a;b",
        "if exist a=b del x",
        "prog \"unclosed",
        "echo %PATH%",
        "prog \"%x%\"",
        "prog a\nprog b",
        "prog a\r",
        "copy a b | sort",
        "del a > x",
        "\"\" a",
        "a=b.exe x",
    };
    for (const char* line : lines) {
        shell_command command;
        EXPECT_FALSE(parse_shell_line(line, command)) << line;
    }
    shell_command command;
    // The length 8 is needed to get the zero byte into the string. Built from the literal alone it
    // would end at "prog a", which is a valid line.
    EXPECT_FALSE(parse_shell_line(std::string("prog a\0b", 8), command));
}

// A folder with the given files ("name/" makes a folder), the lines run in it, what it holds afterwards.
struct shell_case {
    std::string name;
    // Paths are relative to the folder and use forward slashes. Parents are made as needed, so
    // "d.json/f" also makes the folder d.json.
    std::map<std::string, std::string> before;
    // They run in order in the same folder, so a later line sees what the earlier ones left.
    std::vector<std::string> lines;
    // Has to name each folder too, even one that before only implied through a file. The tools
    // folder is left out, because the test adds it itself.
    std::map<std::string, std::string> after;
    std::string err; // standard error, exactly
};

// GoogleTest finds this through the type's namespace and prints the case name instead of the raw
// bytes of the object.
void PrintTo(const shell_case& c, std::ostream* os) {
    *os << c.name;
}

// Reads a folder tree back in the form that shell_case uses, so that the two maps can be compared
// directly: a folder becomes a key ending in "/" with no content, a file its relative path with
// its bytes.
std::map<std::string, std::string> contents(const std::string& folder) {
    std::map<std::string, std::string> files;
    for (const auto& e : std::filesystem::recursive_directory_iterator(folder)) {
        std::string rel = std::filesystem::relative(e.path(), folder).generic_string();
        // Files below tools/ are skipped but the folder itself is listed, so the copied program
        // never appears in a comparison.
        if (e.is_directory())
            files[rel + "/"] = "";
        else if (rel.rfind("tools/", 0) != 0)
            files[rel] = read_file(e.path().string());
    }
    return files;
}

// The current folder belongs to the whole process, and each case changes it. TearDown also runs
// after a failed ASSERT, so the next test starts from where this one did.
class shell_run : public ::testing::TestWithParam<shell_case> {
  protected:
    void SetUp() override { previous_ = std::filesystem::current_path(); }
    void TearDown() override { std::filesystem::current_path(previous_); }
    std::filesystem::path previous_;
};

// Builds the folder, runs the lines in it, then compares both standard error and the complete
// tree. A file that should have been left alone therefore counts as much as one that should have
// changed.
TEST_P(shell_run, does_what_the_windows_interpreter_does) {
    const shell_case& c = GetParam();
    std::string folder = make_temp_dir("imagebuild-shell");
    for (const auto& [name, bytes] : c.before) {
        std::filesystem::path p = folder + "/" + name;
        if (name.back() == '/') {
            std::filesystem::create_directories(p);
        } else {
            std::filesystem::create_directories(p.parent_path());
            write_file(p.string(), bytes);
        }
    }
    // copy_file does not create the folder it copies into, so this has to come first. The program
    // is stored in lower case and without .exe, which lets a case call it as
    // tools\ARM-NONE-EABI-NM.exe and test the lookup.
    std::filesystem::create_directories(folder + "/tools");
    std::filesystem::copy_file(native_bin("standins/arm-none-eabi-nm"), folder + "/tools/arm-none-eabi-nm");
    // The lines name their files relative to the current folder. If the change failed and the test
    // went on, the del patterns would run wherever the process happened to be.
    ASSERT_EQ(chdir(folder.c_str()), 0);
    testing::internal::CaptureStderr();
    // A failing line does not stop the loop: failed_copies_change_nothing has five failing lines
    // and expects five messages.
    for (const auto& line : c.lines)
        run_shell_line(line);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err);
    std::map<std::string, std::string> after = c.after;
    after["tools/"] = "";
    EXPECT_EQ(contents(folder), after);
}

const char* invalid_name = "The filename, directory name, or volume label syntax is incorrect.\n";

// Starts with the closing quote, because each case puts the opening quote and the name in front.
// The name appears as typed, including its own double quotes: '"C:\no such\nm.exe"'.
const char* not_recognized =
    "' is not recognized as an internal or external command,\noperable program or batch file.\n";

INSTANTIATE_TEST_SUITE_P(
    cases, shell_run,
    ::testing::Values(
        shell_case{"patterns_match_in_any_case_and_spare_folders",
                   {{"a.json", "1"}, {"B.JSON", "2"}, {"c.jsonx", "3"}, {"keep.txt", "4"}, {"d.json/f", "5"}},
                   {"if exist *.JSON del *.json"},
                   {{"c.jsonx", "3"}, {"keep.txt", "4"}, {"d.json/", ""}, {"d.json/f", "5"}},
                   ""},
        shell_case{"no_match_runs_no_command",
                   {{"keep.txt", "4"}},
                   {"if exist *.nb del *.nb", "if exist missing.ntz del missing.ntz", "del *.nb"},
                   {{"keep.txt", "4"}},
                   "Could Not Find *.nb\n"},
        shell_case{"a_folder_copies_its_files_not_its_folders",
                   {{"src/a.bin", "a"}, {"src/sub/b.bin", "b"}, {"out/", ""}},
                   {"copy src\\ out\\", "xcopy /y SRC out\\again\\"},
                   {{"src/", ""},
                    {"src/a.bin", "a"},
                    {"src/sub/", ""},
                    {"src/sub/b.bin", "b"},
                    {"out/", ""},
                    {"out/a.bin", "a"},
                    {"out/again/", ""},
                    {"out/again/a.bin", "a"}},
                   ""},
        shell_case{
            "names_come_from_the_disk_and_existing_targets_keep_theirs",
            {{"src/Mixed.Txt", "m"}, {"src/exist.txt", "new"}, {"out/EXIST.txt", "old"}},
            {"copy SRC\\MIXED.TXT out\\", "copy src\\EXIST.TXT Out", "copy src\\mixed.txt OUT\\Copy.TXT"},
            {{"src/", ""},
             {"src/Mixed.Txt", "m"},
             {"src/exist.txt", "new"},
             {"out/", ""},
             {"out/EXIST.txt", "new"},
             {"out/Mixed.Txt", "m"},
             {"out/Copy.TXT", "m"}},
            ""},
        shell_case{"failed_copies_change_nothing",
                   {{"a.txt", "a"}},
                   {"copy a.txt .\\", "copy A.TXT a.txt", "copy none.bin .\\", "xcopy /y none .\\",
                    "copy a.txt missing\\"},
                   {{"a.txt", "a"}},
                   "The file cannot be copied onto itself.\nThe file cannot be copied onto itself.\n"
                   "The system cannot find the file specified.\nFile not found - none\n"
                   "The system cannot find the path specified.\n"},
        shell_case{"output_file_is_made_even_without_the_program",
                   {{"out.TXT", "old listing"}},
                   {"nothing_here.exe x | sort > OUT.txt", "\"C:\\no such\\nm.exe\" x > second.txt"},
                   {{"out.TXT", ""}, {"second.txt", ""}},
                   std::string("'nothing_here.exe") + not_recognized + "'\"C:\\no such\\nm.exe\"" +
                       not_recognized},
        shell_case{"program_found_in_any_case_and_without_exe",
                   {{"app.ntz", "NTZ\nsymbol 2 T b\nsymbol 1 t Zed\nsymbol 1 T alpha\n"}},
                   {"\"tools\\ARM-NONE-EABI-NM.exe\" app.ntz | sort > map.txt",
                    "tools\\arm-none-eabi-nm app.ntz > raw.txt"},
                   {{"app.ntz", "NTZ\nsymbol 2 T b\nsymbol 1 t Zed\nsymbol 1 T alpha\n"},
                    {"map.txt", "1 T alpha\n1 t Zed\n2 T b\n"},
                    {"raw.txt", "2 T b\n1 t Zed\n1 T alpha\n"}},
                   ""},
        // Every trailing blank and dot goes from the last part, one dot from a part a separator follows.
        shell_case{
            "trailing_blanks_and_dots_leave_the_names",
            {{"src/a.bin", "a"}, {"out/", ""}},
            {"copy \"src\\a.bin . \" out\\", "copy src\\a.bin. \"out\\b.bin. .\"",
             "copy \"src.\\a.bin\" out.\\c.bin", "copy \"src .\\a.bin\" out\\", "copy src..\\a.bin out\\"},
            {{"src/", ""},
             {"src/a.bin", "a"},
             {"out/", ""},
             {"out/a.bin", "a"},
             {"out/b.bin", "a"},
             {"out/c.bin", "a"}},
            "The system cannot find the file specified.\nThe system cannot find the file specified.\n"},
        // Such names show in a listing and match a pattern, but Windows cannot open them; xcopy stops at
        // the first file it cannot copy, copy and del go on.
        shell_case{"a_name_windows_cannot_open_is_matched_and_fails",
                   {{"src/*.json", "s"}, {"src/a.json", "a"}, {"old/*x.txt", "o"}, {"old/b.txt", "b"}},
                   {"copy src\\*.json .\\", "xcopy /y src sub\\", "del old\\*.txt"},
                   {{"src/", ""},
                    {"src/*.json", "s"},
                    {"src/a.json", "a"},
                    {"a.json", "a"},
                    {"sub/", ""},
                    {"old/", ""},
                    {"old/*x.txt", "o"}},
                   std::string(invalid_name) + invalid_name + invalid_name},
        // Letters are compared as capitals, so aab.txt comes before a_b*.txt and Zed.txt after both.
        shell_case{"xcopy_goes_through_a_folder_in_the_order_windows_lists_it",
                   {{"src/Zed.txt", "z"}, {"src/a_b*.txt", "s"}, {"src/aab.txt", "a"}},
                   {"xcopy /y src .\\"},
                   {{"src/", ""},
                    {"src/Zed.txt", "z"},
                    {"src/a_b*.txt", "s"},
                    {"src/aab.txt", "a"},
                    {"aab.txt", "a"}},
                   invalid_name},
        shell_case{"a_line_it_cannot_parse_runs_nothing",
                   {{"a.bin", "a"}},
                   {"del a.bin & del b.bin", "if exist a.bin del a.bin > gone.txt"},
                   {{"a.bin", "a"}},
                   "The syntax of the command is incorrect.\nThe syntax of the command is incorrect.\n"}),
    [](const auto& info) { return info.param.name; });

} // namespace

namespace {

class in_a_fresh_folder : public ::testing::Test {
  protected:
    void SetUp() override {
        previous_ = std::filesystem::current_path();
        folder_ = make_temp_dir("imagebuild-shell");
        ASSERT_EQ(chdir(folder_.c_str()), 0);
    }
    void TearDown() override { std::filesystem::current_path(previous_); }
    std::filesystem::path previous_;
    std::string folder_;
};

// Names are read as Windows reads them: by the text first, then on the disk in any letter case.
TEST_F(in_a_fresh_folder, names_are_read_by_their_text_first_then_on_the_disk) {
    std::filesystem::create_directories("in1");
    write_file("in1/a.bin", "a");
    std::filesystem::create_directories("Tools");
    struct {
        std::string name, path;
    } cases[] = {
        {"in1.\\a.bin", "in1/a.bin"},
        {"IN1\\A.BIN. .", "in1/a.bin"},
        {"nowhere\\..\\in1\\a.bin", "in1/a.bin"},
        {"nothere\\..\\tools\\", "Tools/"},
        {".\\in1\\.\\a.bin", "in1/a.bin"},
        {"in1/a.bin/..", "in1"},
        {"in1\\..", "."},
        {".\\", "./"},
        {"in1..\\a.bin", "in1./a.bin"}, // one dot only from a part a separator follows
        {"in1 \\a.bin", "in1 /a.bin"},  // and no blank
        {"in1\\...\\", "in1/.../"},
        {"a\\..\\..\\x", "../x"},
        {"\\..\\usr\\", "/usr/"},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(posix_path(c.name), c.path) << c.name;
}

// Windows keeps a read-only file from del; the owner's write bit stands for the attribute, so the run is
// the same for root.
TEST_F(in_a_fresh_folder, del_leaves_a_read_only_file_and_says_so) {
    write_file("ro.bin", "ro");
    write_file("rw.bin", "rw");
    std::filesystem::permissions("ro.bin", std::filesystem::perms::owner_write,
                                 std::filesystem::perm_options::remove);
    testing::internal::CaptureStderr();
    run_shell_line("if exist *.bin del *.bin");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Access is denied.\n");
    EXPECT_TRUE(file_exists("ro.bin"));
    EXPECT_FALSE(file_exists("rw.bin"));
}

void give_nm(const std::string& folder) {
    std::filesystem::create_directories(folder + "/tools");
    std::filesystem::copy_file(native_bin("standins/arm-none-eabi-nm"), folder + "/tools/arm-none-eabi-nm");
}

mode_t mode_of(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? st.st_mode : 0;
}

// Windows keeps a read-only file from copy, xcopy and a redirect as it keeps it from del. Judged by the
// mode, so that root, whom the file system lets write it, gets the same.
TEST_F(in_a_fresh_folder, copy_xcopy_and_redirect_leave_a_read_only_file_and_say_so) {
    give_nm(folder_);
    write_file("app.ntz", "NTZ\nsymbol 1 T a\n");
    std::filesystem::create_directories("src");
    write_file("src/ro.bin", "new");
    for (const char* name : {"ro.bin", "ro.map"}) {
        write_file(name, "stale");
        ASSERT_EQ(chmod(name, 0444), 0);
    }
    testing::internal::CaptureStderr();
    run_shell_line("copy src\\ro.bin .\\");
    run_shell_line("xcopy /y src .\\");
    run_shell_line("tools\\arm-none-eabi-nm app.ntz | sort > ro.map");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Access is denied.\nAccess is denied.\nAccess is denied.\n");
    for (const char* name : {"ro.bin", "ro.map"}) {
        EXPECT_EQ(read_file(name), "stale") << name;
        EXPECT_EQ(mode_of(name) & 07777, 0444u) << name;
    }
}

// A named pipe where a copy or a redirect writes is no file Windows could write: it is refused at once,
// with a reader at its other end or without, and nothing goes into it.
TEST_F(in_a_fresh_folder, a_named_pipe_as_target_is_refused_without_waiting) {
    give_nm(folder_);
    write_file("app.ntz", "NTZ\nsymbol 1 T a\n");
    std::filesystem::create_directories("src");
    write_file("src/heard.bin", "into the pipe");
    write_file("alone.bin", "into the pipe");
    for (const char* name : {"heard.bin", "heard.map", "alone"})
        ASSERT_EQ(mkfifo(name, 0644), 0);
    int heard_bin = open("heard.bin", O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    int heard_map = open("heard.map", O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(heard_bin, 0);
    ASSERT_GE(heard_map, 0);
    testing::internal::CaptureStderr();
    run_shell_line("copy alone.bin alone");
    run_shell_line("xcopy /y src .\\");
    run_shell_line("tools\\arm-none-eabi-nm app.ntz | sort > heard.map");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Access is denied.\nAccess is denied.\nAccess is denied.\n");
    char byte;
    EXPECT_LE(read(heard_bin, &byte, 1), 0);
    EXPECT_LE(read(heard_map, &byte, 1), 0);
    close(heard_bin);
    close(heard_map);
    for (const char* name : {"heard.bin", "heard.map", "alone"})
        EXPECT_TRUE(S_ISFIFO(mode_of(name))) << name;
}

// A bare program name is found in the current folder before the search path is tried.
TEST_F(in_a_fresh_folder, a_bare_program_name_is_found_in_the_current_folder_first) {
    std::filesystem::copy_file(native_bin("standins/arm-none-eabi-nm"), "arm-none-eabi-nm");
    write_file("app.ntz", "NTZ\nsymbol 2 T b\nsymbol 1 T a\n");
    std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
    setenv("PATH", "/nonexistent", 1);
    testing::internal::CaptureStderr();
    run_shell_line("\"arm-none-eabi-nm.exe\" app.ntz | sort > map.txt");
    std::string err = testing::internal::GetCapturedStderr();
    setenv("PATH", path.c_str(), 1);
    EXPECT_EQ(err, "");
    EXPECT_EQ(read_file("map.txt"), "1 T a\n2 T b\n");
}

} // namespace
