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
    // Runs the program as this user (its uid and primary group, no other groups); empty: as the caller.
    // Only root can switch. The folder above is entered as that user.
    std::string user;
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

// The user a test running as root runs a program as, to see it as an ordinary user does: root passes
// checks (such as a terminal's exclusive use) that keep everyone else out.
inline constexpr const char* unprivileged_user = "nobody";
bool running_as_root();
// A fresh empty folder under the system's temporary folder, owned by user: the build tree may lie out of
// that user's reach. Empty on failure.
std::string make_temp_dir_for(const std::string& tag, const std::string& user);
// Hands path, and everything below a folder, to user and that user's primary group. False on failure.
bool give_to_user(const std::string& path, const std::string& user);
