// One serialload run against a freshly started board simulator with a NAND part: the program's output
// and status, the simulator's log and the device content it dumped at the end.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "nand_layout.h"
#include "process.h"

// Written into a run's folder; serialload finds the control information there as its current folder.
struct run_folder {
    std::string dir;
    std::string control_info;
};

run_folder make_run_folder(const std::string& tag, const std::string& image, const std::string& control_info);

struct nand_run {
    process_result program;
    std::vector<std::string> sim_log;
    nand_device device; // empty (raw.size() 0) when the simulator left no dump
    std::string error;  // why no run took place
};

struct sim_setup {
    std::vector<std::string> args; // e.g. {"--bad-block", "26:stuck"}
    const nand_device* preload = nullptr;
};

// args name the port as "{port}": the simulator's pseudo-terminal natively, "COMn" under Wine.
nand_run run_native(const std::string& dir, const sim_setup& sim, const std::vector<std::string>& args);
nand_run run_windows(const std::string& dir, const sim_setup& sim, const std::vector<std::string>& args);

// A generator run (-G) in dir, which opens no port: "-p NONE -b 1".
std::vector<std::string> generator_args(const std::string& image = "image.bin");
process_result run_generator_native(const std::string& dir,
                                    const std::vector<std::string>& args = generator_args());
process_result run_generator_windows(const std::string& dir,
                                     const std::vector<std::string>& args = generator_args());

// The standard arguments of a NAND run, with extra options after them.
std::vector<std::string> nand_args(std::vector<std::string> extra = {});

// Windows console output with its text-mode line ends turned back into "\n".
std::string without_text_mode(const std::string& out);
// Output with the lines that name the port or the executable's place cut out, so that runs through
// different ports and builds can be compared.
std::string comparable_output(const std::string& out);

// Where two outputs first differ, as "line N: got ... / want ..." (lines cut short), or "".
std::string first_line_difference(const std::string& got, const std::string& want);

// True when out holds every line of lines, in that order (other lines may come between).
::testing::AssertionResult has_lines_in_order(const std::string& out, const std::vector<std::string>& lines);
int count_of(const std::string& out, const std::string& text);

// A fixture that gives each test a folder of its own and removes it (dumps are 132 MiB) when the test
// passed; a failing test leaves it for a look.
class nand_e2e : public ::testing::Test {
  protected:
    void TearDown() override;
    std::vector<std::string> folders;
    run_folder folder(const std::string& image, const std::string& control_info = {});
};
