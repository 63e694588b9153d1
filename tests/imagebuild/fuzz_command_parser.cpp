// Any bytes as a command line: an accepted line has the shape its command needs, and written out again
// with every operand in quotes it parses to the same command.
#include <cstddef>
#include <cstdint>

#include "fuzz_check.h"
#include "platform/shell_parser.h"

namespace {

// Nothing is escaped, so a quote inside s would break the written line; the body checks that
// operands hold none.
std::string in_quotes(const std::string& s) {
    return "\"" + s + "\"";
}

// Builds the line in one fixed order: condition, command, operands, sort, output file. A
// conditional copy of a to b with pattern p becomes: if exist "p" copy "a" "b".
std::string written_out(const shell_command& c) {
    std::string line = c.conditional ? "if exist " + in_quotes(c.condition_pattern) + " " : "";
    switch (c.kind) {
    case shell_command_kind::nothing:
        return line;
    case shell_command_kind::del:
        line += "del";
        break;
    case shell_command_kind::copy:
        line += "copy";
        break;
    case shell_command_kind::xcopy:
        line += "xcopy /y";
        break;
    case shell_command_kind::program:
        line += in_quotes(c.program);
        break;
    }
    for (const auto& o : c.operands)
        line += " " + in_quotes(o);
    if (c.pipe_to_sort)
        line += " | sort";
    if (c.redirected)
        line += " > " + in_quotes(c.output_file);
    return line;
}

// Compares the parsed fields, not the text, since the first line may have been spaced or quoted
// differently.
bool same(const shell_command& a, const shell_command& b) {
    return a.conditional == b.conditional && a.condition_pattern == b.condition_pattern && a.kind == b.kind &&
           a.operands == b.operands && a.program == b.program && a.pipe_to_sort == b.pipe_to_sort &&
           a.redirected == b.redirected && a.output_file == b.output_file;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string line(reinterpret_cast<const char*>(data), size);
    shell_command c;
    // Rejecting a line is a valid outcome; the properties below hold for accepted lines only.
    if (!parse_shell_line(line, c))
        return 0;
    FUZZ_CHECK(line.find_first_of("\r\n%") == std::string::npos);
    FUZZ_CHECK(line.find('\0') == std::string::npos);
    switch (c.kind) {
    case shell_command_kind::nothing:
        // A condition with no command after it must not be accepted.
        FUZZ_CHECK(!c.conditional);
        break;
    case shell_command_kind::del:
        FUZZ_CHECK(c.operands.size() == 1);
        break;
    case shell_command_kind::copy:
        FUZZ_CHECK(c.operands.size() == 2);
        break;
    case shell_command_kind::xcopy:
        FUZZ_CHECK(c.operands.size() == 1 || c.operands.size() == 2);
        break;
    case shell_command_kind::program:
        FUZZ_CHECK(!c.program.empty());
        break;
    }
    // Only a program may have its output sorted or redirected, or be given empty operands.
    if (c.kind != shell_command_kind::program) {
        FUZZ_CHECK(!c.pipe_to_sort && !c.redirected);
        for (const auto& o : c.operands)
            FUZZ_CHECK(!o.empty());
    }
    // A redirection or a condition must come with its name, since written_out would otherwise
    // write an empty pair of quotes.
    FUZZ_CHECK(!c.redirected || !c.output_file.empty());
    FUZZ_CHECK(!c.conditional || !c.condition_pattern.empty());
    for (const auto& o : c.operands)
        FUZZ_CHECK(o.find('"') == std::string::npos);

    // Parses into a fresh record, so nothing left from the first parse can hide a field the second
    // one failed to set.
    shell_command again;
    FUZZ_CHECK(parse_shell_line(written_out(c), again));
    FUZZ_CHECK(same(c, again));
    return 0;
}
