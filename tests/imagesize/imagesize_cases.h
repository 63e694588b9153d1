// The cases both targets must agree on. Each case prepares a folder and names the arguments.
#pragma once

#include <filesystem>
#include <ostream>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "process.h"

struct imagesize_case {
    std::string name;
    // Builds the fixture under root and returns the arguments (folders as Linux paths; the Wine
    // test turns them into Windows paths).
    std::vector<std::string> (*prepare)(const std::string& root);
    bool path_args;   // the arguments are folders to translate for Wine
    int status;       // low 8 bits
    std::string line; // expected output without its line end; empty: nothing printed
};

inline void PrintTo(const imagesize_case& c, std::ostream* os) {
    *os << c.name;
}

inline std::vector<std::string> no_argument(const std::string&) {
    return {};
}

inline std::vector<std::string> missing_image(const std::string& root) {
    return {root};
}

inline std::vector<std::string> empty_image(const std::string& root) {
    write_file(root + "/flash_ntz.bin", "");
    return {root};
}

inline std::vector<std::string> five_bytes(const std::string& root) {
    write_file(root + "/flash_ntz.bin", "12345");
    return {root};
}

inline std::vector<std::string> sparse_3gib(const std::string& root) {
    std::filesystem::path p = root + "/flash_ntz.bin";
    write_file(p.string(), "");
    std::filesystem::resize_file(p, 3ull << 30);
    return {root};
}

inline std::vector<std::string> folder_with_blanks(const std::string& root) {
    std::string dir = root + "/out folder with blanks";
    std::filesystem::create_directories(dir);
    write_file(dir + "/flash_ntz.bin", std::string(1234, 'x'));
    return {dir};
}

inline std::vector<std::string> trailing_separator(const std::string& root) {
    write_file(root + "/flash_ntz.bin", std::string(77, 'x'));
    return {root + "/"};
}

inline std::vector<std::string> second_argument(const std::string& root) {
    write_file(root + "/flash_ntz.bin", std::string(9, 'x'));
    return {root, root + "/elsewhere"};
}

inline std::vector<std::string> image_is_a_folder(const std::string& root) {
    std::filesystem::create_directories(root + "/flash_ntz.bin");
    return {root};
}

// Opening a named pipe for reading waits for a writer, which never comes here.
inline std::vector<std::string> image_is_a_named_pipe(const std::string& root) {
    mkfifo((root + "/flash_ntz.bin").c_str(), 0644);
    return {root};
}

inline std::vector<std::string> folder_too_long(const std::string& root) {
    write_file(root + "/flash_ntz.bin", "abc");
    // Ends in the real folder, so only the length can make the run print nothing.
    std::string arg = root;
    while (arg.size() < 520)
        arg += "/.";
    return {arg};
}

inline const std::vector<imagesize_case>& imagesize_cases() {
    static const std::vector<imagesize_case> cases = {
        {"no_argument", no_argument, false, 255, ""},
        {"missing_image", missing_image, true, 0, ""},
        {"empty_image", empty_image, true, 0, "flash_ntz 0"},
        {"five_bytes", five_bytes, true, 0, "flash_ntz 5"},
        {"sparse_3gib", sparse_3gib, true, 0, "flash_ntz 3221225472"},
        {"folder_with_blanks", folder_with_blanks, true, 0, "flash_ntz 1234"},
        {"trailing_separator", trailing_separator, true, 0, "flash_ntz 77"},
        {"second_argument", second_argument, true, 0, "flash_ntz 9"},
        {"image_is_a_folder", image_is_a_folder, true, 0, ""},
        {"image_is_a_named_pipe", image_is_a_named_pipe, true, 0, ""},
        {"folder_too_long", folder_too_long, true, 0, ""},
    };
    return cases;
}
