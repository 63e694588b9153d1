/*
 * Turns one command line into a shell_command in two passes. tokenize splits the text into words
 * and operators while following the quotes; parse_shell_line then takes an optional if exist
 * prefix and leaves the rest to parse_builtin or parse_program. A line outside this small grammar
 * is refused as a whole, not run in part. After a false result the output may be partly filled, so
 * it is to be used only after true.
 */
#include "shell_parser.h"

#include <cctype>

namespace {

enum class token_kind { word, pipe, redirect };

// The three strings can differ for one word: "a,b"c has the text a,bc, the raw form "a,b"c and the
// bare part c. Operators fill only raw.
struct token {
    token_kind kind = token_kind::word;
    std::string text; // quotes removed
    std::string raw;  // as written
    std::string bare; // the characters that stood outside quotes
    bool quoted = false;
};

bool equals_ignoring_case(const std::string& a, const char* b) {
    size_t i = 0;
    for (; i < a.size() && b[i]; ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    // Both strings must end together, so a mere prefix does not match.
    return i == a.size() && !b[i];
}

bool tokenize(const std::string& line, std::vector<token>& tokens) {
    token current;
    bool in_word = false;
    bool in_quotes = false;
    auto end_word = [&] {
        if (in_word)
            tokens.push_back(current);
        current = token{};
        in_word = false;
    };
    for (char c : line) {
        // Line ends would start another command; % would expand a variable even inside quotes.
        if (c == '\r' || c == '\n' || c == '\0' || c == '%')
            return false;
        if (c == '"') {
            in_quotes = !in_quotes;
            current.quoted = true;
            current.raw += c;
            // A quote alone starts a word, so "" yields an empty word instead of vanishing.
            in_word = true;
            continue;
        }
        if (in_quotes) {
            // Blanks and operators are plain text here, and so is a backslash: the pair that
            // command_argument writes before a closing quote stays doubled, and posix_path later
            // skips the empty part between the two.
            current.text += c;
            current.raw += c;
            continue;
        }
        if (c == ' ' || c == '\t') {
            end_word();
        } else if (c == '|' || c == '>') {
            // "2>" would send another handle somewhere; only standard output is redirected here.
            if (c == '>' && in_word && !current.quoted && current.text.size() == 1 &&
                std::isdigit(static_cast<unsigned char>(current.text[0])))
                return false;
            // An operator ends the word before it without needing a blank, so sort>x gives three
            // tokens.
            end_word();
            token op;
            op.kind = c == '|' ? token_kind::pipe : token_kind::redirect;
            op.raw = std::string(1, c);
            tokens.push_back(op);
        } else if (c == '&' || c == '<' || c == '^' || c == '(' || c == ')') {
            return false;
        } else {
            current.text += c;
            current.raw += c;
            current.bare += c;
            in_word = true;
        }
    }
    if (in_quotes)
        return false;
    end_word();
    return true;
}

// A quoted word is no keyword: "del" in quotes is looked for as a program.
bool is_keyword(const token& t, const char* keyword) {
    return t.kind == token_kind::word && !t.quoted && equals_ignoring_case(t.text, keyword);
}

// The built-in commands split their operands at , ; and = outside quotes. A leading / is no switch here:
// on this system it starts an absolute path.
bool plain_operand(const token& t) {
    return t.kind == token_kind::word && !t.text.empty() && t.bare.find_first_of(",;=") == std::string::npos;
}

bool parse_builtin(const std::vector<token>& t, size_t at, shell_command& out) {
    const token& name = t[at];
    size_t first = at + 1;
    if (is_keyword(name, "xcopy")) {
        // xcopy is accepted only with /y, the form that overwrites without a question.
        if (first >= t.size() || !is_keyword(t[first], "/y"))
            return false;
        ++first;
    }
    size_t count = t.size() - first;
    for (size_t i = first; i < t.size(); ++i) {
        // Operators are not words, so a pipe or redirection after a built-in command fails here.
        if (!plain_operand(t[i]))
            return false;
        out.operands.push_back(t[i].text);
    }
    if (is_keyword(name, "del")) {
        out.kind = shell_command_kind::del;
        return count == 1;
    }
    if (is_keyword(name, "copy")) {
        out.kind = shell_command_kind::copy;
        return count == 2;
    }
    out.kind = shell_command_kind::xcopy;
    return count == 1 || count == 2;
}

bool parse_program(const std::vector<token>& t, size_t at, shell_command& out) {
    const token& name = t[at];
    if (name.kind != token_kind::word || name.text.empty() ||
        name.bare.find_first_of(",;=") != std::string::npos)
        return false;
    out.kind = shell_command_kind::program;
    out.program = name.text;
    out.program_text = name.raw;
    size_t i = at + 1;
    // Program operands are not checked for , ; or =, so a list such as
    // PT_PT=partition.bin,CER_TBL=certable.bin arrives as one argument.
    for (; i < t.size() && t[i].kind == token_kind::word; ++i)
        out.operands.push_back(t[i].text);
    // sort is the only accepted pipe target and takes no operands. For nm.exe application.ntz |
    // sort > out.map the index goes from 1 to 2 past the operand, to 4 past the sort and to 6 past
    // the file, which is the token count.
    if (i < t.size() && t[i].kind == token_kind::pipe) {
        if (i + 1 >= t.size() || !is_keyword(t[i + 1], "sort"))
            return false;
        out.pipe_to_sort = true;
        i += 2;
    }
    if (i < t.size() && t[i].kind == token_kind::redirect) {
        if (i + 1 >= t.size() || t[i + 1].kind != token_kind::word || t[i + 1].text.empty())
            return false;
        out.redirected = true;
        out.output_file = t[i + 1].text;
        i += 2;
    }
    // Tokens left over, such as a word after the output file, refuse the line.
    return i == t.size();
}

} // namespace

bool parse_shell_line(const std::string& line, shell_command& out) {
    // Starting from a fresh value keeps operands of an earlier line out of a reused object.
    out = shell_command{};
    std::vector<token> t;
    if (!tokenize(line, t))
        return false;
    if (t.empty())
        return true;
    size_t at = 0;
    if (is_keyword(t[0], "if")) {
        // Four tokens are the least: if, exist, the pattern and a command, which also makes t[3]
        // valid below.
        if (t.size() < 4 || !is_keyword(t[1], "exist") || !plain_operand(t[2]))
            return false;
        out.conditional = true;
        out.condition_pattern = t[2].text;
        at = 3;
        // Without this test a second if would be taken for a program's name.
        if (is_keyword(t[at], "if"))
            return false;
    }
    if (is_keyword(t[at], "del") || is_keyword(t[at], "copy") || is_keyword(t[at], "xcopy"))
        return parse_builtin(t, at, out);
    return parse_program(t, at, out);
}
