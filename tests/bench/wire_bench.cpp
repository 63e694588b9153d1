// wire_bench: times the real serialload against the board simulator with the wire paced at the line
// rate, and sets each median beside the wire limit of the same run (wire_limit.h).
//
//   wire_bench [--runs N] [--baud B] [--turnaround MS] [--size BYTES] [CASE...]
//
// CASE is nor-x32, nor-x1, nand or gen (default: all four). Prints one table row per case; exits 1
// when a run fails, when its flash does not hold the image, or when the simulator saw other exchanges
// than the limit counts.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "image_builder.h"
#include "process.h"
#include "sim_runner.h"
#include "wire_limit.h"

namespace {

// What the command line can change; an empty case list stands for all four cases.
struct settings {
    int runs = 3;
    int32_t baud = 1500000;
    double turnaround_ms = 1;
    uint32_t size = 4u << 20;
    std::vector<std::string> cases;
};

// The outcome of one case. A non-empty problem stops its remaining runs and makes the whole row
// print as failed, whatever times were already collected.
struct row {
    std::string name;
    std::vector<double> seconds;
    wire_budget budget;
    bool has_budget = true;
    double reference_s = 0; // -G: a plain write of the same bytes
    double target = 0;      // allowed ratio above 1, or 0
    std::string problem;
};

// Takes a copy, so the caller's run order survives the sort. An even count gives the upper middle
// value: four times 1, 2, 3, 4 give 3. No times at all give 0.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// The same seed always gives the same bytes, so runs can be compared. The top byte is used because
// the low bits of such a generator repeat quickly; its lowest bit merely alternates.
std::string random_image(size_t n, uint32_t seed) {
    std::string bytes(n, '\0');
    uint32_t x = seed;
    for (char& c : bytes) {
        x = x * 1664525u + 1013904223u;
        c = static_cast<char>(x >> 24);
    }
    return bytes;
}

std::vector<std::string> sim_args(const settings& s, bool nand) {
    std::vector<std::string> a = {"--pace", "--fault",
                                  "turnaround-ms=" + std::to_string(int(s.turnaround_ms))};
    if (nand)
        a.push_back("--nand");
    return a;
}

// One timed run of serialload against a fresh paced simulator; the simulator's log in *log.
bool timed_run(const settings& s, bool nand, const std::string& dir, const std::vector<std::string>& args,
               double* seconds, std::vector<std::string>* log, std::string* problem) {
    // A new simulator for every run keeps flash contents and log entries of one run out of the
    // next.
    sim_process sim = start_sim(sim_args(s, nand), dir);
    if (!sim.running()) {
        *problem = "simulator: " + sim.error;
        return false;
    }
    std::vector<std::string> argv = {native_bin("serialload"), "-p", sim.pty};
    argv.insert(argv.end(), args.begin(), args.end());
    process_options o;
    o.cwd = dir;
    o.timeout_ms = 600000;
    process_result r = run_process(argv, o);
    // Stopped before the status is judged, so the simulator does not outlive a failed run and its
    // log is handed back in either case.
    sim_result result = stop_sim(sim);
    *log = result.log;
    *seconds = r.seconds;
    if (r.timed_out || r.status != 0) {
        *problem =
            "serialload ended with status " + std::to_string(r.status) + (r.timed_out ? " (killed)" : "");
        return false;
    }
    return true;
}

// A fast time proves nothing if the exchanges differ from those the limit was worked out for, so
// all three counts must match exactly. On a match the problem text is left untouched.
void check_counts(const wire_budget& b, const std::vector<std::string>& log, std::string* problem) {
    sim_log_counts c = count_sim_log(log);
    if (c.commands != b.commands || c.transfers != b.transfers || c.frames != b.frames) {
        char text[200];
        std::snprintf(text, sizeof text,
                      "simulator saw %d commands, %d transfers, %d frames; the limit counts %d, %d, %d",
                      c.commands, c.transfers, c.frames, b.commands, b.transfers, b.frames);
        *problem = text;
    }
}

row nor_case(const settings& s, int frame_kib) {
    row r;
    r.name = "nor -x " + std::to_string(frame_kib);
    r.budget = nor_download_budget(s.size, frame_kib, s.baud, s.turnaround_ms);
    // Allowed excess over the limit: 3% for 32 KiB frames, 10% for smaller ones, where many more
    // replies are waited for.
    r.target = frame_kib == 32 ? 0.03 : 0.10;
    std::string image = random_image(s.size, 99);
    for (int i = 0; i < s.runs && r.problem.empty(); ++i) {
        std::string dir = make_temp_dir("bench-nor");
        write_file(dir + "/image.bin", image);
        double t = 0;
        std::vector<std::string> log;
        if (timed_run(s, false, dir,
                      {"-f", "image.bin", "-b", std::to_string(s.baud), "-x", std::to_string(frame_kib)}, &t,
                      &log, &r.problem)) {
            r.seconds.push_back(t);
            std::string nor = read_file(dir + "/nor_dump.bin");
            // Only the first image.size() bytes are compared, so the rest of the flash may hold
            // anything. A missing or short dump gives a shorter string and fails.
            if (nor.compare(0, image.size(), image) != 0)
                r.problem = "the NOR does not hold the image";
            else
                check_counts(r.budget, log, &r.problem);
        }
        // Removed after a failed run too, so the problem text is all that remains of it.
        std::filesystem::remove_all(dir);
    }
    return r;
}

// 4 MiB in two parts: a boot part of one block and a firmware part that fills the rest of the file.
std::vector<image_part> nand_parts(uint32_t size) {
    const uint32_t firmware_at = 0x20000;
    // The firmware part never drops below 8192 bytes. The default 4194304 less 131072 leaves
    // 4063232; a size of 139264 or less gets the minimum, which can make the image larger than
    // asked for.
    uint32_t firmware_length = size > firmware_at + 8192 ? size - firmware_at : 8192;
    return {
        {part_kind::boot_1, 0x3000, vxm_part(60000, false, 31), 65536},
        {part_kind::firmware_1, firmware_at, vxm_part(firmware_length, false, 32), firmware_length},
    };
}

row nand_case(const settings& s) {
    row r;
    r.name = "nand normal";
    r.target = 0.10;
    std::vector<image_part> parts = nand_parts(s.size);
    std::string image = build_image(parts);
    std::vector<uint32_t> lengths;
    // The budget needs the part lengths in the order the parts are walked, as placed, not in the
    // order they are listed.
    for (const placed_part& p : walk_order(parts))
        lengths.push_back(static_cast<uint32_t>(p.bytes.size()));
    r.budget = nand_download_budget(lengths, s.baud, s.turnaround_ms);
    std::string control_info = control_info_file();
    // The expected device is built once from the same parts and control file that every run is
    // given, then compared with each dump.
    nand_device want = downloaded_device(parts, control_info);
    for (int i = 0; i < s.runs && r.problem.empty(); ++i) {
        std::string dir = make_temp_dir("bench-nand");
        write_file(dir + "/image.bin", image);
        write_file(dir + "/flash_control_info.bin", control_info);
        double t = 0;
        std::vector<std::string> log;
        if (timed_run(s, true, dir, {"-f", "image.bin", "-b", std::to_string(s.baud), "-n", "nyx5"}, &t, &log,
                      &r.problem)) {
            r.seconds.push_back(t);
            nand_device got = load_device(dir + "/nand_dump.bin");
            // An empty raw image means the dump could not be loaded; it is reported as such
            // instead of as a difference.
            std::string diff = got.raw.empty() ? "no dump" : first_difference(got, want);
            if (!diff.empty())
                r.problem = "the device differs from the expected layout: " + diff;
            else
                check_counts(r.budget, log, &r.problem);
        }
        std::filesystem::remove_all(dir);
    }
    return r;
}

// Times the writing of n bytes in 1 MiB blocks, the last one cut to what is left. The inner scope
// closes the file before the clock is read, so flushing the stream's buffer is part of the time.
// The data may still be in the system's cache.
double plain_write_seconds(const std::string& path, size_t n) {
    std::vector<char> block(1 << 20, '\xFF');
    auto start = std::chrono::steady_clock::now();
    {
        std::ofstream f(path, std::ios::binary | std::ios::app);
        for (size_t done = 0; done < n; done += block.size())
            f.write(block.data(), static_cast<std::streamsize>(std::min(block.size(), n - done)));
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

row generator_case(const settings& s) {
    row r;
    r.name = "-G generator";
    // Nothing goes over the wire here, so there is no wire limit; the plain write of an equally
    // large file is the yardstick.
    r.has_budget = false;
    std::vector<image_part> parts = nand_parts(s.size);
    std::string image = build_image(parts);
    std::vector<double> reference;
    for (int i = 0; i < s.runs && r.problem.empty(); ++i) {
        std::string dir = make_temp_dir("bench-gen");
        write_file(dir + "/image.bin", image);
        write_file(dir + "/flash_control_info.bin", control_info_file());
        write_file(dir + "/boot_recover.bin", random_image(50000, 5));
        process_options o;
        o.cwd = dir;
        o.timeout_ms = 120000;
        process_result p =
            run_process({native_bin("serialload"), "-p", "NONE", "-f", "image.bin", "-b", "1", "-G"}, o);
        // A generator run ends with status 1 whatever the generator did; the file tells.
        std::error_code ec;
        // The error_code form reports a missing file through ec instead of throwing, so it becomes
        // a failed row and the benchmark carries on.
        auto written = std::filesystem::file_size(dir + "/flash_nand_generate_image.bin", ec);
        if (p.timed_out || p.status != 1 || ec || written != 138412032u)
            r.problem = "the generator did not write the whole device image";
        else
            r.seconds.push_back(p.seconds);
        // Measured right after each run and in the same directory, so both medians come from the
        // same disk under similar load.
        reference.push_back(plain_write_seconds(dir + "/plain.bin", 138412032u));
        std::filesystem::remove_all(dir);
    }
    r.reference_s = median(reference);
    return r;
}

// False only for a case with a problem. A missed target is printed as MISSED but still returns
// true, so it does not change the exit status.
bool print_row(const row& r) {
    double m = median(r.seconds);
    if (!r.problem.empty()) {
        std::printf("%-14s FAILED: %s\n", r.name.c_str(), r.problem.c_str());
        return false;
    }
    if (!r.has_budget) {
        std::printf("%-14s %4zu %9.2f %9.2f %7.3f          (limit: a plain write of the 138412032 bytes)\n",
                    r.name.c_str(), r.seconds.size(), m, r.reference_s,
                    r.reference_s > 0 ? m / r.reference_s : 0);
        return true;
    }
    const wire_budget& b = r.budget;
    double ratio = m / b.total_s();
    // Against the bytes and the prescribed waits alone: a bound that no overlap of turnaround with the
    // line can undercut. The target is judged on it, the stricter of the two.
    double line_ratio = m / (b.line_s + b.pause_s + b.device_s);
    std::printf("%-14s %4zu %9.2f %9.2f %7.3f %7.3f  %6.2f %6.2f %6.2f %6.2f  %5d  %s\n", r.name.c_str(),
                r.seconds.size(), m, b.total_s(), ratio, line_ratio, b.line_s, b.pause_s, b.device_s,
                b.turnaround_s, b.replies, line_ratio <= 1 + r.target ? "met" : "MISSED");
    return true;
}

} // namespace

int main(int argc, char** argv) {
    settings s;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Moves i on to the value, so the loop does not read it as an option as well. An option
        // that comes last without a value ends the program with status 2.
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "wire_bench: %s needs a value\n", a.c_str());
                std::exit(2);
            }
            return argv[++i];
        };
        // A count of 0, a negative one or text that is no number becomes one run, so each case is
        // timed at least once. The size is parsed with base 0 and may be given in hex, such as
        // 0x400000.
        if (a == "--runs")
            s.runs = std::max(1, std::atoi(value().c_str()));
        else if (a == "--baud")
            s.baud = std::atoi(value().c_str());
        else if (a == "--turnaround")
            s.turnaround_ms = std::atof(value().c_str());
        else if (a == "--size")
            s.size = static_cast<uint32_t>(std::strtoul(value().c_str(), nullptr, 0));
        else if (a == "nor-x32" || a == "nor-x1" || a == "nand" || a == "gen")
            s.cases.push_back(a);
        else {
            std::fprintf(stderr, "wire_bench: unknown argument %s\n", a.c_str());
            return 2;
        }
    }
    if (s.cases.empty())
        s.cases = {"nor-x32", "nor-x1", "nand", "gen"};

    std::printf("serialload %s, %d baud, turnaround %g ms, %u-byte image, median of %d\n",
                native_bin("serialload").c_str(), s.baud, s.turnaround_ms, s.size, s.runs);
    std::printf("%-14s %4s %9s %9s %7s %7s  %6s %6s %6s %6s  %5s  %s\n", "case", "runs", "median_s",
                "limit_s", "ratio", "r_line", "line", "pauses", "device", "turn", "repl", "target");
    bool ok = true;
    for (const std::string& c : s.cases) {
        // Names were checked while parsing, so the last branch can only be gen. A case named twice
        // is run twice.
        row r = c == "nor-x32"  ? nor_case(s, 32)
                : c == "nor-x1" ? nor_case(s, 1)
                : c == "nand"   ? nand_case(s)
                                : generator_case(s);
        // print_row stands first so that a row is still printed after an earlier case has failed.
        ok = print_row(r) && ok;
        // Shows each finished row at once, even through a pipe, since the next case can take
        // minutes.
        std::fflush(stdout);
    }
    return ok ? 0 : 1;
}
