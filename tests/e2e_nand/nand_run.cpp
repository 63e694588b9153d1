/*
 * Runs serialload natively or under Wine and collects what the tests compare: the program's
 * result, the simulator's log and the device dump. run_against_sim holds the sequence for device
 * runs, and the native and Windows runners hand it a callback that starts the program on the
 * simulator's port. Generator runs bypass the simulator. The text functions make outputs
 * comparable and search them, while the fixture remembers its folders so that TearDown can delete
 * them.
 */
#include "nand_run.h"

#include <algorithm>
#include <filesystem>

#include "image_builder.h"
#include "sim_runner.h"
#include "wine.h"

namespace {

constexpr int run_timeout_ms = 400000;

// Matches whole arguments, so a "{port}" inside a longer argument stays as it is.
std::vector<std::string> with_port(const std::vector<std::string>& args, const std::string& port) {
    std::vector<std::string> out;
    for (const std::string& a : args)
        out.push_back(a == "{port}" ? port : a);
    return out;
}

// Runs one program against one simulator; start is given the simulator's pseudo-terminal.
template <typename Start>
nand_run run_against_sim(const std::string& dir, const sim_setup& setup, Start start) {
    // An empty error means that the program ran to its end, whatever non-negative status it
    // returned.
    nand_run run;
    std::vector<std::string> sim_args = {"--nand"};
    if (setup.preload) {
        // The erased blocks at the end need not travel: the simulator starts erased.
        const std::string& raw = setup.preload->raw;
        size_t used = raw.find_last_not_of('\xFF');
        // Rounds up to whole blocks: a last non-0xFF byte in block 24 sends blocks 0 to 24. A
        // wholly erased preload gives an empty file.
        size_t length = used == std::string::npos ? 0 : (used / block_bytes + 1) * block_bytes;
        std::string preload_path = dir + "/preload.bin";
        write_file(preload_path, raw.substr(0, length));
        sim_args.insert(sim_args.end(), {"--nand-image", preload_path});
    }
    sim_args.insert(sim_args.end(), setup.args.begin(), setup.args.end());
    // A loaded machine (parallel runs, sanitizer builds) can be slow to bring the simulator up.
    sim_process sim = start_sim(sim_args, dir, 60000);
    if (!sim.running()) {
        run.error = "simulator not running: " + sim.error;
        return run;
    }
    run.program = start(sim.pty);
    // The dump's path comes with stop_sim's result, so the simulator has to be stopped before
    // load_device can read it.
    sim_result r = stop_sim(sim);
    run.sim_log = r.log;
    run.device = load_device(r.nand_dump);
    // The dump is in memory by now; passing ec keeps a failed removal from throwing.
    std::error_code ec;
    std::filesystem::remove(r.nand_dump, ec);
    std::filesystem::remove(r.nor_dump, ec);
    std::filesystem::remove(dir + "/preload.bin", ec);
    if (run.program.timed_out)
        run.error = "serialload did not end in time";
    else if (run.program.status < 0)
        run.error = "serialload did not run: " + run.program.err.substr(0, 300);
    return run;
}

} // namespace

run_folder make_run_folder(const std::string& tag, const std::string& image,
                           const std::string& control_info) {
    run_folder f;
    f.dir = make_temp_dir(tag);
    f.control_info = control_info;
    write_file(f.dir + "/image.bin", image);
    // Empty control information means no file at all, rather than an empty one.
    if (!control_info.empty())
        write_file(f.dir + "/flash_control_info.bin", control_info);
    return f;
}

nand_run run_native(const std::string& dir, const sim_setup& sim, const std::vector<std::string>& args) {
    return run_against_sim(dir, sim, [&](const std::string& pty) {
        std::vector<std::string> argv = {native_bin("serialload")};
        for (const std::string& a : with_port(args, pty))
            argv.push_back(a);
        process_options o;
        // nand_args names image.bin without a path, so the run folder has to be the current one.
        o.cwd = dir;
        o.timeout_ms = run_timeout_ms;
        return run_process(argv, o);
    });
}

nand_run run_windows(const std::string& dir, const sim_setup& sim, const std::vector<std::string>& args) {
    return run_against_sim(dir, sim, [&](const std::string& pty) {
        int com = wine_allocate_com(pty);
        // Nothing has been started and there is no port to release; the reason travels in err,
        // which run_against_sim quotes when the status is negative.
        if (com < 0) {
            process_result none;
            none.err = "no COM port for Wine";
            return none;
        }
        process_options o;
        o.cwd = dir;
        o.timeout_ms = run_timeout_ms;
        process_result r =
            run_wine(windows_bin("serialload"), with_port(args, "COM" + std::to_string(com)), o);
        wine_release_com(com);
        return r;
    });
}

std::vector<std::string> generator_args(const std::string& image) {
    return {"-G", "-p", "NONE", "-b", "1", "-f", image};
}

process_result run_generator_native(const std::string& dir, const std::vector<std::string>& args) {
    std::vector<std::string> argv = {native_bin("serialload")};
    argv.insert(argv.end(), args.begin(), args.end());
    process_options o;
    o.cwd = dir;
    o.timeout_ms = run_timeout_ms;
    return run_process(argv, o);
}

process_result run_generator_windows(const std::string& dir, const std::vector<std::string>& args) {
    process_options o;
    o.cwd = dir;
    o.timeout_ms = run_timeout_ms;
    return run_wine(windows_bin("serialload"), args, o);
}

// The "{port}" entry is filled in by run_native or run_windows; the generator runners pass their
// arguments on unchanged.
std::vector<std::string> nand_args(std::vector<std::string> extra) {
    std::vector<std::string> args = {"-p", "{port}", "-f", "image.bin", "-b", "1500000", "-n", "nyx5"};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
}

std::string without_text_mode(const std::string& out) {
    std::string s;
    for (size_t i = 0; i < out.size(); ++i) {
        // Drops just the carriage return directly before a newline: "a\r\r\n" becomes "a\r\n", and
        // the one in "a\rb" stays.
        if (out[i] == '\r' && i + 1 < out.size() && out[i + 1] == '\n')
            continue;
        s += out[i];
    }
    return s;
}

// Windows output has to pass through without_text_mode first, because " opened\r\n" does not match
// the " opened\n" looked for here.
std::string comparable_output(const std::string& out) {
    std::string kept;
    size_t start = 0;
    while (start < out.size()) {
        size_t end = out.find('\n', start);
        end = end == std::string::npos ? out.size() : end + 1;
        std::string line = out.substr(start, end - start);
        // A leading carriage return is ignored for the test but kept in the copied line.
        std::string text = line[0] == '\r' ? line.substr(1) : line;
        bool names_place = text.rfind("exe path ", 0) == 0 || text.find(" opened\n") != std::string::npos;
        if (!names_place)
            kept += line;
        start = end;
    }
    return kept;
}

std::string first_line_difference(const std::string& got, const std::string& want) {
    if (got == want)
        return "";
    size_t at = 0;
    int line = 1;
    while (at < got.size() && at < want.size() && got[at] == want[at]) {
        if (got[at] == '\n')
            ++line;
        ++at;
    }
    size_t start = at;
    while (start > 0 && got[start - 1] != '\n')
        --start;
    auto shown = [&](const std::string& s) {
        // With no further newline, find returns npos; the difference is then huge and min cuts it
        // to 200.
        std::string piece = s.substr(start, std::min<size_t>(s.find('\n', at) - start, 200));
        return "\"" + piece + "\"";
    };
    return "line " + std::to_string(line) + ": got " + shown(got) + " / want " + shown(want);
}

::testing::AssertionResult has_lines_in_order(const std::string& out, const std::vector<std::string>& lines) {
    size_t at = 0;
    for (const std::string& line : lines) {
        // Finds the text anywhere, not just as a whole line. Searching on from the previous match
        // makes a repeated entry need an occurrence of its own.
        size_t found = out.find(line, at);
        if (found == std::string::npos)
            return ::testing::AssertionFailure()
                   << "missing, or out of order: \"" << line << "\"\n--- output ---\n"
                   << out;
        at = found + line.size();
    }
    return ::testing::AssertionSuccess();
}

// Counts without overlap, so "aaa" holds "aa" once. text must not be empty, or at would not
// advance and the loop would not end.
int count_of(const std::string& out, const std::string& text) {
    int n = 0;
    for (size_t at = out.find(text); at != std::string::npos; at = out.find(text, at + text.size()))
        ++n;
    return n;
}

// Call this within a running test, as current_test_info() is null otherwise. An empty control_info
// selects the standard file, not a folder without one.
run_folder nand_e2e::folder(const std::string& image, const std::string& control_info) {
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string tag = std::string("e2e-nand-") + info->name();
    // Names of parameterised tests can contain slashes, which would act as path separators in the
    // folder name.
    for (char& c : tag)
        if (c == '/')
            c = '-';
    run_folder f = make_run_folder(tag, image, control_info.empty() ? control_info_file() : control_info);
    folders.push_back(f.dir);
    return f;
}

void nand_e2e::TearDown() {
    if (HasFailure())
        return;
    for (const std::string& dir : folders) {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
}
