// Calls an entry of serialload (parse_options, run_serialload) the way a command line would, with
// "serialload" as argument 0, and hands back what it printed.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

// kept holds the argument texts afterwards: the option record points into them, so they must outlive
// the checks that follow.
inline int call_with_arguments(int (*entry)(int, char**), std::vector<std::string> args,
                               std::vector<std::string>& kept, std::string& out) {
    kept = std::move(args);
    kept.insert(kept.begin(), "serialload");
    std::vector<char*> argv;
    for (auto& a : kept)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    testing::internal::CaptureStdout();
    int result = entry(static_cast<int>(kept.size()), argv.data());
    out = testing::internal::GetCapturedStdout();
    return result;
}
