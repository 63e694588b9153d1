/*
 * Runs serialload against a simulated NOR board and checks its status, output, command log and
 * final flash content. A table of cases holds arguments, simulator faults and functions that
 * compute the expected results. The runner first fills a run_facts with the image and the flash
 * content before the run, then hands it to those functions, so expectations follow from the
 * generated data. Two filters copy subsets of the table for Wine and for runs that open the port
 * again. Two separate checks cover the usage text and a port that is already held.
 */
#include "nor_cases.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <thread>

#include "expected_usage.h"
#include "sim_runner.h"
#include "wine.h"

namespace fs = std::filesystem;

namespace {

// Not a multiple of any frame size, so every transfer ends with a short frame.
constexpr uint32_t image_length = 0x300309;
// Frame sizes in bytes for -x 1, 4, 8 and 32. Cases that give neither -x nor -U expect k1.
constexpr size_t k1 = 1024, k4 = 4096, k8 = 8192, k32 = 32768;

using lines = std::vector<std::string>;

// The left operand is taken by value, so a longer log grows from a copy and the helpers' results
// can be chained with further lines.
lines operator+(lines a, const lines& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The arguments shared by the download cases, with the case's own options after them. Without -s
// in extra, the image is expected at flash address 0.
lines upload(const lines& extra) {
    return lines{"-p", "{port}", "-f", "image.bin", "-b", "1500000"} + extra;
}

// Cuts a segment out of the image by file offset, not flash address. Without a length it runs to
// the end: part(f, 0x180000) is 3146505 - 1572864 = 1573641 bytes. A start past the end of the
// image would throw std::out_of_range.
std::string part(const run_facts& f, size_t start, size_t length = std::string::npos) {
    return f.image.substr(start, length);
}

// Flash content after a chip erase, every byte 0xFF, at the full size the simulator is told to
// use.
std::string erased() {
    return std::string(nor_size, '\xFF');
}

// Starts from the content before the run, so the comparison also catches a write outside the
// image's range. Serves downloads that send the whole image as one segment; masked ones build
// their content segment by segment.
std::string written(const run_facts& f, uint32_t address, size_t frame_bytes) {
    std::string nor = f.before;
    write_segment(nor, address, f.image, frame_bytes);
    return nor;
}

// Has the signature of a case's flash function, so refused, silent and verify-only cases name it
// directly in place of a lambda.
std::string unchanged(const run_facts& f) {
    return f.before;
}

// 32-bit FNV-1a. A case's name fixes its data, so a failure repeats with the same bytes, which
// std::hash would not promise across libraries. Unsigned overflow wraps by definition, and the
// cast keeps characters above 0x7F from being sign-extended before the XOR. As a check, "a" gives
// 0xE40C292C.
uint32_t seed_of(const std::string& name) {
    uint32_t h = 2166136261u;
    for (char c : name)
        h = (h ^ static_cast<unsigned char>(c)) * 16777619u;
    return h;
}

// Placeholder for a device digest that cannot be predicted: 64 characters, the hex length of a
// SHA-256, each standing for any hex digit. It is used inside lambdas that run with their case,
// not while the table is built.
const std::string hex64(64, '\1');

// Sets the flag by name on a finished case, so that the positional initialisers below need not
// reach that field. port_reopening_nor_cases picks cases by it.
nor_case reopening(nor_case c) {
    c.reopens_port = true;
    return c;
}

} // namespace

// Built on the first call and kept for the rest of the program, so the returned reference stays
// valid. The initialisers are positional: after the three functions come the Wine flag, the least
// and greatest seconds, and the number of runs. Statuses are the low 8 bits of a negative result,
// so 255 is -1 and 247 is -9.
const std::vector<nor_case>& nor_cases() {
    static const std::vector<nor_case> cases = {
        // Erase runs: no handshake, one command, the reply awaited for -T.
        {"chip_erase",
         {},
         {"-p", "{port}", "-e", "chip", "-i", "3"},
         nor_start::pattern,
         loader_place::build,
         0,
         [](const run_facts&) { return std::string("erase success\r"); },
         [](const run_facts&) { return lines{"cmd ceras 0 3\\n"}; },
         [](const run_facts&) { return erased(); },
         true},
        // The second run opens the port that the first one closed.
        reopening({"chip_erase_twice",
                   {},
                   {"-p", "{port}", "-e", "chip", "-i", "3"},
                   nor_start::pattern,
                   loader_place::build,
                   0,
                   [](const run_facts&) { return std::string("erase success\r"); },
                   [](const run_facts&) {
                       // Both runs talk to the same simulator, so one log collects the commands of
                       // both, while the output above is expected from each run separately.
                       return lines{"cmd ceras 0 3\\n", "cmd ceras 0 3\\n"};
                   },
                   [](const run_facts&) { return erased(); },
                   false,
                   0,
                   0,
                   2}),
        {"sector_erase_low_27_bits",
         {},
         {"-p", "{port}", "-e", "0x8010000", "0x8030000", "-i", "1"},
         nor_start::pattern,
         loader_place::build,
         0,
         [](const run_facts&) { return std::string("sector erase from 10000 to 30000\n\r"); },
         [](const run_facts&) { return lines{"cmd seras 10000 20000 0 1\\n"}; },
         [](const run_facts& f) { return std::string(f.before).replace(0x10000, 0x20000, 0x20000, '\xFF'); },
         false},
        {"erase_on_silent_board",
         {"--fault", "silent"},
         {"-p", "{port}", "-e", "chip", "-i", "0", "-T", "500"},
         nor_start::erased,
         loader_place::build,
         255,
         [](const run_facts&) { return std::string("ceras cmd fail\n\rerase fail\r"); },
         [](const run_facts&) { return lines{"cmd ceras 0 0\\n"}; },
         unchanged,
         true,
         0.5,
         2.0},
        // A length that wraps round would have the board erase nearly all of its flash.
        {"sector_erase_end_below_start",
         {},
         {"-p", "{port}", "-e", "0x30000", "0x10000", "-i", "1"},
         nor_start::pattern,
         loader_place::build,
         255,
         [](const run_facts&) {
             // In 32 bits, 0x10000 - 0x30000 would be 0xFFFE0000. The run has to end before any
             // command goes out, hence the empty log and the unchanged flash.
             return std::string("sector erase end 10000 is not above start 30000\n\rerase fail\r");
         },
         [](const run_facts&) { return lines{}; },
         unchanged,
         false},

        // Downloads with the digest check, both transfer commands.
        {"upload_1k_frames_verified",
         {},
         upload({"-i", "2", "-s", "0x10000", "-x", "1", "-v"}),
         nor_start::erased,
         loader_place::build,
         0,
         [](const run_facts& f) { return digest_pass(f.image); },
         [](const run_facts& f) {
             // The 2 from -i travels in the transfer command, followed by the flash address in
             // hex. The digest query gives its length in decimal: 0x300309 is 3146505.
             return handshake_log() + lines{"cmd fwd 0 2 10000 \\n", transfer_log(f.image.size(), k1),
                                            "cmd hashq 3146505 0 0 \\n"};
         },
         [](const run_facts& f) { return written(f, 0x10000, k1); },
         true},
        {"upload_32k_frames_verified",
         {},
         upload({"-s", "0x10000", "-x", "32", "-v"}),
         nor_start::erased,
         loader_place::build,
         0,
         [](const run_facts& f) { return digest_pass(f.image); },
         [](const run_facts& f) {
             // Frames above 1 KiB go with "fwd16k" instead of "fwd", whether -x is 4, 8 or 32.
             return handshake_log() + lines{"cmd fwd16k 0 0 10000 \\n", transfer_log(f.image.size(), k32),
                                            "cmd hashq 3146505 0 0 \\n"};
         },
         [](const run_facts& f) { return written(f, 0x10000, k32); },
         true},

        // Masked areas: the NOR starts with a pattern so that an area left alone shows.
        {"mask_inside_image_digest_with_start",
         {},
         upload({"-s", "0x10000", "-m", "0x110000", "0x190000", "-x", "32", "-v", "nyx5"}),
         nor_start::pattern,
         loader_place::build,
         0,
         [](const run_facts& f) {
             // With the image at 0x10000, the mask 0x110000-0x190000 covers file offsets 0x100000
             // to 0x180000. Each remaining segment is verified on its own, so two digest reports
             // follow each other.
             return digest_pass(part(f, 0, 0x100000)) + digest_pass(part(f, 0x180000));
         },
         [](const run_facts&) {
             // The second segment shows both kinds of position: its command names flash address
             // 0x190000, while its digest query, in the form that "-v nyx5" selects, names file
             // offset 0x180000. The lengths are 1048576 and 1573641 bytes, with 524288 masked
             // bytes between them.
             return handshake_log() + lines{"cmd fwd16k 0 0 10000 \\n",  transfer_log(0x100000, k32),
                                            "cmd hashq 1048576 0 0 \\n", "cmd fwd16k 0 0 190000 \\n",
                                            transfer_log(1573641, k32),  "cmd hashq 1573641 180000 0 \\n"};
         },
         [](const run_facts& f) {
             // Flash from 0x110000 up to 0x190000 must still hold the pattern it started with.
             std::string nor = f.before;
             write_segment(nor, 0x10000, part(f, 0, 0x100000), k32);
             write_segment(nor, 0x190000, part(f, 0x180000), k32);
             return nor;
         },
         false},
        {"mask_over_image_start",
         {},
         upload({"-s", "0x10000", "-m", "0x8000", "0x50000", "-x", "8"}),
         nor_start::pattern,
         loader_place::build,
         0,
         [](const run_facts&) { return std::string(); },
         [](const run_facts&) {
             // The mask swallows the image's first 0x50000 - 0x10000 = 0x40000 bytes. No empty
             // leading segment is sent: one command at 0x50000 carries the remaining 2884361
             // bytes.
             return handshake_log() +
                    lines{"cmd fwd16k 0 0 50000 \\n", transfer_log(image_length - 0x40000, k8)};
         },
         [](const run_facts& f) {
             std::string nor = f.before;
             // File offset 0x40000 lands at 0x50000, keeping the image's base of 0x10000; masked
             // bytes are skipped, not closed up.
             write_segment(nor, 0x50000, part(f, 0x40000), k8);
             return nor;
         },
         false},
        {"mask_before_image",
         {},
         upload({"-s", "0x80000", "-m", "0x10000", "0x20000", "-x", "4"}),
         nor_start::pattern,
         loader_place::build,
         0,
         [](const run_facts&) { return std::string(); },
         [](const run_facts&) {
             // The mask ends at 0x20000, below the image's start at 0x80000, so the download is
             // neither split nor shortened.
             return handshake_log() + lines{"cmd fwd16k 0 0 80000 \\n", transfer_log(image_length, k4)};
         },
         [](const run_facts& f) { return written(f, 0x80000, k4); },
         false},
        // The second segment is empty: it still gets its command, an empty transfer and a digest.
        {"mask_ending_at_image_end",
         {},
         upload({"-m", "0x100000", "0x300309", "-x", "32", "-v"}),
         nor_start::pattern,
         loader_place::build,
         0,
         [](const run_facts& f) { return digest_pass(part(f, 0, 0x100000)) + digest_pass(""); },
         [](const run_facts&) {
             // Plain -v sends a start of 0 even for the segment at 0x300309, unlike "-v nyx5" in
             // the case above.
             return handshake_log() + lines{"cmd fwd16k 0 0 0 \\n",           transfer_log(0x100000, k32),
                                            "cmd hashq 1048576 0 0 \\n",      "cmd fwd16k 0 0 300309 \\n",
                                            "xfer frames=0 bytes=0 crc eot4", "cmd hashq 0 0 0 \\n"};
         },
         [](const run_facts& f) {
             std::string nor = f.before;
             write_segment(nor, 0, part(f, 0, 0x100000), k32);
             return nor;
         },
         false},

        // Verify only: positioned with "fwd" whatever the frame size, nothing written.
        {"verify_only",
         {},
         upload({"-s", "0x10000", "-x", "32", "-v", "only"}),
         nor_start::image_at_0x10000,
         loader_place::build,
         0,
         [](const run_facts& f) { return "setup offset 0\n\r" + digest_pass(f.image); },
         [](const run_facts&) {
             // The flash already holds the image at 0x10000, so the digest over its full length
             // matches although the transfer carries no frame.
             return handshake_log() + lines{"cmd fwd 0 0 10000 \\n", "xfer frames=0 bytes=0 crc eot1",
                                            "cmd hashq 3146505 0 0 \\n"};
         },
         unchanged,
         true},

        // Digest mismatches, with the two statuses of the two query forms. The start sent is the
        // segment's place in the file, 0 here, not its flash address.
        {"wrong_digest",
         {"--fault", "wrong-digest"},
         upload({"-x", "32", "-v"}),
         nor_start::erased,
         loader_place::build,
         249,
         [](const run_facts& f) {
             // The local digest is exact, as it comes from the image; the device's is matched
             // digit by digit as any hex.
             return "device:" + hex64 + "\nlocal :" + sha256_hex(f.image) +
                    "\nhash not match\n\rupload fail\r";
         },
         [](const run_facts& f) {
             // The digest is asked for after the whole transfer, so a mismatch still leaves the
             // complete image in flash.
             return handshake_log() + lines{"cmd fwd16k 0 0 0 \\n", transfer_log(f.image.size(), k32),
                                            "cmd hashq 3146505 0 0 \\n"};
         },
         [](const run_facts& f) { return written(f, 0, k32); },
         false},
        {"wrong_digest_with_start",
         {"--fault", "wrong-digest"},
         upload({"-s", "0x10000", "-x", "32", "-v", "nyx5"}),
         nor_start::erased,
         loader_place::build,
         250,
         [](const run_facts& f) {
             return "device:" + hex64 + "\nlocal :" + sha256_hex(f.image) +
                    "\nhash not match\n\rupload fail\r";
         },
         [](const run_facts& f) {
             // The flash address 0x10000 appears in the transfer command, yet the query's start is
             // 0 because the segment begins at the start of the file.
             return handshake_log() + lines{"cmd fwd16k 0 0 10000 \\n", transfer_log(f.image.size(), k32),
                                            "cmd hashq 3146505 0 0 \\n"};
         },
         [](const run_facts& f) { return written(f, 0x10000, k32); },
         false},

        // A board that is slow to answer or loses frames.
        {"first_ping_missed",
         {"--fault", "miss-first-ping"},
         upload({"-x", "32"}),
         nor_start::erased,
         loader_place::build,
         0,
         [](const run_facts&) { return std::string("ping fail \n\r"); },
         [](const run_facts& f) {
             // The unanswered ping is logged as well, so it stands ahead of a complete handshake.
             return lines{"cmd ping\\n"} + handshake_log() +
                    lines{"cmd fwd16k 0 0 0 \\n", transfer_log(f.image.size(), k32)};
         },
         [](const run_facts& f) { return written(f, 0, k32); },
         true},
        {"naked_frames_resent",
         {"--fault", "nak-frame=2", "--fault", "nak-frame=40"},
         upload({"-x", "32"}),
         nor_start::erased,
         loader_place::build,
         0,
         [](const run_facts&) { return std::string(); },
         [](const run_facts& f) {
             // Frames 2 and 40 both lie within the image's 96 full 32 KiB frames. The log is the
             // same as for an undisturbed transfer: a refused frame is sent again and counted
             // once.
             return handshake_log() + lines{"cmd fwd16k 0 0 0 \\n", transfer_log(f.image.size(), k32)};
         },
         [](const run_facts& f) { return written(f, 0, k32); },
         false},
        {"board_cancels_transfer",
         {"--fault", "cancel-at-frame=5"},
         upload({"-x", "32"}),
         nor_start::erased,
         loader_place::build,
         248,
         [](const run_facts&) { return std::string("upload fail\r"); },
         [](const run_facts&) {
             // Frame 5 is the one cancelled, so four were taken: 4 * 32768 = 131072 bytes.
             return handshake_log() + lines{"cmd fwd16k 0 0 0 \\n", "xfer frames=4 bytes=131072 crc cancel"};
         },
         [](const run_facts& f) {
             // What the board accepted before the cancel stays written; the rest keeps its earlier
             // content.
             std::string nor = f.before;
             write_segment(nor, 0, part(f, 0, 4 * k32), k32);
             return nor;
         },
         true},

        // Flash loader boot: the loader always travels in 1 KiB frames, -U makes the image's 32 KiB.
        reopening({"loader_from_current_folder",
                   {},
                   upload({"-U"}),
                   nor_start::erased,
                   loader_place::cwd_and_beside,
                   0,
                   [](const run_facts&) { return std::string(); },
                   [](const run_facts& f) {
                       // The frame count tells which loader was sent. The one in the current
                       // folder has 5000 bytes, so 5 frames of 1024 make 5120; the one beside the
                       // program would take 9. Both exist here, so this pins the current folder's
                       // precedence. Once the loader runs, the rate is back at 115200 and the
                       // handshake is repeated before the image.
                       return handshake_log() +
                              lines{"cmd uboot \\n", "xfer frames=5 bytes=5120 crc eot4", "mode flash-loader",
                                    "cmd disc\\n", "rate 115200"} +
                              handshake_log() +
                              lines{"cmd fwd16k 0 0 0 \\n", transfer_log(f.image.size(), k32)};
                   },
                   [](const run_facts& f) { return written(f, 0, k32); },
                   true}),
        reopening({"loader_beside_program",
                   {},
                   upload({"-U"}),
                   nor_start::erased,
                   loader_place::beside_only,
                   0,
                   [](const run_facts&) { return std::string(); },
                   [](const run_facts& f) {
                       // With no loader in the current folder, the 9000-byte one beside the
                       // program is used: 9 * 1024 = 9216 bytes.
                       return handshake_log() +
                              lines{"cmd uboot \\n", "xfer frames=9 bytes=9216 crc eot4", "mode flash-loader",
                                    "cmd disc\\n", "rate 115200"} +
                              handshake_log() +
                              lines{"cmd fwd16k 0 0 0 \\n", transfer_log(f.image.size(), k32)};
                   },
                   [](const run_facts& f) { return written(f, 0, k32); },
                   true}),
        {"loader_missing",
         {},
         upload({"-U"}),
         nor_start::erased,
         loader_place::nowhere,
         247,
         [](const run_facts&) {
             // The loader is looked for after the handshake, which therefore still shows in the
             // log, and no "uboot" command follows.
             return std::string("flash loader not found\n\rNOR flashloader loading fail\n\rUart boot fail\r");
         },
         [](const run_facts&) { return handshake_log(); },
         unchanged,
         false},

        // -n against a NOR part: the probe's digest query is answered, so the NOR flow runs.
        reopening({"nand_probe_finds_nor_then_reset",
                   {},
                   upload({"-n", "nyx5", "-r"}),
                   nor_start::erased,
                   loader_place::build,
                   0,
                   [](const run_facts&) { return std::string("upload success\r"); },
                   [](const run_facts& f) {
                       // The probe's query comes before the handshake. With no -x the image goes
                       // in 1 KiB frames, and -r adds the closing "disc" and the success line.
                       return lines{"cmd hashq 0 0 0\\n"} + handshake_log() +
                              lines{"cmd fwd 0 0 0 \\n", transfer_log(f.image.size(), k1), "cmd disc\\n"};
                   },
                   [](const run_facts& f) { return written(f, 0, k1); },
                   true}),

        // k7: woken by keyword, rate changed by the transfer line; -m and the digest do not apply.
        {"k7_download",
         {},
         upload({"-d", "k7", "-x", "32", "-v", "-s", "0x10000", "-m", "0x20000", "0x30000"}),
         nor_start::erased,
         loader_place::build,
         0,
         [](const run_facts&) { return std::string("download mode ok\n\r"); },
         [](const run_facts& f) {
             // The mask 0x20000-0x30000 lies inside the image, yet a single transfer of the full
             // length is expected. The address is the last number of the transfer line, and the
             // rate changes after that line has been sent.
             return lines{"cmd k7dlmode", "cmd fwd 16 15 1500000 0 0 0 0 10000", "cmd \\r\\n", "rate 1500000",
                          transfer_log(f.image.size(), k32)};
         },
         [](const run_facts& f) { return written(f, 0x10000, k32); },
         true},
        {"k7_shell_prompt_then_reset",
         {"--fault", "k7-hash-prompt"},
         upload({"-d", "k7", "-r"}),
         nor_start::erased,
         loader_place::build,
         0,
         [](const run_facts&) { return std::string("download mode ok\n\rupload success\r"); },
         [](const run_facts& f) {
             // Finding a shell prompt, the program sends a command to it and repeats the keyword.
             // After the transfer the rate returns to 115200 before the reset command, so that
             // order matters in the log.
             return lines{"cmd k7dlmode",
                          "cmd \\r\\n",
                          "cmd ATXX\\r",
                          "cmd k7dlmode",
                          "cmd fwd 16 15 1500000 0 0 0 0 0",
                          "cmd \\r\\n",
                          "rate 1500000",
                          transfer_log(f.image.size(), k1),
                          "rate 115200",
                          "cmd WDTRST\\r\\n"};
         },
         [](const run_facts& f) { return written(f, 0, k1); },
         false},
    };
    return cases;
}

// Returns copies in table order, limited to the cases marked for Wine.
std::vector<nor_case> wine_nor_cases() {
    std::vector<nor_case> chosen;
    for (const nor_case& c : nor_cases())
        if (c.on_wine)
            chosen.push_back(c);
    return chosen;
}

// The cases wrapped in reopening above: a second run on the same port, or a flow that has to open
// it again midway.
std::vector<nor_case> port_reopening_nor_cases() {
    std::vector<nor_case> chosen;
    for (const nor_case& c : nor_cases())
        if (c.reopens_port)
            chosen.push_back(c);
    return chosen;
}

// An empty user means the current one. The ASSERT macros return from this function alone, so a
// caller that goes on afterwards has to check for a fatal failure itself.
void run_nor_case(const nor_case& c, target t, const std::string& user) {
    // Wine refuses a prefix that another user owns.
    ASSERT_TRUE(user.empty() || t == target::native);
    std::string dir =
        user.empty() ? make_temp_dir("e2e_nor-" + c.name) : make_temp_dir_for("e2e_nor-" + c.name, user);
    ASSERT_FALSE(dir.empty());
    // The program's current folder, kept apart from the flash preload in dir, so the program finds
    // there just the image and, if the case wants it, a loader.
    std::string work = dir + "/work";
    fs::create_directories(work);

    run_facts f;
    f.image = random_bytes(image_length, seed_of(c.name));
    write_file(work + "/image.bin", f.image);
    f.before = erased();
    // The XOR gives the old flash content a seed other than the image's. With the same seed,
    // skipped writes could pass for done ones.
    if (c.start != nor_start::erased)
        f.before = random_bytes(nor_size, seed_of(c.name) ^ 0x5EED);
    // Laid over the pattern, so this has to come after it is generated; the flash around the image
    // stays filled with pattern bytes.
    if (c.start == nor_start::image_at_0x10000)
        f.before.replace(0x10000, f.image.size(), f.image);

    std::vector<std::string> sim_args = c.sim_args;
    // The expected content is nor_size bytes long, so the simulated part must have that size for
    // the dumps to compare.
    sim_args.insert(sim_args.end(), {"--nor-size", std::to_string(nor_size)});
    if (c.start != nor_start::erased) {
        write_file(dir + "/nor_before.bin", f.before);
        sim_args.insert(sim_args.end(), {"--nor-image", dir + "/nor_before.bin"});
    }

    // Another user gets a copy of the program too: the build tree may be out of its reach.
    std::string exe;
    // For cases about the loader, a copy in a fresh folder controls what lies beside the program;
    // with loader_place::nowhere nothing is put there. Otherwise exe stays empty and
    // run_serialload gets no path of its own.
    if (c.loader != loader_place::build || !user.empty()) {
        std::string program = serialload_program(t);
        std::string folder = dir + "/program";
        fs::create_directories(folder);
        exe = folder + "/" + fs::path(program).filename().string();
        fs::copy_file(program, exe);
        // The sizes here and below are tied to the frame counts in the loader cases' logs: 9000
        // bytes give 9 frames and 5000 give 5. Change them together.
        if (c.loader == loader_place::cwd_and_beside || c.loader == loader_place::beside_only)
            write_file(folder + "/flash_loader_nor.bin", random_bytes(9000, 9));
        if (c.loader == loader_place::cwd_and_beside)
            write_file(work + "/flash_loader_nor.bin", random_bytes(5000, 5));
    }

    if (!user.empty()) {
        // Done once the image, the program copy and the loaders are in place, so that they are
        // handed over too.
        ASSERT_TRUE(give_to_user(dir, user)) << dir;
    }

    sim_process sim = start_sim(sim_args, dir);
    ASSERT_TRUE(sim.running()) << sim.error;
    // The pseudo-terminal belongs to the simulator's user, and its mode keeps every other user out.
    if (!user.empty()) {
        ASSERT_TRUE(give_to_user(sim.pty, user)) << sim.pty;
    }
    std::string expected = c.out(f);
    if (t == target::wine)
        expected = windows_text(expected);
    // The simulator is not restarted between runs. Status and output are checked for each run; log
    // and flash are checked once for all of them.
    for (int run = 1; run <= c.runs; ++run) {
        SCOPED_TRACE("run " + std::to_string(run) + " of " + std::to_string(c.runs));
        process_result r = run_serialload(t, sim.pty, c.args, work, exe, 90000, user);
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(r.status, c.status) << r.err;
        // A plain comparison would fail on the digit placeholders, so the match decides and
        // EXPECT_EQ serves to print both texts.
        if (!output_matches(expected, r.out)) {
            EXPECT_EQ(expected, r.out) << "('\\x01' stands for any hex digit)";
        }
        // Limits apply natively only, as starting Wine takes time of its own. A max_seconds of 0
        // switches off both limits, so a minimum needs a maximum beside it.
        if (t == target::native && c.max_seconds > 0) {
            EXPECT_GE(r.seconds, c.min_seconds);
            EXPECT_LT(r.seconds, c.max_seconds);
        }
    }
    sim_result s = stop_sim(sim);

    EXPECT_EQ(s.status, 0);
    // The log is compared whole, so an extra, missing or reordered command fails the case.
    EXPECT_EQ(s.log, c.log(f));
    EXPECT_EQ(first_difference(c.nor(f), read_file(s.nor_dump)), "") << "NOR dump " << s.nor_dump;
    // A failing case keeps its folder for a look at the dumps.
    if (!testing::Test::HasFailure())
        fs::remove_all(dir);
}

// The build date cannot be known in advance, so it is read from the output, checked for its form
// and then put into the expected text. suffix is what the run must print after the usage text.
void check_usage_run(target t, const std::vector<std::string>& args, const std::string& suffix) {
    std::string dir = make_temp_dir("e2e_nor-usage");
    process_result r = run_serialload(t, "", args, dir, "", 60000);
    EXPECT_EQ(r.status, 1);
    // The banner carries the build's date in the compiler's form, "Mmm dd yyyy" with the day
    // right-aligned in two columns.
    const std::string banner = "QZ Tool 1.4.3 - ";
    // Fatal on purpose: substr below would throw if the output were shorter than the banner.
    ASSERT_EQ(r.out.substr(0, banner.size()), banner) << r.out;
    // "Mmm dd yyyy" is 3 + 1 + 2 + 1 + 4 = 11 characters.
    std::string date = r.out.substr(banner.size(), 11);
    EXPECT_TRUE(std::regex_match(date, std::regex("(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) "
                                                  "( [1-9]|[12][0-9]|3[01]) 20[0-9][0-9]")))
        << date;
    // The usage text contains the program's path, which under Wine has to be in its Windows form.
    std::string program = serialload_program(t);
    if (t == target::wine)
        program = wine_path(program);
    std::string expected = expected_usage_text(program, date) + suffix;
    EXPECT_EQ(r.out, t == target::wine ? windows_text(expected) : expected);
}

// Runs two erases on one port at once and expects the second to fail on opening it.
void check_port_in_use() {
    std::string dir = make_temp_dir("e2e_nor-busy");
    sim_process sim = start_sim({"--fault", "silent"}, dir);
    ASSERT_TRUE(sim.running()) << sim.error;
    const std::string pty = sim.pty;
    // The first run waits for an erase reply that never comes, holding the port all that time; the
    // second starts well inside that time.
    process_result first;
    std::thread holder([&] {
        first = run_serialload(target::native, pty, {"-p", "{port}", "-e", "chip", "-T", "4000"}, dir);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    process_result second =
        run_serialload(target::native, pty, {"-p", "{port}", "-e", "chip", "-T", "300"}, dir);
    // The thread writes first through a reference, so it may be read only after this join; it also
    // lets the first run finish before the simulator stops.
    holder.join();
    sim_result s = stop_sim(sim);

    EXPECT_EQ(first.out, "ceras cmd fail\n\rerase fail\r");
    EXPECT_EQ(first.status, 255);
    EXPECT_EQ(second.status, 255);
    // The label is still the initial one: the flow had not begun when its port failed to open.
    EXPECT_EQ(second.out, "Create File Error\n\ruart " + pty + " open fail\n\rnop fail\r");
    // A single command proves that the second run sent nothing to the board.
    EXPECT_EQ(s.log, lines{"cmd ceras 0 0\\n"});
}
