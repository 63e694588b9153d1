#include "wire_limit.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace {

constexpr int32_t handshake_rate = 115200;
constexpr double bits_per_byte = 10; // start, 8 data, stop
// The host's pause after the port set-up and after "ucfg".
constexpr double setup_pause_ms = 100;
constexpr double ucfg_pause_ms = 100;
// The simulator confirms "ucfg" this long after it sees the host's new rate.
constexpr double ucfg_ok_after_switch_ms = 50;

constexpr uint32_t nand_block_transfer = 135168;
constexpr uint32_t nand_page_transfer = 2052;
constexpr uint32_t nand_page_bytes = 2112;
constexpr uint32_t nand_block_data = 131072;
constexpr int pages_per_block = 64;
constexpr int blocks_per_record = 48;

std::string format(const char* pattern, ...) __attribute__((format(printf, 1, 2)));

std::string format(const char* pattern, ...) {
    char buffer[128];
    va_list args;
    va_start(args, pattern);
    int n = std::vsnprintf(buffer, sizeof buffer, pattern, args);
    va_end(args);
    return std::string(buffer, n > 0 ? size_t(n) : 0);
}

struct link {
    wire_budget b;
    int32_t rate = handshake_rate;
    double turnaround_ms;

    void host(uint64_t n) {
        b.host_bytes += n;
        b.line_s += double(n) * bits_per_byte / rate;
    }
    void device(uint64_t n) {
        b.device_bytes += n;
        b.line_s += double(n) * bits_per_byte / rate;
    }
    void reply(uint64_t n) {
        device(n);
        ++b.replies;
        b.turnaround_s += turnaround_ms / 1000;
    }
    void command(const std::string& line) {
        host(line.size());
        ++b.commands;
    }
    void pause(double ms) { b.pause_s += ms / 1000; }

    // Handshake of the ping path. "ucfg" goes out while the host pauses after it, so only the pause
    // counts for it.
    void handshake(int32_t baud) {
        pause(setup_pause_ms);
        command("ping\n");
        reply(4);
        ++b.commands;
        b.host_bytes += format("ucfg %d 0 0\n", baud).size();
        pause(ucfg_pause_ms);
        rate = baud;
        b.device_s += ucfg_ok_after_switch_ms / 1000;
        reply(2);
    }

    // One block transfer of length bytes in frames of s bytes (CRC mode): start byte, frames with
    // their ACKs, the four-byte end answered by its ACK and the "OK" together.
    void transfer(uint64_t length, uint32_t s) {
        ++b.transfers;
        reply(1);
        uint64_t frames = (length + s - 1) / s;
        for (uint64_t i = 0; i < frames; ++i) {
            host(s + 5);
            reply(1);
        }
        b.frames += int(frames);
        host(4);
        reply(1 + 2);
    }

    void nand_write(uint32_t address, uint32_t length) {
        command(format("sfwd 0 0 0x%x\n", address));
        transfer(length, 1024);
    }
    void nand_read_page(uint32_t page) {
        command(format("snr 0x%x 0 %d 0\n", page, int(nand_page_transfer)));
        reply(nand_page_transfer);
    }
    void nand_erase(uint32_t block) {
        command(format("sne 0x%x 0x%x\n", block * nand_block_transfer, nand_block_transfer));
        reply(2);
    }
    void nand_page_write_and_verify(uint32_t page) {
        nand_write(page * nand_page_bytes, nand_page_transfer);
        nand_read_page(page);
    }

    // The flash-type probe of a "-n" run against a board that prints no boot text and leaves the
    // digest query unanswered: the set-up pause, both reset sequences with their pauses and their
    // full boot-text reads, and the query's full read time-out.
    void nand_probe() {
        pause(100);
        pause(50 + 10 + 50 + 10 + 50 + 10);
        pause(2000);
        pause(50 + 100);
        pause(50 + 50);
        pause(2000);
        pause(50 + 50);
        command("hashq 0 0 0\n");
        pause(1000);
    }
};

} // namespace

wire_budget nor_download_budget(uint32_t image_length, int frame_kib, int32_t baud, double turnaround_ms) {
    link l;
    l.turnaround_ms = turnaround_ms;
    l.handshake(baud);
    l.command(frame_kib == 1 ? "fwd 0 0 0 \n" : "fwd16k 0 0 0 \n");
    l.transfer(image_length, uint32_t(frame_kib) * 1024);
    return l.b;
}

wire_budget nand_download_budget(const std::vector<uint32_t>& part_lengths, int32_t baud,
                                 double turnaround_ms) {
    link l;
    l.turnaround_ms = turnaround_ms;
    l.nand_probe();
    l.handshake(baud);
    l.command("snb 0x10\n");
    l.reply(3);

    // Control information: pages 0 and 1 of blocks 0 and 1, each block written, then read back.
    for (uint32_t block = 0; block < 2; ++block) {
        l.nand_write(block * pages_per_block * nand_page_bytes, nand_page_transfer);
        l.nand_write((block * pages_per_block + 1) * nand_page_bytes, nand_page_transfer);
        l.nand_read_page(block * pages_per_block);
        l.nand_read_page(block * pages_per_block + 1);
    }
    // Table area: each block's page 0 looked at, then the block erased.
    for (uint32_t t = 16; t <= 23; ++t) {
        l.nand_read_page(t * pages_per_block);
        l.nand_erase(t);
    }
    uint32_t next_block = 24;
    for (uint32_t length : part_lengths) {
        uint32_t blocks = (length + nand_block_data - 1) / nand_block_data;
        uint32_t records = (blocks + blocks_per_record - 1) / blocks_per_record;
        for (uint32_t r = 0; r < records; ++r) {
            uint32_t in_record = std::min<uint32_t>(blocks - r * blocks_per_record, blocks_per_record);
            for (uint32_t i = 0; i < in_record; ++i, ++next_block) {
                l.nand_write(next_block * nand_block_transfer, nand_block_transfer);
                for (int j = 0; j < pages_per_block; ++j)
                    l.nand_read_page(next_block * pages_per_block + uint32_t(j));
            }
            // Table update: block 16 is the source, the page goes into 16 and 17.
            l.nand_read_page(16 * pages_per_block);
            l.nand_page_write_and_verify(16 * pages_per_block);
            l.nand_page_write_and_verify(17 * pages_per_block);
        }
    }
    // Table copy: found in 16, written into 20-23.
    l.nand_read_page(16 * pages_per_block);
    for (uint32_t c = 20; c <= 23; ++c)
        l.nand_page_write_and_verify(c * pages_per_block);
    return l.b;
}

sim_log_counts count_sim_log(const std::vector<std::string>& log) {
    sim_log_counts c;
    for (const std::string& line : log) {
        if (line.rfind("cmd ", 0) == 0) {
            ++c.commands;
        } else if (line.rfind("xfer ", 0) == 0) {
            ++c.transfers;
            size_t at = line.find("frames=");
            if (at != std::string::npos)
                c.frames += std::atoi(line.c_str() + at + 7);
        }
    }
    return c;
}
