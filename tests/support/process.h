// Runs a program to completion with a deadline and hands back what it printed.
#pragma once

#include <string>
#include <utility>
#include <vector>

struct process_result {
    std::string out;
    std::string err;
    int status = -1; // exit status, low 8 bits; -1 when killed or not started
    bool timed_out = false;
    double seconds = 0; // wall time
};

struct process_options {
    std::string cwd;                                          // empty: the current folder
    std::vector<std::pair<std::string, std::string>> env_set; // added or replaced
    std::vector<std::string> env_unset;
    int timeout_ms = 60000;
};

inline process_options timeout_after(int ms) {
    process_options o;
    o.timeout_ms = ms;
    return o;
}

// Standard input is /dev/null. The child runs in a process group of its own, killed at the deadline.
process_result run_process(const std::vector<std::string>& argv, const process_options& options = {});

// Paths of the programs built by this tree (native) and by the windows preset.
std::string native_bin(const std::string& name);
std::string windows_bin(const std::string& name); // name without .exe

// A fresh empty folder under the build tree for one test.
std::string make_temp_dir(const std::string& tag);
void write_file(const std::string& path, const std::string& bytes);
std::string read_file(const std::string& path);
bool file_exists(const std::string& path);
