// The least time a run can take on the wire: every byte of commands, frames and replies at the line
// rate in force (10 bits a byte, 8N1), the pauses that the protocol itself prescribes, the device's own
// delays, and one turnaround before each reply the device sends. Built from the protocol's exchanges,
// not from what the host did, so that anything the host adds shows as the difference.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct wire_budget {
    double line_s = 0;       // bytes on the wire, both directions
    double pause_s = 0;      // host pauses the protocol prescribes
    double device_s = 0;     // waits the device takes before a reply (beyond the turnaround)
    double turnaround_s = 0; // turnaround x replies
    uint64_t host_bytes = 0;
    uint64_t device_bytes = 0;
    int replies = 0;
    int commands = 0;  // console lines, as the simulator logs them ("cmd ...")
    int transfers = 0; // block transfers ("xfer ...")
    int frames = 0;

    double total_s() const { return line_s + pause_s + device_s + turnaround_s; }
};

// A NOR download without digest check or reset: handshake to baud, the transfer command, the frames
// of frame_kib KiB (1, 4, 8, 16, 32), the end and the "OK".
wire_budget nor_download_budget(uint32_t image_length, int frame_kib, int32_t baud, double turnaround_ms);

// A NAND normal download onto an erased device without failing blocks: handshake, chip ID, the
// control information in blocks 0 and 1, the table area read and erased, every part (its length as
// the part walk hands it over) block by block with its read-back and table update, and the table copy.
wire_budget nand_download_budget(const std::vector<uint32_t>& part_lengths, int32_t baud,
                                 double turnaround_ms);

// Counts of the simulator's log lines that the budget is checked against.
struct sim_log_counts {
    int commands = 0;
    int transfers = 0;
    int frames = 0;
};
sim_log_counts count_sim_log(const std::vector<std::string>& log);
