// File names as the Windows interpreter sees them, on a POSIX file system: backslashes separate folders,
// letter case does not matter, * and ? match in the last part of a name.
#pragma once

#include <string>
#include <string_view>
#include <vector>

bool equal_ignoring_case(std::string_view a, std::string_view b);
bool has_wildcard(std::string_view name);
// * stands for any run of characters, ? for one character, letters match in either case.
bool wildcard_match(std::string_view pattern, std::string_view name);

// Orders lines as the Windows sort does: letter case ignored; lines equal but for case in byte order.
bool line_sorts_before(const std::string& a, const std::string& b);

// The POSIX path of a name written with either separator, read as Windows reads it. First by the text
// alone: "." goes and ".." takes the part before it away (in a relative name, ".." that reaches above its
// start stays); a part that a separator follows loses one trailing dot, the last part every trailing blank
// and dot; a part of nothing but blanks and dots stays as written. Then on the disk: each part that does
// not exist as written takes the name of an entry that differs only in letter case; the parts from the
// first one missing on are kept as written. A trailing separator is kept.
std::string posix_path(const std::string& name);

// The existing entries that a name or pattern (wildcards in its last part) stands for, in the order
// Windows lists them.
std::vector<std::string> matching_paths(const std::string& pattern);

// The last part of a POSIX path.
std::string base_name(const std::string& path);

// False for a name Windows cannot open: one holding * ? < > | " or a control character. Such a name shows
// in a folder's listing and matches a pattern, but every command on it fails.
bool windows_can_name(std::string_view name);

// The entry of folder called name, in any letter case, or folder/name when there is none; name is taken
// as it is, wildcard characters included.
std::string entry_path(const std::string& folder, const std::string& name);
