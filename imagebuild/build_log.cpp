#include "build_log.h"

#include <cstdio>

#include "output.h"
#include "platform/platform.h"
#include "replace_all.h"

std::vector<std::string> log_watch_list;

int run_build_log_pass(const std::string& build_log) {
    std::string path = build_log;
    replace_all(path, "/", "\\");
    std::unique_ptr<std::istream> log = platform_open_text(path);
    print_line(path);
    int status = 0;
    std::string word;
    std::string rest;
    // A read that found no word (blanks up to the end of the log) must not be taken for a match:
    // every entry contains the empty word.
    while (status == 0 && *log >> word) {
        std::getline(*log, rest);
        for (const auto& entry : log_watch_list) {
            if (entry.find(word) != std::string::npos) {
                std::string message = "ERROR: " + rest + "\n";
                std::fwrite(message.data(), 1, message.size(), stderr);
                std::fflush(stderr);
                status = -1;
                break;
            }
        }
        rest.clear();
    }
    return status;
}
