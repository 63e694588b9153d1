// The pass over the build log between the listings and the image tool.
#pragma once

#include <string>
#include <vector>

// Entries a log line's first word is looked up in; a hit ends the run before the images are made.
extern std::vector<std::string> log_watch_list;

// Prints the log's path (with backslashes), reads the log to its end and returns 0, or -1 after printing
// "ERROR: " and the rest of the first line whose first word an entry of log_watch_list contains.
int run_build_log_pass(const std::string& build_log);
