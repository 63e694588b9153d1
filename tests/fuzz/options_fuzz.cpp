// Fuzz target of parse_options. The input is a command line: arguments separated by NUL bytes. Besides
// what the sanitizers catch, every accepted command line must leave the record in a state the flows
// can run on, and every text field must be one of the arguments or empty.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "options.h"

// parse_options makes the cursor visible after the usage text; there is no console here.
void platform_set_cursor_visible(bool) {}

namespace {

bool is_argument_or_empty(const char* text, const std::vector<char*>& argv) {
    if (text == nullptr)
        return false;
    if (text[0] == '\0')
        return true;
    for (size_t i = 1; i < argv.size(); ++i)
        if (text == argv[i])
            return true;
    return false;
}

bool is_flag(int32_t v) {
    return v == 0 || v == 1;
}

void check(bool condition, const char* what) {
    if (!condition) {
        std::fprintf(stderr, "options_fuzz: %s\n", what);
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The usage text is printed for most inputs; it would drown the engine's own output.
    if (!std::freopen("/dev/null", "w", stdout))
        std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Each argument in an allocation of its own, so a read past an argument's end is caught.
    std::vector<std::string> words(1);
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == '\0')
            words.emplace_back();
        else
            words.back().push_back(static_cast<char>(data[i]));
    }
    std::vector<char*> argv;
    std::vector<std::vector<char>> storage;
    storage.push_back({'s', 'e', 'r', 'i', 'a', 'l', 'l', 'o', 'a', 'd', '\0'});
    for (const std::string& w : words) {
        storage.emplace_back(w.begin(), w.end());
        storage.back().push_back('\0');
    }
    for (auto& s : storage)
        argv.push_back(s.data());
    argv.push_back(nullptr);

    // One run of the program parses once, from the load-time record.
    download_options = download_options_t{};
    int result = parse_options(static_cast<int>(argv.size() - 1), argv.data());
    argv.pop_back();
    const download_options_t& o = download_options;

    check(result == 0 || result == -1, "result other than 0 or -1");
    check(is_argument_or_empty(o.port_name, argv), "port_name is no argument");
    check(is_argument_or_empty(o.fw_file, argv), "fw_file is no argument");
    check(is_argument_or_empty(o.log_file, argv), "log_file is no argument");
    check(is_argument_or_empty(o.partial_type, argv), "partial_type is no argument");
    check(o.erase_mode >= -1 && o.erase_mode <= 1, "erase_mode out of range");
    check(o.sw_download_chip >= 0 && o.sw_download_chip <= 2, "sw_download_chip out of range");
    check(is_flag(o.verify_hash) && is_flag(o.reset_after) && is_flag(o.verify_only) &&
              is_flag(o.hash_with_offset) && is_flag(o.nand_mode) && is_flag(o.uart_boot) &&
              is_flag(o.gen_mp_image) && is_flag(o.ftl_write) && is_flag(o.dump_flash),
          "a flag other than 0 or 1");
    int32_t x = o.xmodem_mode;
    check(x == 1 || x == 4 || x == 8 || x == 16 || x == 32, "xmodem_mode not a frame size");
    if (result == 0) {
        check(o.port_name[0] != '\0', "accepted without a port");
        check(o.erase_mode >= 0 || (o.fw_file[0] != '\0' && o.baud_rate != 0),
              "accepted a download without image or baud rate");
    }
    return 0;
}
