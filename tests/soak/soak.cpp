// soak: a seeded series of runs of the real serialload against the board simulator, each with faults
// drawn at random, NOR and NAND. Every run must end before a deadline derived from the protocol's
// time-outs, with the exit status and final line that its fault calls for, and the simulator's flash
// must hold nothing that the run did not report as written:
//   - NOR: a run that succeeds leaves the image (and the fill of its last frame) at its address and
//     nothing else changed; a run that fails leaves every byte either as it was or as the image has it.
//   - NAND: every part of the image is listed in the partition table, every block the table lists
//     holds that part's data, the table's copies agree with it, and each control block holds the
//     control information, is marked bad, or was never written.
//
//   soak --seed S --runs N [--short] [--case I | --scenario K | --list]
//
// The same seed gives the same cases. Prints one line per run; on any mismatch it names the seed and
// the case (rerun it alone with --case I) and exits 1. A failing run's folder is kept, its flash dumps
// only when SOAK_KEEP_DUMPS is set.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "image_builder.h"
#include "nand_layout.h"
#include "process.h"
#include "sim_runner.h"

namespace {

// splitmix64: the same numbers on every platform and library, so a seed names the same series.
struct draw {
    uint64_t state;
    uint64_t next() {
        uint64_t z = (state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    int between(int lo, int hi) { return lo + int(next() % uint64_t(hi - lo + 1)); } // inclusive
    bool chance(int percent) { return between(1, 100) <= percent; }
    template <typename T> const T& pick(const std::vector<T>& v) { return v[next() % v.size()]; }
};

std::string random_bytes(draw& d, size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i += 8) {
        uint64_t v = d.next();
        for (size_t k = 0; k < 8 && i + k < n; ++k)
            s[i + k] = static_cast<char>(v >> (8 * k));
    }
    return s;
}

// Exit status of a serialload result as the process shows it (low 8 bits).
int status_byte(int code) {
    return code & 0xFF;
}

struct soak_case {
    std::string what; // one line: kind, options, faults
    bool nand = false;
    std::vector<std::string> sim_args;
    std::vector<std::string> args; // "{port}" becomes the simulator's pty
    std::map<std::string, std::string> files;
    bool nand_preload = false;
    std::string nor_preload; // initial NOR bytes (empty: erased)
    int status = 0;
    std::string final_line;            // "" when the run must print none
    std::vector<std::string> messages; // texts the output must hold
    int disconnects = 0; // "disc" lines the board must see: after a loader boot, and at the end of a -r run
    int deadline_ms = 0;
    // Flash checks, given the dumps; a description of the first mismatch, or "".
    std::function<std::string(const std::string& nor)> check_nor;
    std::function<std::string(const nand_device& dev, const nand_device& before)> check_nand;
};

// ---------------------------------------------------------------------------------------------------
// NOR

constexpr uint32_t nor_bytes = 16u << 20;

// The NOR after a successful download of image at address in frames of s bytes: the board stores whole
// frames, so a short last frame leaves 0x1A and zeros after the image.
std::string nor_after(const std::string& before, const std::string& image, uint32_t address, size_t s) {
    std::string nor = before;
    size_t frames = (image.size() + s - 1) / s;
    std::string written = image;
    if (written.size() < frames * s) {
        written.push_back('\x1A');
        written.resize(frames * s, '\0');
    }
    nor.replace(address, std::min(written.size(), nor.size() - address),
                written.substr(0, std::min(written.size(), nor.size() - address)));
    return nor;
}

std::string first_nor_difference(const std::string& got, const std::string& want) {
    if (got.size() != want.size())
        return "NOR dump of " + std::to_string(got.size()) + " bytes";
    auto m = std::mismatch(got.begin(), got.end(), want.begin());
    if (m.first == got.end())
        return "";
    char text[120];
    std::snprintf(text, sizeof text, "NOR byte 0x%zx: got 0x%02x, want 0x%02x", size_t(m.first - got.begin()),
                  static_cast<unsigned char>(*m.first), static_cast<unsigned char>(*m.second));
    return text;
}

// Each byte either as before or as the complete download would have left it.
std::string nor_only_image_bytes(const std::string& got, const std::string& before,
                                 const std::string& after) {
    if (got.size() != before.size())
        return "NOR dump of " + std::to_string(got.size()) + " bytes";
    for (size_t i = 0; i < got.size(); ++i) {
        if (got[i] != before[i] && got[i] != after[i]) {
            char text[120];
            std::snprintf(text, sizeof text, "NOR byte 0x%zx is 0x%02x: neither what it held nor the image",
                          i, static_cast<unsigned char>(got[i]));
            return text;
        }
    }
    return "";
}

soak_case nor_download_case(draw& d, bool short_series) {
    soak_case c;
    const int kib = d.pick(std::vector<int>{1, 4, 8, 16, 32});
    const size_t s = size_t(kib) * 1024;
    size_t length = size_t(d.between(1, 300 * 1024));
    if (d.chance(15))
        length = s * size_t(d.between(1, 8)); // exactly whole frames: no fill
    const uint32_t address = uint32_t(d.between(0, 64)) * 0x10000u;
    const int frames = int((length + s - 1) / s);
    const bool verify = d.chance(40);
    const bool with_offset = verify && d.chance(50);
    const bool reset = d.chance(30);
    const int turnaround = d.chance(30) ? d.between(1, 5) : 0;
    // A flash loader booted first: its frames (always 1 KiB) come before the image's.
    const bool loader = d.chance(25);
    const int loader_frames = loader ? d.between(1, 24) : 0;
    // "-n nyx5" against a NOR part: the flash-type probe finds it and the run goes on as a NOR run.
    const bool probe = !loader && d.chance(10);

    std::string image = random_bytes(d, length);
    c.files["image.bin"] = image;
    c.args = {"-p", "{port}", "-f", "image.bin", "-b", "1500000"};
    if (loader) {
        c.files["flash_loader_nor.bin"] =
            random_bytes(d, size_t(loader_frames) * 1024 - size_t(d.between(0, 1000)));
        c.args.push_back("-U"); // before -x, which would otherwise be overruled
    }
    c.args.insert(c.args.end(), {"-x", std::to_string(kib)});
    if (probe)
        c.args.insert(c.args.end(), {"-n", "nyx5"});
    char offset[32];
    std::snprintf(offset, sizeof offset, "0x%x", address);
    c.args.insert(c.args.end(), {"-s", offset});
    if (verify) {
        c.args.push_back("-v");
        if (with_offset)
            c.args.push_back("nyx5");
    }
    if (reset)
        c.args.push_back("-r");
    if (turnaround)
        c.sim_args.insert(c.sim_args.end(), {"--fault", "turnaround-ms=" + std::to_string(turnaround)});

    std::vector<std::string> faults = {"none",           "none",      "miss-first-ping", "silent",
                                       "no-ucfg-ok",     "nak-frame", "nak-frame",       "cancel-at-frame",
                                       "no-transfer-ok", "checksum"};
    if (verify)
        faults.push_back("wrong-digest");
    if (!short_series)
        faults.push_back("silent-after-frame");
    const std::string fault = d.pick(faults);
    std::string fault_arg = fault;
    int k = d.between(1, loader_frames + frames);
    const bool in_loader = k <= loader_frames;
    if (fault == "nak-frame" || fault == "cancel-at-frame" || fault == "silent-after-frame")
        fault_arg += "=" + std::to_string(k);
    if (fault != "none")
        c.sim_args.insert(c.sim_args.end(), {"--fault", fault_arg});

    // Replies: ping, ucfg, start byte, one per frame, the end; a digest check adds two. A loader boot
    // adds its own handshake, frames and pause.
    int wait_ms = 3000 + turnaround * (frames + 8) + (loader ? 1500 + turnaround * (loader_frames + 8) : 0);
    if (probe)
        wait_ms += 5000; // the reset sequences' pauses and boot-text reads, and the query
    bool ok = false;
    bool loader_ok = loader;
    std::string label = "upload";
    if (fault == "none" || fault == "nak-frame" || fault == "checksum") {
        ok = true;
    } else if (fault == "miss-first-ping") {
        ok = true;
        c.messages.push_back("ping fail \n\r");
        wait_ms += 1000;
    } else if (fault == "silent") {
        c.status = loader ? -2 : -3;
        c.messages = {"ping fail \n\r", "ping retry fail \n\r"};
        loader_ok = false;
        wait_ms += 2000;
    } else if (fault == "no-ucfg-ok") {
        c.status = loader ? -2 : -3;
        c.messages = {"ucfg fail\n\r"};
        loader_ok = false;
        wait_ms += 1000;
    } else if (fault == "cancel-at-frame" || fault == "no-transfer-ok") {
        // The cancelled or unconfirmed transfer shows only as the missing "OK": of the loader, or of
        // the image.
        bool loader_hit = loader && (fault == "no-transfer-ok" || in_loader);
        c.status = loader_hit ? -4 : -8;
        loader_ok = loader_ok && !loader_hit;
        wait_ms += 1000;
    } else if (fault == "silent-after-frame") {
        c.status = loader && in_loader ? -4 : -8; // 25 attempts of the frame, then the "OK" wait
        loader_ok = loader_ok && !in_loader;
        wait_ms += 25 * 1000 + 1000 + 1000;
    } else if (fault == "wrong-digest") {
        c.status = with_offset ? -6 : -7;
        c.messages = {"hash not match\n\r"};
        wait_ms += 200;
    }
    if (ok && verify)
        c.messages.push_back("hash match\n\r");
    if (probe && fault == "silent") {
        // No answer to the probe's query: taken for NAND, whose handshake then fails.
        c.status = -1;
        label = "nand download";
        loader_ok = false;
        c.messages = {"ping fail \n\r", "ping retry fail \n\r"};
    }
    if (loader && !loader_ok) {
        // A failed loader boot ends the run before the flow, and its port is closed: no reset follows.
        label = "Uart boot";
        c.messages.push_back("NOR flashloader loading fail\n\r");
    }
    c.final_line = ok ? (reset ? label + " success\r" : "") : label + " fail\r";
    c.disconnects = (loader_ok ? 1 : 0) + (reset && (!loader || loader_ok) ? 1 : 0);
    c.deadline_ms = wait_ms * 3 / 2 + 5000;

    const std::string before(nor_bytes, '\xFF');
    const std::string after = nor_after(before, image, address, s);
    if (ok)
        c.check_nor = [after](const std::string& got) { return first_nor_difference(got, after); };
    else
        c.check_nor = [before, after](const std::string& got) {
            return nor_only_image_bytes(got, before, after);
        };

    char what[200];
    std::snprintf(what, sizeof what, "nor %zu bytes at 0x%x%s -x %d%s%s%s%s turnaround %d fault %s", length,
                  address,
                  loader ? (" -U (" + std::to_string(loader_frames) + " loader frames)").c_str() : "", kib,
                  verify ? " -v" : "", with_offset ? " nyx5" : "", reset ? " -r" : "",
                  probe ? " -n nyx5" : "", turnaround, fault_arg.c_str());
    c.what = what;
    return c;
}

soak_case nor_erase_case(draw& d) {
    soak_case c;
    c.nor_preload = random_bytes(d, 256 * 1024);
    const bool chip = d.chance(50);
    const bool reset = d.chance(30);
    const int timeout = d.pick(std::vector<int>{400, 800, 1500});
    const bool late = d.chance(40);
    const int delay = late ? timeout + d.between(300, 600) : d.between(0, timeout / 4);
    c.sim_args = {"--fault", "erase-delay-ms=" + std::to_string(delay)};
    c.args = {"-p", "{port}", "-i", "0", "-T", std::to_string(timeout)};
    uint32_t start = 0, end = 0;
    if (chip) {
        c.args.insert(c.args.end(), {"-e", "chip"});
    } else {
        start = uint32_t(d.between(0, 31)) * 0x1000u;
        end = start + uint32_t(d.between(1, 16)) * 0x1000u;
        char a[32], b[32];
        std::snprintf(a, sizeof a, "0x%x", start);
        std::snprintf(b, sizeof b, "0x%x", end);
        c.args.insert(c.args.end(), {"-e", a, b});
        char line[80];
        std::snprintf(line, sizeof line, "sector erase from %x to %x\n\r", start, end);
        c.messages.push_back(line);
    }
    if (reset)
        c.args.push_back("-r");
    if (late) {
        c.status = -1;
        c.messages.push_back("ceras cmd fail\n\r");
        c.final_line = "erase fail\r";
    } else {
        c.final_line = chip || reset ? "erase success\r" : "";
    }
    c.disconnects = reset ? 1 : 0;
    c.deadline_ms = (timeout + 1000) * 3 / 2 + 5000;

    std::string before(nor_bytes, '\xFF');
    before.replace(0, c.nor_preload.size(), c.nor_preload);
    std::string erased = before;
    if (chip)
        erased.assign(nor_bytes, '\xFF');
    else
        std::fill(erased.begin() + start, erased.begin() + end, '\xFF');
    if (!late)
        c.check_nor = [erased](const std::string& got) { return first_nor_difference(got, erased); };
    else // the erase may or may not have happened; nothing beyond its range may change
        c.check_nor = [before, erased](const std::string& got) {
            return nor_only_image_bytes(got, before, erased);
        };

    char what[160];
    std::snprintf(what, sizeof what, "erase %s 0x%x-0x%x -T %d%s erase-delay %d", chip ? "chip" : "sector",
                  start, end, timeout, reset ? " -r" : "", delay);
    c.what = what;
    return c;
}

// ---------------------------------------------------------------------------------------------------
// NAND

struct table_record {
    uint16_t type_id;
    int block_w_total;
    int record_index;
    std::vector<int> blocks;
};

uint16_t le16(const std::string& s, size_t at) {
    return static_cast<uint16_t>(static_cast<unsigned char>(s[at]) | static_cast<unsigned char>(s[at + 1])
                                                                         << 8);
}

bool page_is_marked_bad(const nand_device& dev, int block) {
    return static_cast<unsigned char>(dev.raw[dev.page_at(block * pages_per_block) + page_data_bytes]) !=
           0xFF;
}

bool block_is_erased(const nand_device& dev, int block) {
    const size_t at = size_t(block) * block_bytes;
    return std::all_of(dev.raw.begin() + long(at), dev.raw.begin() + long(at + block_bytes),
                       [](char c) { return c == '\xFF'; });
}

// The part's block q as the part writer lays it: data pages with FF typeLow FF FF and 60 x FF, the rest
// of the block erased.
std::string expected_part_block(const placed_part& p, int q) {
    std::string block(block_bytes, '\xFF');
    for (int j = 0; j < pages_per_block; ++j) {
        size_t from = (size_t(q) * pages_per_block + size_t(j)) * page_data_bytes;
        if (from >= p.bytes.size())
            break;
        size_t n = std::min(page_data_bytes, p.bytes.size() - from);
        block.replace(size_t(j) * page_bytes, n, p.bytes.substr(from, n));
        block[size_t(j) * page_bytes + page_data_bytes + 1] = static_cast<char>(p.type_id & 0xFF);
    }
    return block;
}

std::string check_nand_layout(const nand_device& dev, const std::vector<placed_part>& parts,
                              const std::string& control_info, const std::set<int>& bad_blocks,
                              bool complete) {
    if (dev.raw.size() != device_bytes)
        return "no NAND dump";
    // Control information: each of blocks 0-5 holds both pages, is marked bad, or holds nothing.
    const std::string spare4 = control_info_spare4(control_info);
    int copies = 0;
    for (int b = 0; b <= 5; ++b) {
        bool holds = true;
        for (int j = 0; j < 2; ++j) {
            int page = b * pages_per_block + j;
            holds =
                holds &&
                dev.page_data(page) == control_info.substr(size_t(j) * page_data_bytes, page_data_bytes) &&
                dev.spare(page).substr(0, 4) == spare4;
        }
        if (holds) {
            ++copies;
        } else if (!page_is_marked_bad(dev, b) && !block_is_erased(dev, b)) {
            return "control block " + std::to_string(b) +
                   " holds neither the control information nor a bad mark";
        }
    }
    int good_control_blocks = 0;
    for (int b = 0; b <= 5; ++b)
        good_control_blocks += bad_blocks.count(b) ? 0 : 1;
    if (copies == 0 && good_control_blocks > 0)
        return "no block of 0-5 holds the control information";

    // The table as the table copy finds it: the first of 16-19 carrying FF C4, passing over the
    // blocks that misbehave, which may hold an earlier download's table to the end.
    int source = -1;
    for (int b = 16; b <= 19 && source < 0; ++b) {
        if (bad_blocks.count(b))
            continue;
        std::string spare = dev.spare(b * pages_per_block);
        if (spare[0] == '\xFF' && spare[1] == '\xC4')
            source = b;
    }
    if (source < 0)
        return complete ? "no block of 16-19 carries the partition table" : "";
    const std::string table = dev.page_data(source * pages_per_block);
    if (dev.spare(source * pages_per_block).substr(0, 4) != table_spare4(table))
        return "the table in block " + std::to_string(source) + " carries a wrong CRC";
    for (int c = 20; c <= 23 && complete; ++c) {
        int page = c * pages_per_block;
        if (page_is_marked_bad(dev, c) || bad_blocks.count(c))
            continue;
        if (dev.page_data(page) != table ||
            dev.spare(page).substr(0, 4) != dev.spare(source * pages_per_block).substr(0, 4))
            return "table copy in block " + std::to_string(c) + " differs from block " +
                   std::to_string(source);
    }

    std::vector<table_record> records;
    for (int slot = 0; slot < 16; ++slot) {
        std::string r = table.substr(size_t(slot) * 128, 128);
        if (r[4] == '\xFF' && r[5] == '\xFF')
            continue;
        table_record t{le16(r, 4), le16(r, 6), le16(r, 8), {}};
        for (int i = 0; i < 48; ++i) {
            uint16_t b = le16(r, 32 + size_t(i) * 2);
            if (b == 0xFFFF)
                break;
            t.blocks.push_back(b);
        }
        records.push_back(t);
    }
    // A complete download lists every part, record by record; a run that stopped part way may have
    // stored only some records, but each one it stored must be sound.
    std::set<int> listed;
    for (const placed_part& p : parts) {
        const int total = blocks_of(p.bytes.size());
        if (total == 0)
            continue;
        char name[16];
        std::snprintf(name, sizeof name, "0x%04X", p.type_id);
        for (int r = 0; r * 48 < total; ++r) {
            const int in_record = std::min(48, total - r * 48);
            int found = 0;
            for (const table_record& t : records) {
                if (t.type_id != p.type_id || t.record_index != r)
                    continue;
                ++found;
                if (t.block_w_total != total)
                    return std::string("record of part ") + name + " gives " +
                           std::to_string(t.block_w_total) + " blocks, the part has " + std::to_string(total);
                if (int(t.blocks.size()) != in_record)
                    return std::string("record ") + std::to_string(r) + " of part " + name + " lists " +
                           std::to_string(t.blocks.size()) + " blocks of " + std::to_string(in_record);
                for (int i = 0; i < in_record; ++i) {
                    const int b = t.blocks[size_t(i)];
                    const int q = r * 48 + i;
                    if (!listed.insert(b).second)
                        return "block " + std::to_string(b) + " is listed twice";
                    if (dev.block(b) != expected_part_block(p, q))
                        return "block " + std::to_string(b) + ", listed as block " + std::to_string(q) +
                               " of part " + name + ", does not hold that data";
                }
            }
            if (found > 1 || (complete && found != 1))
                return std::string("part ") + name + " record " + std::to_string(r) + " is in the table " +
                       std::to_string(found) + " times";
        }
    }
    for (const table_record& t : records) {
        bool known = std::any_of(parts.begin(), parts.end(),
                                 [&](const placed_part& p) { return p.type_id == t.type_id; });
        if (!known) {
            char text[120];
            std::snprintf(text, sizeof text,
                          "the table holds a record of type 0x%04X that is not in the image", t.type_id);
            return text;
        }
    }
    return "";
}

std::vector<image_part> random_nand_parts(draw& d) {
    std::vector<image_part> parts;
    uint32_t at = 0x3000;
    auto place = [&](part_kind kind, size_t length, uint32_t partition) {
        parts.push_back({kind, at,
                         kind == part_kind::nn ? nn_part(length, uint32_t(d.next()))
                                               : vxm_part(length, false, uint32_t(d.next())),
                         partition});
        at = (at + partition + 0xFFF) & ~0xFFFu;
    };
    place(part_kind::boot_1, size_t(d.between(5000, 60000)), 65536);
    size_t fw1 = size_t(d.between(5000, 300000));
    place(part_kind::firmware_1, fw1, uint32_t((fw1 + 0xFFFF) & ~size_t(0xFFFF)));
    if (d.chance(60)) {
        size_t fw2 = size_t(d.between(5000, 140000));
        place(part_kind::firmware_2, fw2, uint32_t((fw2 + 0xFFFF) & ~size_t(0xFFFF)));
    }
    return parts;
}

// The device as an earlier download of other parts left it: what a board already in use holds.
const std::vector<image_part>& old_parts() {
    static const std::vector<image_part> parts = every_kind_parts();
    return parts;
}

// What one NAND run is made of; drawn at random, or fixed for the scenarios below.
struct nand_plan {
    std::vector<image_part> parts;
    uint32_t control_seed = 1;
    bool preload = false; // the device holds an earlier download
    bool reset = false;
    int turnaround = 0;
    std::vector<std::pair<int, std::string>> bad; // block, kind
    std::string fault = "none";                   // with its "=N" where it takes one
};

nand_plan draw_nand_plan(draw& d, bool short_series) {
    nand_plan p;
    p.parts = random_nand_parts(d);
    p.control_seed = uint32_t(d.between(1, 1000));
    p.preload = d.chance(30);
    p.reset = d.chance(20);
    p.turnaround = d.chance(20) ? d.between(1, 3) : 0;
    // Bad blocks among the control, table and part blocks; at most three, so the table area always
    // keeps a block of 16-19 that can carry the table.
    const std::vector<std::string> kinds = {"stuck", "corrupt", "noerase"};
    int count = d.pick(std::vector<int>{0, 0, 1, 1, 2, 3});
    std::set<int> seen;
    for (int i = 0; i < count; ++i) {
        int area = d.between(0, 2);
        int block = area == 0 ? d.between(0, 5) : area == 1 ? d.between(16, 23) : d.between(24, 34);
        const std::string& kind = d.pick(kinds);
        if (seen.insert(block).second)
            p.bad.emplace_back(block, kind);
    }
    int blocks = 0;
    for (const placed_part& part : walk_order(p.parts))
        blocks += blocks_of(part.bytes.size());
    const std::vector<std::string> faults = {
        "none",     "none",   "none",      "miss-first-ping", "nak-frame", "cancel-at-frame",
        "checksum", "silent", "no-ucfg-ok"};
    p.fault = d.pick(faults);
    if (p.fault == "nak-frame" || p.fault == "cancel-at-frame")
        p.fault += "=" + std::to_string(d.between(1, 40 + 132 * blocks));
    // A board that stops answering inside the first part's blocks (after the twelve frames of the
    // control pages): the part writer must give up on it. About 40 s a run, so not in the short series.
    if (!short_series && p.bad.empty() && d.chance(15)) {
        int first_part_blocks = blocks_of(walk_order(p.parts).front().bytes.size());
        p.fault = "silent-after-frame=" + std::to_string(d.between(13, 12 + 132 * first_part_blocks));
    }
    return p;
}

soak_case nand_case(const nand_plan& plan) {
    soak_case c;
    c.nand = true;
    std::vector<placed_part> placed = walk_order(plan.parts);
    std::string control_info = control_info_file(plan.control_seed);
    c.files["image.bin"] = build_image(plan.parts);
    c.files["flash_control_info.bin"] = control_info;
    c.nand_preload = plan.preload;
    c.args = {"-p", "{port}", "-f", "image.bin", "-b", "1500000", "-n", "nyx5"};
    if (plan.reset)
        c.args.push_back("-r");
    c.sim_args = {"--nand"};
    if (plan.turnaround)
        c.sim_args.insert(c.sim_args.end(), {"--fault", "turnaround-ms=" + std::to_string(plan.turnaround)});
    std::set<int> bad;
    std::string bad_text;
    for (const auto& [block, kind] : plan.bad) {
        bad.insert(block);
        c.sim_args.insert(c.sim_args.end(), {"--bad-block", std::to_string(block) + ":" + kind});
        bad_text += " " + std::to_string(block) + ":" + kind;
    }
    const std::string fault = plan.fault.substr(0, plan.fault.find('='));
    if (fault != "none")
        c.sim_args.insert(c.sim_args.end(), {"--fault", plan.fault});
    int blocks = 0;
    for (const placed_part& p : placed)
        blocks += blocks_of(p.bytes.size());

    // The probe's waits (about 5.7 s against a board without boot text), then per block a transfer and
    // 64 page reads; each bad block costs one more block, a cancel one more transfer and "OK" wait.
    const int replies = 300 + blocks * 200 + int(bad.size()) * 200;
    int wait_ms = 5700 + 5000 + plan.turnaround * replies + int(bad.size()) * 2000;
    const std::string label = "nand download";
    bool ok = true;
    if (fault == "miss-first-ping") {
        c.messages.push_back("ping fail \n\r");
        wait_ms += 1000;
    } else if (fault == "cancel-at-frame") {
        wait_ms += 2000;
    } else if (fault == "silent" || fault == "no-ucfg-ok") {
        ok = false;
        c.status = -1;
        c.messages.push_back(fault == "silent" ? "ping retry fail \n\r" : "ucfg fail\n\r");
        wait_ms += 2000;
    } else if (fault == "silent-after-frame") {
        // The frame's 25 attempts, the "OK" wait, the read-back's bounded empty reads.
        ok = false;
        c.status = -3;
        c.messages.push_back("the device does not answer, stop !!! \n\r");
        wait_ms += 25000 + 1000 + 3 * 3000 + 5000;
    }
    c.final_line = ok ? (plan.reset ? label + " success\r" : "") : label + " fail\r";
    c.disconnects = plan.reset ? 1 : 0;
    c.deadline_ms = wait_ms * 3 / 2 + 5000;
    if (ok || fault == "silent-after-frame") {
        c.check_nand = [placed, control_info, bad, ok](const nand_device& dev, const nand_device&) {
            return check_nand_layout(dev, placed, control_info, bad, ok);
        };
    } else {
        c.check_nand = [](const nand_device& dev, const nand_device& before) {
            return dev.raw == before.raw ? std::string()
                                         : "the device changed: " + first_difference(dev, before);
        };
    }

    char what[300];
    std::snprintf(what, sizeof what, "nand %zu parts (%d blocks)%s%s turnaround %d bad [%s ] fault %s",
                  placed.size(), blocks, plan.preload ? " on a used device" : "", plan.reset ? " -r" : "",
                  plan.turnaround, bad_text.c_str(), plan.fault.c_str());
    c.what = what;
    return c;
}

// Fixed NAND scenarios around the table area, where one block that misbehaves in a particular way
// decides what the whole table holds. Run before the drawn series (not in the short one).
std::vector<nand_plan> nand_scenarios() {
    auto three_parts = [] {
        return std::vector<image_part>{
            {part_kind::boot_1, 0x3000, vxm_part(6000, false, 41), 8192},
            {part_kind::firmware_1, 0x5000, vxm_part(9000, false, 42), 65536},
            {part_kind::firmware_2, 0x18000, vxm_part(140000, false, 43), 262144},
        };
    };
    std::vector<nand_plan> plans(5);
    // Block 16 takes no write but erases and reads back as erased: each table update finds it "good"
    // and starts from an empty table.
    plans[0].parts = three_parts();
    plans[0].bad = {{16, "stuck"}};
    // Block 16 refuses its erase and still holds the table of an earlier download.
    plans[1].parts = three_parts();
    plans[1].preload = true;
    plans[1].bad = {{16, "noerase"}};
    // Reads of block 16 come back changed: it is marked bad and the table moves on to 17 and 18.
    plans[2].parts = three_parts();
    plans[2].bad = {{16, "corrupt"}};
    // A copy block that takes no write.
    plans[3].parts = three_parts();
    plans[3].bad = {{21, "stuck"}};
    // Block 16 neither erases nor keeps a write, and holds the table of an earlier download to the end.
    plans[4].parts = three_parts();
    plans[4].preload = true;
    plans[4].bad = {{16, "frozen"}};
    return plans;
}

soak_case make_case(uint64_t seed, int index, bool short_series) {
    // Each case's stream starts from a hash of seed and index: streams of neighbouring cases must not
    // be the same numbers shifted by one.
    draw d{seed};
    d.state = d.next() ^ (uint64_t(index) * 0xD1B54A32D192ED03ull);
    d.state = d.next();
    int kind = d.between(1, 10);
    if (kind <= 5)
        return nor_download_case(d, short_series);
    if (kind <= 6)
        return nor_erase_case(d);
    return nand_case(draw_nand_plan(d, short_series));
}

// ---------------------------------------------------------------------------------------------------

struct soak_folder {
    std::string dir;
    std::string used_nand; // raw device of an earlier download, made once
    nand_device used_nand_device;
};

bool ends_with(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

std::string printable(const std::string& s) {
    std::string out;
    for (unsigned char ch : s) {
        if (ch == '\n')
            out += "\\n";
        else if (ch == '\r')
            out += "\\r";
        else if (ch < 0x20 || ch >= 0x7F) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", ch);
            out += hex;
        } else
            out += char(ch);
    }
    return out;
}

// The first mismatch of one run, or "".
std::string run_case(const soak_case& c, soak_folder& f, int index, double* seconds) {
    std::string dir = f.dir + "/run" + std::to_string(index);
    std::filesystem::create_directories(dir);
    for (const auto& [name, bytes] : c.files)
        write_file(dir + "/" + name, bytes);
    std::vector<std::string> sim_args = c.sim_args;
    if (!c.nor_preload.empty()) {
        write_file(dir + "/nor_before.bin", c.nor_preload);
        sim_args.insert(sim_args.end(), {"--nor-image", dir + "/nor_before.bin"});
    }
    if (c.nand_preload) {
        if (f.used_nand.empty()) {
            f.used_nand = f.dir + "/used_nand.bin";
            f.used_nand_device = downloaded_device(old_parts(), control_info_file(3));
            write_file(f.used_nand, f.used_nand_device.raw);
        }
        sim_args.insert(sim_args.end(), {"--nand-image", f.used_nand});
    }

    sim_process sim = start_sim(sim_args, dir);
    if (!sim.running())
        return "the simulator did not start: " + sim.error;
    std::vector<std::string> argv = {native_bin("serialload")};
    for (const std::string& a : c.args)
        argv.push_back(a == "{port}" ? sim.pty : a);
    process_options o;
    o.cwd = dir;
    o.timeout_ms = c.deadline_ms;
    process_result r = run_process(argv, o);
    sim_result sr = stop_sim(sim);
    *seconds = r.seconds;

    std::string problem;
    auto fail = [&](const std::string& why) {
        if (problem.empty())
            problem = why;
    };
    if (r.timed_out)
        fail("did not end within " + std::to_string(c.deadline_ms) + " ms");
    else if (r.status != status_byte(c.status))
        fail("exit status " + std::to_string(r.status) + ", want " + std::to_string(status_byte(c.status)));
    if (!r.timed_out) {
        if (c.final_line.empty()) {
            if (ends_with(r.out, "fail\r") || ends_with(r.out, "success\r"))
                fail("a final line where none belongs");
        } else if (!ends_with(r.out, c.final_line)) {
            fail("the output does not end with \"" + printable(c.final_line) + "\"");
        }
        for (const std::string& m : c.messages)
            if (r.out.find(m) == std::string::npos)
                fail("the output lacks \"" + printable(m) + "\"");
    }
    int disconnects = int(std::count(sr.log.begin(), sr.log.end(), "cmd disc\\n"));
    if (!r.timed_out && c.disconnects != disconnects)
        fail("the board saw " + std::to_string(disconnects) + " \"disc\" lines, want " +
             std::to_string(c.disconnects));
    if (sr.status != 0)
        fail("the simulator ended with status " + std::to_string(sr.status));
    if (c.check_nor)
        fail(c.check_nor(read_file(sr.nor_dump)));
    if (c.check_nand) {
        nand_device before = c.nand_preload ? f.used_nand_device : nand_device();
        fail(c.check_nand(load_device(sr.nand_dump), before));
    }
    if (!problem.empty()) {
        std::string tail = r.out.size() > 1500 ? r.out.substr(r.out.size() - 1500) : r.out;
        std::printf("  serialload output (end):\n%s\n", printable(tail).c_str());
        // The dumps are large (the NAND device is 132 MiB); the case reruns alone with --case.
        if (!std::getenv("SOAK_KEEP_DUMPS")) {
            std::filesystem::remove(sr.nand_dump);
            std::filesystem::remove(sr.nor_dump);
        }
        std::printf("  run folder kept: %s\n", dir.c_str());
    } else {
        std::filesystem::remove_all(dir);
    }
    return problem;
}

} // namespace

int main(int argc, char** argv) {
    uint64_t seed = 1;
    int runs = 20;
    int only = -1;
    int only_scenario = -1;
    bool short_series = false;
    bool list_only = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "soak: %s needs a value\n", a.c_str());
                std::exit(2);
            }
            return argv[++i];
        };
        if (a == "--seed")
            seed = std::strtoull(value().c_str(), nullptr, 0);
        else if (a == "--runs")
            runs = std::atoi(value().c_str());
        else if (a == "--case")
            only = std::atoi(value().c_str());
        else if (a == "--scenario")
            only_scenario = std::atoi(value().c_str());
        else if (a == "--short")
            short_series = true;
        else if (a == "--list")
            list_only = true;
        else {
            std::fprintf(stderr,
                         "usage: soak --seed S --runs N [--short] [--case I | --scenario K | --list]\n");
            return 2;
        }
    }

    if (list_only) {
        for (int i = 0; i < runs; ++i)
            std::printf("run %d: %s\n", i, make_case(seed, i, short_series).what.c_str());
        return 0;
    }
    soak_folder folder;
    folder.dir = make_temp_dir("soak");
    std::printf("soak: seed %llu, %d runs%s, serialload %s\n", static_cast<unsigned long long>(seed), runs,
                short_series ? " (short series)" : "", native_bin("serialload").c_str());
    std::vector<std::string> failures;
    auto start = std::chrono::steady_clock::now();
    int done = 0;
    const std::vector<nand_plan> scenarios = nand_scenarios();
    for (int k = 0; k < int(scenarios.size()); ++k) {
        // The short series leaves them out while they fail: it gates every build of the tree.
        if (only >= 0 || (only_scenario >= 0 && k != only_scenario))
            continue;
        soak_case c = nand_case(scenarios[size_t(k)]);
        std::printf("scenario %d: %s\n", k, c.what.c_str());
        std::fflush(stdout);
        double seconds = 0;
        std::string problem = run_case(c, folder, 1000 + k, &seconds);
        ++done;
        if (problem.empty()) {
            std::printf("scenario %d: ok (%.1f s)\n", k, seconds);
        } else {
            std::printf("scenario %d: MISMATCH: %s\n", k, problem.c_str());
            failures.push_back("scenario " + std::to_string(k) + ": " + c.what + ": " + problem);
        }
        std::fflush(stdout);
    }
    for (int i = 0; i < runs; ++i) {
        if ((only >= 0 && i != only) || only_scenario >= 0)
            continue;
        ++done;
        soak_case c = make_case(seed, i, short_series);
        std::printf("run %d: %s\n", i, c.what.c_str());
        std::fflush(stdout);
        double seconds = 0;
        std::string problem = run_case(c, folder, i, &seconds);
        if (problem.empty()) {
            std::printf("run %d: ok (%.1f s)\n", i, seconds);
        } else {
            std::printf("run %d: MISMATCH: %s\n", i, problem.c_str());
            failures.push_back("seed " + std::to_string(seed) + " case " + std::to_string(i) + ": " + c.what +
                               ": " + problem);
        }
        std::fflush(stdout);
    }
    double total = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (failures.empty())
        std::filesystem::remove_all(folder.dir);
    else if (!folder.used_nand.empty())
        std::filesystem::remove(folder.used_nand);
    std::printf("soak: %d runs in %.0f s, %zu mismatches\n", done, total, failures.size());
    for (const std::string& f : failures)
        std::printf("soak: %s\n", f.c_str());
    return failures.empty() ? 0 : 1;
}
