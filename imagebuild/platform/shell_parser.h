// The command lines of the packager, in the Windows interpreter's syntax, taken apart for the POSIX
// interpreter. Only what those lines use is accepted; nothing here touches a file.
#pragma once

#include <string>
#include <vector>

enum class shell_command_kind { nothing, del, copy, xcopy, program };

struct shell_command {
    bool conditional = false; // "if exist PATTERN" stands in front
    std::string condition_pattern;
    shell_command_kind kind = shell_command_kind::nothing;
    // del: the pattern; copy: source and target; xcopy: source and, when given, target; program: arguments.
    std::vector<std::string> operands;
    std::string program;      // without its quotes
    std::string program_text; // as written, for messages
    bool pipe_to_sort = false;
    bool redirected = false;
    std::string output_file;
};

// False for a line outside the supported syntax (out is then unspecified).
bool parse_shell_line(const std::string& line, shell_command& out);
