// imagebuild on the fixture with the POSIX interpreter: the lines it echoes, the folder it leaves.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <set>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include "imagebuild_fixture.h"
#include "output_streams.h"

namespace {

// Runs the native imagebuild program on freshly made fixtures and checks its echoed lines, its
// messages, its exit status and the folder it leaves. A test makes a fixture in a temporary folder
// of its own, builds the argument list, changes something where the case asks for it, runs the
// program and compares. Three parameterised groups cover features and cameras, refused values and
// toolchain folders. The later tests put a missing log, named pipes, a read-only image, closed
// streams and a full disk in its way; several of them compare the folders of two runs instead of
// listing files.
std::string backslashes(std::string s) {
    std::replace(s.begin(), s.end(), '/', '\\');
    return s;
}

std::string in_quotes(const std::string& s) {
    return "\"" + s + "\"";
}

std::string joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const auto& l : lines)
        text += l + "\n";
    return text;
}

// The places matter, because tests change values by index: 1 is the output folder, 2 the first
// input folder, 3 the toolchain folder, 4 the log, 5 the second input folder, 6 the package root
// and 7 the camera.
std::vector<std::string> arguments(const fixture& f, const std::string& camera) {
    return {native_bin("imagebuild"), f.work_dir, f.input_dir_1, f.tools_dir, f.build_log, f.input_dir_2,
            f.variants_root,          camera};
}

// The tests pass a current folder other than the output folder, so a run succeeds only if the
// program changes into the output folder itself. Tests that need another environment, user or time
// limit call run_process directly.
process_result run_imagebuild(const std::vector<std::string>& argv, const std::string& cwd) {
    process_options o = timeout_after(60000);
    o.cwd = cwd;
    return run_process(argv, o);
}

std::set<std::string> top_level_files(const std::string& folder) {
    std::set<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(folder))
        if (e.is_regular_file())
            names.insert(e.path().filename().string());
    return names;
}

// line_count is written by hand, so a slip in expected_lines shows up as a wrong count instead of
// agreeing with itself.
struct run_case {
    std::string name;
    bool video, nn;
    std::string camera;
    bool blanks;
    size_t line_count; // command lines echoed
};

// googletest finds this by argument type and prints the case by its name; otherwise it would dump
// the struct's bytes.
void PrintTo(const run_case& c, std::ostream* os) {
    *os << c.name;
}

class imagebuild_run : public ::testing::TestWithParam<run_case> {};

// Checks one case on three levels: the whole standard output, the exact set of files at the top of
// the output folder, and the bytes of the files that show where they came from.
TEST_P(imagebuild_run, echoes_the_lines_in_order_and_leaves_the_flash_image) {
    const run_case& c = GetParam();
    fixture_options o;
    o.video = c.video;
    o.nn = c.nn;
    o.camera = c.camera;
    o.blanks = c.blanks;
    fixture f = make_fixture(make_temp_dir("imagebuild-run"), o);

    process_result r = run_imagebuild(arguments(f, c.camera), f.root);
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 0);

    expected_values v;
    // The echo keeps the slashes of the input folders as given but turns those of the toolchain
    // folder and the log round. The package root keeps its own slashes and gets a tail with
    // backslashes, so that line mixes both.
    v.input_dir_1 = c.blanks ? in_quotes(f.input_dir_1) : f.input_dir_1;
    v.input_dir_2 = f.input_dir_2;
    v.nn_models_dir = f.variants_root + "\\variants\\common_nn_models";
    v.toolchain = backslashes(f.tools_dir);
    v.camera = c.camera;
    std::vector<std::string> lines = expected_lines(c.video, c.nn, v);
    // The {LOG} mark is in the list but is no command line.
    EXPECT_EQ(lines.size() - 1, c.line_count);
    *std::find(lines.begin(), lines.end(), "{LOG}") = backslashes(f.build_log);
    bool known = c.camera == "JXF37" || c.camera == "GC5035";
    // Index 8 puts the message behind the seven deletions and the copy of misc\sys_img, ahead of
    // the loader copy. It goes in after the count was checked, so line_count leaves it out.
    if (!known)
        lines.insert(lines.begin() + 8, "Unable to find correct camera option!");
    EXPECT_EQ(r.out, joined(lines));
    if (known) {
        EXPECT_EQ(r.err, "");
    }

    // What the run must leave in the output folder, no more and no less.
    std::set<std::string> expected = {"keep.txt",
                                      "partition.bin",
                                      "certable.bin",
                                      "certificate.bin",
                                      "boot.bin",
                                      "boot_fcs.bin",
                                      "lumexnyx5_partitiontable.json",
                                      "flash_loader_nor.bin",
                                      "application.ntz",
                                      "lumexnyx5_firmware.json",
                                      "lumexnyx5_firmware_NA_cam.json",
                                      "firmware_isp_iq.bin",
                                      "extra.dat",
                                      "application.ntz.nm.map",
                                      "application.ntz.asm",
                                      "application.ntz.axf",
                                      "firmware.bin",
                                      "system_files.bin",
                                      "flash_ntz.bin"};
    // Copies carry the names found on disk, in lower case, even where the sensor file says
    // JXF37_IQ.bin.
    const std::string prefix = c.camera == "GC5035" ? "gc5035_" : "jxf37_";
    if (c.camera == "JXF37")
        expected.insert("f37_regs.bin");
    if (c.camera == "GC5035")
        expected.insert("gc5035_regs.bin");
    // isp_iq.bin is not expected here although the listed case has video on: its convert line has
    // an empty JSON name.
    if (!known) {
        // Empty camera values make lines 10, 11 and 13 name the whole folder.
        for (const auto& n : top_level_files(f.work_dir + "/misc/video_img"))
            expected.insert(n);
    } else if (c.video) {
        for (const char* s : {"iq", "init", "fcs", "mode"})
            expected.insert(prefix + s + ".bin");
        expected.insert("lumexnyx5_isp_iq.json");
        expected.insert(c.camera == "JXF37" ? "lumexnyx5_sensor_set0.json" : "lumexnyx5_sensor_set1.json");
        expected.insert("isp_iq.bin");
    } else {
        expected.insert(prefix + "na.bin");
    }
    if (c.nn)
        for (const char* n : {"lumexnyx5_nn_model.json", "lumexnyx5_fwfs_nn_models.json", "face_detect.nb",
                              "fwfs_nn_model.bin", "nn_model.bin"})
            expected.insert(n);
    EXPECT_EQ(top_level_files(f.work_dir), expected);

    std::string w = f.work_dir + "/";
    EXPECT_EQ(read_file(w + "application.ntz"), application_listing());
    EXPECT_EQ(read_file(w + "application.ntz.axf"), application_listing());
    // Sorted without regard to case: "t reset_handler" before "T Vector_table".
    EXPECT_EQ(read_file(w + "application.ntz.nm.map"),
              "00001000 t reset_handler\n00001000 T Vector_table\n00001200 T main\n20000000 B stack_top\n");
    EXPECT_NE(read_file(w + "application.ntz.asm").find("00001200:\t4770\tbx lr\n"), std::string::npos);
    std::string firmware = read_file(w + "firmware.bin");
    EXPECT_EQ(firmware.substr(0, firmware.find('\n')),
              c.video ? "imgforge FIRMWARE lumexnyx5_firmware.json"
                      : "imgforge FIRMWARE lumexnyx5_firmware_NA_cam.json");
    std::string isp = read_file(w + "firmware_isp_iq.bin");
    EXPECT_EQ(isp.substr(0, isp.find('\n')),
              c.video ? "imgforge FIRMWARE lumexnyx5_isp_iq.json" : "prebuilt isp image");
    // A combined image is its parts end to end in the order of the combine line, with nn_model.bin
    // counting as nothing when the models are off.
    EXPECT_EQ(read_file(w + "flash_ntz.bin"),
              read_file(w + "partition.bin") + read_file(w + "certable.bin") +
                  read_file(w + "certificate.bin") + read_file(w + "boot.bin") + firmware +
                  (c.nn ? read_file(w + "nn_model.bin") : "") + isp + read_file(w + "boot_fcs.bin"));

    process_result size = run_process({native_bin("imagesize"), f.work_dir}, timeout_after(20000));
    EXPECT_EQ(size.out,
              "flash_ntz " + std::to_string(std::filesystem::file_size(w + "flash_ntz.bin")) + "\n");
}

// The counts follow from the branches of expected_lines. Both features give 30. Without video six
// copies become one and three conversions become one, which takes away 7 and leaves 23. Without
// models two copies and two conversions go, which leaves 26. Without both, 30 - 7 - 4 = 19.
INSTANTIATE_TEST_SUITE_P(cases, imagebuild_run,
                         ::testing::Values(run_case{"both_features", true, true, "JXF37", false, 30},
                                           run_case{"no_feature", false, false, "JXF37", false, 19},
                                           run_case{"video_only_gc5035", true, false, "GC5035", false, 26},
                                           run_case{"models_only_gc5035", false, true, "GC5035", false, 23},
                                           run_case{"camera_in_lower_case", true, true, "jxf37", false, 30},
                                           run_case{"folders_with_blanks_and_brackets", true, true, "JXF37",
                                                    true, 30}),
                         [](const auto& info) { return info.param.name; });

// Runs that must not reach the lines that would use a bad value, or must not start at all.
struct refusal_case {
    std::string name;
    // A plain function pointer, so the lambdas given for it cannot capture; they get the argument
    // list to change and the fixture whose files they may replace.
    void (*spoil)(std::vector<std::string>& argv, const fixture& f);
    std::string output; // the whole standard output; {W} stands for the output folder
    int status;
    // 0 where an argument is refused before the first line, 8 where a name from the sensor file is
    // refused after the cleaning and the copy of the system images.
    size_t lines_run; // echoed command lines before the refusal
};

void PrintTo(const refusal_case& c, std::ostream* os) {
    *os << c.name;
}

class imagebuild_refusal : public ::testing::TestWithParam<refusal_case> {};

TEST_P(imagebuild_refusal, runs_no_line_that_would_go_wrong) {
    const refusal_case& c = GetParam();
    fixture f = make_fixture(make_temp_dir("imagebuild-refuse"), {});
    std::vector<std::string> argv = arguments(f, "JXF37");
    c.spoil(argv, f);
    // The current folder holds files the cleaning lines would delete, were they run here.
    put_file(f.root + "/current/old.json", "must stay\n");
    process_result r = run_imagebuild(argv, f.root + "/current");
    EXPECT_EQ(r.status, c.status);
    std::string expected = c.output;
    size_t at = expected.find("{W}");
    if (at != std::string::npos)
        expected.replace(at, 3, argv[1]);
    std::string echoed;
    // The first eight lines hold no value of the run, which is why an empty expected_values will
    // do here.
    std::vector<std::string> lines = expected_lines(true, true, {});
    for (size_t i = 0; i < c.lines_run; ++i)
        echoed += lines[i] + "\n";
    EXPECT_EQ(r.out, echoed + expected);
    EXPECT_TRUE(file_exists(f.root + "/current/old.json"));
    // The second line deletes *.json, so old.JSON is still there exactly when no line ran. The
    // loader checked below is copied by the ninth line, one past the furthest refusal.
    EXPECT_EQ(file_exists(f.work_dir + "/old.JSON"), c.lines_run == 0);
    EXPECT_FALSE(file_exists(f.work_dir + "/flash_loader_nor.bin"));
}

const char* refused_tail = " holds a double quote, a percent sign or a control character, which the command "
                           "interpreter would change or cut; no further command line runs\n";

// Each kind of character in the message is tried: percent, quote, and as control characters tab,
// line feed, carriage return, NUL and delete. They come in through four of the arguments and
// through the sensor file.
INSTANTIATE_TEST_SUITE_P(
    cases, imagebuild_refusal,
    ::testing::Values(refusal_case{"six_arguments",
                                   [](std::vector<std::string>& a, const fixture&) { a.pop_back(); },
                                   "usage: imagebuild OUTPUT_FOLDER INPUT_FOLDER_1 TOOLCHAIN_FOLDER "
                                   "BUILD_LOG INPUT_FOLDER_2 "
                                   "PACKAGE_ROOT CAMERA_SENSOR\n",
                                   1, 0},
                      refusal_case{
                          "missing_output_folder",
                          [](std::vector<std::string>& a, const fixture& f) {
                              a[1] = f.root + "/no_such_folder";
                          },
                          "imagebuild: cannot change into the output folder {W}; no command line runs\n", 1,
                          0},
                      refusal_case{"percent_in_input_folder",
                                   [](std::vector<std::string>& a, const fixture&) { a[2] += "%PATH%"; },
                                   std::string("imagebuild: the first input folder") + refused_tail, 1, 0},
                      refusal_case{"quote_in_toolchain_folder",
                                   [](std::vector<std::string>& a, const fixture&) {
                                       // Put between the quotes of the tool's line, this would
                                       // read "x" & del *.bin & and so on: the quote closes early
                                       // and the deletion becomes a command of its own.
                                       a[3] = "x\" & del *.bin & \"" + a[3];
                                   },
                                   std::string("imagebuild: the toolchain folder") + refused_tail, 1, 0},
                      refusal_case{"line_feed_in_second_input_folder",
                                   [](std::vector<std::string>& a, const fixture&) { a[5] += "\ndel *.bin"; },
                                   std::string("imagebuild: the second input folder") + refused_tail, 1, 0},
                      refusal_case{"carriage_return_in_package_root",
                                   [](std::vector<std::string>& a, const fixture&) { a[6] += "\r"; },
                                   std::string("imagebuild: the package root") + refused_tail, 1, 0},
                      refusal_case{"percent_in_sensor_file_name",
                                   [](std::vector<std::string>&, const fixture& f) {
                                       put_file(f.work_dir + "/misc/video_img/sensor_bin_name.txt",
                                                "a.bin\nb.bin\nc.bin\n%COMSPEC%.bin\ne.bin\n");
                                   },
                                   std::string("imagebuild: sensor file 3") + refused_tail, 1, 8},
                      refusal_case{"tab_in_toolchain_folder",
                                   [](std::vector<std::string>& a, const fixture&) { a[3] += "\t"; },
                                   std::string("imagebuild: the toolchain folder") + refused_tail, 1, 0},
                      refusal_case{"delete_character_in_package_root",
                                   [](std::vector<std::string>& a, const fixture&) { a[6] += "\x7f"; },
                                   std::string("imagebuild: the package root") + refused_tail, 1, 0},
                      // The Windows runtime hands the line on as a C string: a NUL byte would end it before
                      // the closing quote, and what follows & would run as a command of its own.
                      refusal_case{"nul_byte_in_sensor_file_name",
                                   [](std::vector<std::string>&, const fixture& f) {
                                       // The NUL is added as a character, because a string literal
                                       // would end at it when made into a std::string.
                                       put_file(f.work_dir + "/misc/video_img/sensor_bin_name.txt",
                                                std::string("a & del *.bin") + '\0' +
                                                    ".bin\nb.bin\nc.bin\nd.bin\ne.bin\n");
                                   },
                                   std::string("imagebuild: sensor file 0") + refused_tail, 1, 8}),
    [](const auto& info) { return info.param.name; });

// The toolchain folder goes into lines 22 and 23 as it is given, with forward slashes turned round.
struct toolchain_case {
    std::string name;
    // A function and not a string, because the folder hangs below a root that is known only once
    // the fixture is made.
    std::string (*tools_dir)(const fixture& f);
    bool on_path; // the tools' folder is on PATH
    bool listing_made;
};

void PrintTo(const toolchain_case& c, std::ostream* os) {
    *os << c.name;
}

class imagebuild_toolchain : public ::testing::TestWithParam<toolchain_case> {};

// A toolchain that cannot be found must not stop the run: the status stays 0 and the flash image
// is made, with two empty listings and a message.
TEST_P(imagebuild_toolchain, names_the_tools_as_given_and_goes_on) {
    const toolchain_case& c = GetParam();
    fixture f = make_fixture(make_temp_dir("imagebuild-tools"), {});
    std::vector<std::string> argv = arguments(f, "JXF37");
    argv[3] = c.tools_dir(f);
    process_options o = timeout_after(60000);
    if (c.on_path)
        o.env_set.push_back({"PATH", f.root + "/tools:/usr/bin:/bin"});
    process_result r = run_process(argv, o);
    EXPECT_EQ(r.status, 0);
    // The folder stands right before the tool name with no separator put in, so a value ending in
    // /tools gives \toolsarm-none-eabi-nm.exe, which names no file.
    std::string nm_line = "\"" + backslashes(argv[3]) +
                          "arm-none-eabi-nm.exe\" application.ntz | sort > application.ntz.nm.map\n";
    EXPECT_NE(r.out.find(nm_line), std::string::npos) << r.out;
    // file_size throws when there is no file, so this also demands that the redirection created
    // the listing even for a tool that did not run.
    EXPECT_EQ(std::filesystem::file_size(f.work_dir + "/application.ntz.nm.map") > 0, c.listing_made);
    EXPECT_EQ(std::filesystem::file_size(f.work_dir + "/application.ntz.asm") > 0, c.listing_made);
    if (!c.listing_made) {
        EXPECT_NE(
            r.err.find(
                "' is not recognized as an internal or external command,\noperable program or batch file.\n"),
            std::string::npos);
    }
    EXPECT_TRUE(file_exists(f.work_dir + "/flash_ntz.bin"));
}

// The folder in other letters counts as found, as it would on Windows, though the native file
// system may tell the two names apart. The empty value leaves the bare tool names, which are then
// looked up on PATH.
INSTANTIATE_TEST_SUITE_P(
    cases, imagebuild_toolchain,
    ::testing::Values(
        toolchain_case{"without_trailing_separator", [](const fixture& f) { return f.root + "/tools"; },
                       false, false},
        toolchain_case{"empty_found_on_path", [](const fixture&) { return std::string(); }, true, true},
        toolchain_case{"empty_not_on_path", [](const fixture&) { return std::string(); }, false, false},
        toolchain_case{"in_other_letter_case", [](const fixture& f) { return f.root + "/TOOLS/"; }, false,
                       true}),
    [](const auto& info) { return info.param.name; });

TEST(imagebuild_build_log, missing_log_is_printed_and_the_run_goes_on) {
    fixture f = make_fixture(make_temp_dir("imagebuild-log"), {});
    std::vector<std::string> argv = arguments(f, "JXF37");
    argv[4] = f.root + "/logs/none.log";
    process_result r = run_imagebuild(argv, f.root);
    EXPECT_EQ(r.status, 0);
    // The line feeds and the copy line around the path pin it down as a whole line in its usual
    // place.
    EXPECT_NE(r.out.find("\n" + backslashes(argv[4]) + "\ncopy application.ntz application.ntz.axf\n"),
              std::string::npos);
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(file_exists(f.work_dir + "/flash_ntz.bin"));
}

// A settings file or a log that is a named pipe must not hold the run: it counts as missing.
TEST(imagebuild_special_files, named_pipes_count_as_missing_files) {
    fixture piped = make_fixture(make_temp_dir("imagebuild-fifo"), {});
    fixture missing = make_fixture(make_temp_dir("imagebuild-fifo"), {});
    for (const char* settings : {"/misc/video_img/sensor_bin_name.txt", "/misc/ino_validation.txt"}) {
        std::filesystem::remove(piped.work_dir + settings);
        ASSERT_EQ(mkfifo((piped.work_dir + settings).c_str(), 0644), 0);
        std::filesystem::remove(missing.work_dir + settings);
    }
    std::filesystem::remove(piped.build_log);
    ASSERT_EQ(mkfifo(piped.build_log.c_str(), 0644), 0);
    std::filesystem::remove(missing.build_log);

    process_result p = run_imagebuild(arguments(piped, "JXF37"), piped.root);
    process_result m = run_imagebuild(arguments(missing, "JXF37"), missing.root);
    // Opening a pipe for reading waits until somebody opens it for writing, so a program that did
    // so would show up here as timed out.
    ASSERT_FALSE(p.timed_out);
    EXPECT_EQ(p.status, 0);
    std::string expected = m.out;
    // The two roots differ, and the echo holds them with both kinds of slash, so both spellings
    // are replaced. The search resumes behind the inserted root and so cannot find a match inside
    // it.
    for (const auto& [from, to] :
         {std::pair{missing.root, piped.root}, std::pair{backslashes(missing.root), backslashes(piped.root)}})
        for (size_t at = expected.find(from); at != std::string::npos;
             at = expected.find(from, at + to.size()))
            expected.replace(at, from.size(), to);
    EXPECT_EQ(p.out, expected);
    EXPECT_EQ(folder_difference(folder_contents(piped.work_dir), folder_contents(missing.work_dir)), "");
}

// lstat looks at the entry itself, so a link that points to a pipe does not count.
bool is_named_pipe(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISFIFO(st.st_mode);
}

// Named pipes that del cannot remove, where the listings and a copy of the second input folder go: read-only
// ones in place of both listings, a writable one that no cleaning line matches. No reader ever comes.
TEST(imagebuild_special_files, named_pipes_as_targets_are_refused_and_the_run_goes_on) {
    fixture f = make_fixture(make_temp_dir("imagebuild-fifo-target"), {});
    for (const auto& [name, mode] : {std::pair{"application.ntz.nm.map", 0444},
                                     std::pair{"application.ntz.asm", 0444}, std::pair{"extra.dat", 0644}})
        ASSERT_EQ(mkfifo((f.work_dir + "/" + name).c_str(), mode), 0);
    // Opening a pipe for writing waits for a reader too, so a run that tries it ends in the time
    // limit.
    process_options o = timeout_after(20000);
    o.cwd = f.root;
    process_result r = run_process(arguments(f, "JXF37"), o);
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 0);
    // del *.map and del *.asm, both listings, and xcopy of the second input folder, which stops there.
    std::string denied;
    for (int i = 0; i < 5; ++i)
        denied += "Access is denied.\n";
    EXPECT_EQ(r.err, denied);
    for (const char* name : {"application.ntz.nm.map", "application.ntz.asm", "extra.dat"})
        EXPECT_TRUE(is_named_pipe(f.work_dir + "/" + name)) << name;
    EXPECT_TRUE(file_exists(f.work_dir + "/flash_ntz.bin"));
}

// A stale read-only image in the output folder is neither deleted nor overwritten, whoever runs the
// packager: the flash image is built from it, for root as for an ordinary user.
TEST(imagebuild_read_only, a_stale_read_only_image_is_kept_for_root_and_for_others) {
    // Takes a user name, or an empty string for the user running the tests, and returns the folder
    // contents the run left. It uses EXPECT throughout, since ASSERT returns without a value and
    // would not compile in a lambda that returns one.
    auto run_as = [](const std::string& user) {
        std::string root =
            user.empty() ? make_temp_dir("imagebuild-ro") : make_temp_dir_for("imagebuild-ro", user);
        EXPECT_FALSE(root.empty());
        fixture f = make_fixture(root, {});
        std::string stale = f.work_dir + "/partition.bin";
        put_file(stale, "stale partition\n");
        EXPECT_EQ(chmod(stale.c_str(), 0444), 0);
        std::vector<std::string> argv = arguments(f, "JXF37");
        // The build tree may be out of the other user's reach.
        argv[0] = root + "/imagebuild";
        std::filesystem::copy_file(native_bin("imagebuild"), argv[0]);
        process_options o = timeout_after(60000);
        o.cwd = root;
        o.user = user;
        // Handing over comes last, when the fixture and the copied program are in place, so that
        // they are there to be handed over.
        if (!user.empty()) {
            EXPECT_TRUE(give_to_user(root, user));
        }
        process_result r = run_process(argv, o);
        EXPECT_EQ(r.status, 0) << r.err;
        // del *.bin, then xcopy of the system images, which stops at it.
        EXPECT_EQ(r.err, "Access is denied.\nAccess is denied.\n") << user;
        EXPECT_EQ(read_file(stale), "stale partition\n") << user;
        std::string image = read_file(f.work_dir + "/flash_ntz.bin");
        EXPECT_EQ(image.substr(0, image.find('\n') + 1), "stale partition\n") << user;
        auto contents = folder_contents(f.work_dir);
        if (!user.empty())
            std::filesystem::remove_all(root);
        return contents;
    };
    // Without root there is no switching of users and the run of the current user stands alone.
    // With root, both runs must leave the same bytes.
    auto own = run_as("");
    if (running_as_root()) {
        EXPECT_EQ(folder_difference(run_as(unprivileged_user), own), "");
    }
}

// A run whose output cannot be written leaves the folder a run into /dev/null leaves. The toolchain is
// missing, so that the run has messages to misplace: with standard error closed, the listing's output
// file would get its number and the messages.
TEST(imagebuild_standard_output, closed_or_without_reader_the_folder_is_still_complete) {
    // The tools are removed after the fixture is made, so the arguments still name their folder
    // and both listing lines fail with a message.
    auto without_toolchain = [] {
        fixture f = make_fixture(make_temp_dir("imagebuild-stdout"), {});
        std::filesystem::remove_all(f.tools_dir);
        return f;
    };
    fixture reference = without_toolchain();
    ASSERT_EQ(run_with_output(arguments(reference, "JXF37"), output_kind::dev_null, 60000), 0);
    ASSERT_TRUE(file_exists(reference.work_dir + "/flash_ntz.bin"));
    ASSERT_EQ(read_file(reference.work_dir + "/application.ntz.nm.map"), "");
    for (output_kind kind : {output_kind::closed, output_kind::reader_gone, output_kind::error_closed}) {
        fixture f = without_toolchain();
        EXPECT_EQ(run_with_output(arguments(f, "JXF37"), kind, 60000), 0) << static_cast<int>(kind);
        EXPECT_EQ(folder_difference(folder_contents(f.work_dir), folder_contents(reference.work_dir)), "")
            << static_cast<int>(kind);
    }
}

// Mounts a small tmpfs on a folder for one test and takes it away again.
class small_file_system {
  public:
    // A failed mount is not thrown; the caller has to ask mounted() before relying on the size
    // limit.
    explicit small_file_system(const std::string& folder) : folder_(folder) {
        std::filesystem::create_directories(folder);
        mounted_ = mount("tmpfs", folder.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=4m,mode=0755") == 0;
        // Saved at once, before another call can change errno; it has a meaning just when mounted_
        // is false.
        error_ = errno;
    }
    // MNT_DETACH takes the mount out of the tree even while a file on it is still open.
    ~small_file_system() {
        if (mounted_)
            umount2(folder_.c_str(), MNT_DETACH);
    }
    small_file_system(const small_file_system&) = delete;
    small_file_system& operator=(const small_file_system&) = delete;
    bool mounted() const { return mounted_; }
    std::string why() const { return std::string("cannot mount a tmpfs: ") + std::strerror(error_); }

  private:
    std::string folder_;
    bool mounted_ = false;
    int error_ = 0;
};

// Writes until the file system has no block left.
void fill_up(const std::string& path) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    std::string chunk(1 << 20, 'f');
    // With 4 MiB in all, a few rounds do. A chunk that fits in part returns a short count and the
    // loop goes on; the next write finds nothing free, returns -1 and ends it.
    while (write(fd, chunk.data(), chunk.size()) > 0) {
    }
    close(fd);
}

// A copy without room must report the lack of space, leave no empty or cut file, and let the run
// go on to status 0.
TEST(imagebuild_full_disk, copies_that_find_no_space_say_so_and_leave_nothing_behind) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to mount a small tmpfs as the output folder";
    std::string root = make_temp_dir("imagebuild-full");
    // Mounted before make_fixture, so the files of the output folder land on the small file system
    // while inputs, tools and log stay on the ordinary one.
    small_file_system disk(root + "/out");
    // With CI set, a failed mount fails the test, so it cannot drop out there unnoticed; elsewhere
    // the test is skipped.
    if (!disk.mounted()) {
        if (std::getenv("CI"))
            FAIL() << disk.why();
        GTEST_SKIP() << disk.why();
    }
    fixture f = make_fixture(root, {});
    // Nothing the cleaning lines delete may give space back.
    for (const char* stale :
         {"application.ntz", "old.JSON", "x.axf", "y.map", "z.asm", "OLD.BIN", "flash_ntz.bin", "w.nb"})
        std::filesystem::remove(f.work_dir + "/" + stale);
    // No cleaning pattern matches the name filler, so it keeps the space taken for the whole run.
    fill_up(f.work_dir + "/filler");

    process_result r = run_imagebuild(arguments(f, "JXF37"), f.root);
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.err.find("There is not enough space on the disk.\n"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("Access is denied."), std::string::npos) << r.err;
    for (const char* copied :
         {"partition.bin", "flash_loader_nor.bin", "jxf37_init.bin", "lumexnyx5_nn_model.json",
          "application.ntz", "firmware_isp_iq.bin", "flash_ntz.bin"})
        EXPECT_FALSE(file_exists(f.work_dir + "/" + copied)) << copied;
    // With no flash image in the folder, imagesize has nothing to print.
    process_result size = run_process({native_bin("imagesize"), f.work_dir}, timeout_after(20000));
    EXPECT_EQ(size.out, "");
}

} // namespace
