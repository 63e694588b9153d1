#include "shell_names.h"

#include <algorithm>
#include <cctype>
#include <dirent.h>
#include <sys/stat.h>

namespace {

char fold(char c) {
    // tolower is undefined for negative values, which a plain char can hold, hence the cast.
    return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
}

// lstat does not follow links, so a dangling link still counts as an entry.
bool exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

std::vector<std::string> folder_entries(const std::string& folder) {
    std::vector<std::string> names;
    DIR* d = opendir(folder.empty() ? "." : folder.c_str());
    if (!d)
        return names;
    while (dirent* e = readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != "..")
            names.push_back(n);
    }
    closedir(d);
    // The order Windows lists a folder in, which decides where an xcopy that fails stops: letters compared
    // as capitals (so _ and [ come after them), names equal but for case in byte order.
    std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
        size_t common = std::min(a.size(), b.size());
        for (size_t i = 0; i < common; ++i) {
            int x = std::toupper(static_cast<unsigned char>(a[i])),
                y = std::toupper(static_cast<unsigned char>(b[i]));
            if (x != y)
                return x < y;
        }
        return a.size() != b.size() ? a.size() < b.size() : a < b;
    });
    return names;
}

std::string join(const std::string& folder, const std::string& name) {
    // Adding a separator to an empty folder would turn a relative name into an absolute one.
    if (folder.empty())
        return name;
    return folder.back() == '/' ? folder + name : folder + "/" + name;
}

bool only_blanks_and_dots(const std::string& part) {
    return part.find_first_not_of(" .") == std::string::npos;
}

// Windows drops every trailing blank and dot from the last part of a name; a part of nothing but blanks
// and dots is left as written.
std::string without_trailing_blanks_and_dots(std::string part) {
    if (!only_blanks_and_dots(part))
        part.erase(part.find_last_not_of(" .") + 1);
    return part;
}

// From a part that a separator follows, Windows drops one trailing dot only, and no blank.
std::string without_one_trailing_dot(std::string part) {
    if (!only_blanks_and_dots(part) && part.back() == '.')
        part.pop_back();
    return part;
}

} // namespace

bool equal_ignoring_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return fold(x) == fold(y); });
}

bool has_wildcard(std::string_view name) {
    return name.find_first_of("*?") != std::string_view::npos;
}

bool wildcard_match(std::string_view pattern, std::string_view name) {
    size_t p = 0, n = 0;
    size_t star = std::string_view::npos, resume = 0;
    while (n < name.size()) {
        // A * in the pattern is a wildcard also where the name holds a * of its own.
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            resume = n;
        } else if (p < pattern.size() && (pattern[p] == '?' || fold(pattern[p]) == fold(name[n]))) {
            ++p;
            ++n;
        } else if (star != std::string_view::npos) {
            p = star + 1;
            n = ++resume;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*')
        ++p;
    return p == pattern.size();
}

bool line_sorts_before(const std::string& a, const std::string& b) {
    size_t common = std::min(a.size(), b.size());
    for (size_t i = 0; i < common; ++i) {
        char x = fold(a[i]), y = fold(b[i]);
        if (x != y)
            return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
    }
    if (a.size() != b.size())
        return a.size() < b.size();
    return a < b;
}

std::string posix_path(const std::string& name) {
    std::string written = name;
    std::replace(written.begin(), written.end(), '\\', '/');
    bool absolute = !written.empty() && written[0] == '/';
    // The parts as Windows reads them from the text alone, before it looks at the disk: a folder named
    // before ".." need not exist.
    std::vector<std::string> parts;
    size_t start = 0;
    while (start < written.size()) {
        size_t end = written.find('/', start);
        bool last = end == std::string::npos;
        if (last)
            end = written.size();
        std::string part = written.substr(start, end - start);
        start = end + 1;
        if (part.empty() || part == ".")
            continue;
        if (part == "..") {
            if (!parts.empty() && parts.back() != "..")
                parts.pop_back();
            else if (!absolute)
                parts.push_back(part); // above the current folder, which the system resolves
            continue;
        }
        parts.push_back(last ? without_trailing_blanks_and_dots(part) : without_one_trailing_dot(part));
    }
    std::string path = absolute ? "/" : "";
    bool found_so_far = true;
    for (const auto& part : parts) {
        std::string candidate = join(path, part);
        if (found_so_far && part != ".." && !exists(candidate)) {
            found_so_far = false;
            for (const auto& entry : folder_entries(path)) {
                if (equal_ignoring_case(entry, part)) {
                    candidate = join(path, entry);
                    found_so_far = true;
                    break;
                }
            }
        }
        path = candidate;
    }
    if (path.empty() && !written.empty())
        path.push_back('.'); // the name came back to the current folder
    if (!written.empty() && written.back() == '/' && path.back() != '/')
        path += '/';
    return path;
}

std::vector<std::string> matching_paths(const std::string& pattern) {
    std::string written = pattern;
    std::replace(written.begin(), written.end(), '\\', '/');
    size_t cut = written.find_last_of('/');
    std::string last = cut == std::string::npos ? written : written.substr(cut + 1);
    std::vector<std::string> found;
    // Without a wildcard the result holds at most one path, and a name that does not exist gives
    // none.
    if (!has_wildcard(last)) {
        std::string path = posix_path(written);
        if (!path.empty() && exists(path))
            found.push_back(path);
        return found;
    }
    // The cut keeps the separator, so \* lists the root; without it the folder would be empty and
    // mean the current one.
    std::string folder = cut == std::string::npos ? "" : posix_path(written.substr(0, cut + 1));
    for (const auto& entry : folder_entries(folder))
        if (wildcard_match(last, entry))
            found.push_back(join(folder, entry));
    return found;
}

std::string base_name(const std::string& path) {
    std::string p = path;
    // Trailing separators go first, so a/b/ gives b; the size test stops at a lone /, which gives
    // an empty name.
    while (p.size() > 1 && p.back() == '/')
        p.pop_back();
    size_t cut = p.find_last_of('/');
    return cut == std::string::npos ? p : p.substr(cut + 1);
}

bool windows_can_name(std::string_view name) {
    for (char c : name)
        if (static_cast<unsigned char>(c) < 0x20 ||
            std::string_view("*?<>|\"").find(c) != std::string_view::npos)
            return false;
    return true;
}

std::string entry_path(const std::string& folder, const std::string& name) {
    std::string found = join(folder, name);
    if (exists(found))
        return found;
    for (const auto& entry : folder_entries(folder))
        if (equal_ignoring_case(entry, name))
            return join(folder, entry);
    return found;
}
