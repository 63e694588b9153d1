/*
 * Reads the command line from left to right into one sim_options and stops at the first argument
 * it cannot take. Bare switches are handled first, and every other option consumes the argument
 * after it. Fault and bad-block values go to helpers that write straight into the board
 * configuration. A refusal prints its reason and passes false up to the caller, but fields set by
 * earlier arguments stay changed.
 */
#include "sim_options.h"

#include <cstdio>
#include <cstdlib>
#include <optional>

namespace {

// Base 0 lets the prefix choose the radix: "16" and "0x10" both give 16, while "010" gives 8. An
// overflowing number comes back as the largest long long, so callers must apply their own upper
// limit.
std::optional<long long> whole_number(const std::string& text) {
    if (text.empty())
        return std::nullopt;
    char* end = nullptr;
    long long v = std::strtoll(text.c_str(), &end, 0);
    // Text without digits leaves end at its start, so this test refuses it along with trailing
    // characters such as the "k" in "64k".
    if (*end != '\0' || v < 0)
        return std::nullopt;
    return v;
}

bool fail(const std::string& why) {
    std::fprintf(stderr, "boardsim: %s\n", why.c_str());
    return false;
}

// Takes NAME or NAME=NUMBER. "nak-frame=3" splits into the name "nak-frame" and the value 3, while
// "nak-frame=" is refused because the number is empty.
bool take_fault(const std::string& text, board_config& b) {
    size_t eq = text.find('=');
    std::string name = text.substr(0, eq);
    std::optional<long long> value;
    if (eq != std::string::npos) {
        value = whole_number(text.substr(eq + 1));
        // This limit keeps the later casts to int and uint32_t from changing the value.
        if (!value || *value > INT32_MAX)
            return fail("bad value in --fault " + text);
    }
    struct flag {
        const char* name;
        bool board_config::*field;
    };
    static const flag flags[] = {
        {"silent", &board_config::silent},
        {"miss-first-ping", &board_config::miss_first_ping},
        {"no-ucfg-ok", &board_config::no_ucfg_ok},
        {"no-transfer-ok", &board_config::no_transfer_ok},
        {"wrong-digest", &board_config::wrong_digest},
        {"k7-hash-prompt", &board_config::k7_hash_prompt},
        {"checksum", &board_config::checksum_mode},
    };
    for (const flag& f : flags) {
        if (name == f.name) {
            if (value)
                return fail("--fault " + name + " takes no value");
            b.*f.field = true;
            return true;
        }
    }
    if (!value)
        return fail("unknown fault or missing value: " + text);
    int v = static_cast<int>(*value);
    // Repeated nak-frame faults add up; for the other numeric faults the last value wins.
    if (name == "nak-frame")
        b.nak_frames.insert(v);
    else if (name == "cancel-at-frame")
        b.cancel_at_frame = v;
    else if (name == "silent-after-frame")
        b.silent_after_frame = v;
    else if (name == "erase-delay-ms")
        b.erase_delay_ms = static_cast<uint32_t>(v);
    else if (name == "turnaround-ms")
        b.turnaround_ms = static_cast<uint32_t>(v);
    else
        return fail("unknown fault: " + name);
    return true;
}

bool take_bad_block(const std::string& text, board_config& b) {
    size_t colon = text.find(':');
    auto block = whole_number(text.substr(0, colon));
    // Without a colon, substr has taken the whole text as the number, so "5" alone parses and must
    // be refused here. Valid blocks run from 0 to 1023.
    if (colon == std::string::npos || !block || *block >= 1024)
        return fail("bad --bad-block " + text);
    std::string kind = text.substr(colon + 1);
    if (kind == "stuck")
        b.bad_blocks[static_cast<int>(*block)] = bad_block_kind::stuck;
    else if (kind == "corrupt")
        b.bad_blocks[static_cast<int>(*block)] = bad_block_kind::corrupt;
    else if (kind == "noerase")
        b.bad_blocks[static_cast<int>(*block)] = bad_block_kind::noerase;
    else if (kind == "frozen")
        b.bad_blocks[static_cast<int>(*block)] = bad_block_kind::frozen;
    else if (kind == "corrupt-spare")
        b.bad_blocks[static_cast<int>(*block)] = bad_block_kind::corrupt_spare;
    else
        return fail("bad --bad-block kind: " + kind);
    return true;
}

} // namespace

bool parse_sim_options(int argc, char** argv, sim_options& o) {
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--nand") {
            o.board.nand = true;
            continue;
        }
        if (arg == "--pace") {
            o.pace = true;
            continue;
        }
        if (i + 1 >= argc)
            return fail("unknown option or missing value: " + arg);
        // The next argument is taken as it stands, even if it looks like an option: "--link
        // --pace" sets the link to "--pace".
        std::string value = argv[++i];
        if (arg == "--link") {
            o.link = value;
        } else if (arg == "--log") {
            o.log = value;
        } else if (arg == "--nor-dump") {
            o.nor_dump = value;
        } else if (arg == "--nand-dump") {
            o.nand_dump = value;
        } else if (arg == "--nor-image") {
            o.nor_image = value;
        } else if (arg == "--nand-image") {
            o.nand_image = value;
        } else if (arg == "--nor-size") {
            auto n = whole_number(value);
            // The upper limit, 2147483648, is itself accepted and still fits in uint32_t.
            if (!n || *n == 0 || *n > (1ll << 31))
                return fail("bad --nor-size " + value);
            o.board.nor_size = static_cast<uint32_t>(*n);
        } else if (arg == "--bad-block") {
            if (!take_bad_block(value, o.board))
                return false;
        } else if (arg == "--fault") {
            if (!take_fault(value, o.board))
                return false;
        } else if (arg == "--wake-keyword") {
            o.board.wake_keyword = value;
        } else if (arg == "--prompt") {
            o.board.download_prompt = value;
        } else {
            return fail("unknown option: " + arg);
        }
    }
    return true;
}
