// The runs both targets must agree on: each names the board the simulator plays, serialload's command
// line, and what the run must print, return, send and leave in the NOR.
#pragma once

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "nor_harness.h"

// What the expectations are computed from.
struct run_facts {
    std::string image;  // image.bin in the current folder, 0x300309 bytes
    std::string before; // the NOR when the simulator starts
};

enum class nor_start {
    erased,
    pattern,          // random bytes other than the image's, so that untouched areas show
    image_at_0x10000, // the pattern with the image already written at 0x10000
};

enum class loader_place {
    build,          // the program of the build, and no flash loader anywhere
    cwd_and_beside, // a copy of the program with a 9000-byte loader beside it, a 5000-byte one in the cwd
    beside_only,    // the copy with its 9000-byte loader, none in the current folder
    nowhere,        // the copy alone
};

struct nor_case {
    std::string name;
    std::vector<std::string> sim_args;
    std::vector<std::string> args; // "{port}" stands for the port
    nor_start start;
    loader_place loader;
    int status; // low 8 bits, as the caller sees it
    // Standard output with the native line ends; '\1' stands for any hex digit.
    std::function<std::string(const run_facts&)> out;
    std::function<std::vector<std::string>(const run_facts&)> log;
    std::function<std::string(const run_facts&)> nor;
    bool on_wine;
    // Native run time bounds in seconds, for the cases that wait for a time-out (0: not checked).
    double min_seconds = 0, max_seconds = 0;
    // Runs of the command line in a row against the one board; each prints and returns the same, and
    // log holds what all of them sent.
    int runs = 1;
    // The port is opened more than once (by runs in a row, the probe before the flow, the loader boot
    // before the flow): such a case runs as an unprivileged user too.
    bool reopens_port = false;
};

inline void PrintTo(const nor_case& c, std::ostream* os) {
    *os << c.name;
}

const std::vector<nor_case>& nor_cases();
std::vector<nor_case> wine_nor_cases();
std::vector<nor_case> port_reopening_nor_cases();

// Starts the simulator, runs the case on the target and checks everything the case expects. user
// (native only): the user the program runs as, with the pseudo-terminal, the folder and a copy of the
// program handed to it; empty: the test's own user.
void run_nor_case(const nor_case& c, target t, const std::string& user = "");

// The usage text with the program name and the banner's date filled in.
std::string usage_text(const std::string& program, const std::string& date);
// Runs serialload with args (no board) and checks that it printed the usage text, then suffix, and
// returned 1.
void check_usage_run(target t, const std::vector<std::string>& args, const std::string& suffix);

// A second serialload on a port that a first one holds must fail to open it. Native only: Wine lets
// two programs open the same COM port, where Windows itself refuses the second.
void check_port_in_use();
