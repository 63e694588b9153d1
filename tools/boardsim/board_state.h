// The state behind board_model, shared by its console, its transfer receiver and its NAND store.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "board_model.h"

namespace boardsim {

constexpr uint32_t nand_block_count = 1024;
constexpr uint32_t nand_pages_per_block = 64;
constexpr uint32_t nand_page_bytes = 2112; // 2048 data, 64 spare
constexpr uint32_t nand_block_bytes = nand_pages_per_block * nand_page_bytes;
constexpr uint64_t nand_device_bytes = uint64_t(nand_block_count) * nand_block_bytes;
constexpr uint32_t nand_page_transfer_bytes = 2052; // data and spare bytes 0-3

constexpr uint8_t ctl_eot = 0x04;
constexpr uint8_t ctl_ack = 0x06;
constexpr uint8_t ctl_nak = 0x15;
constexpr uint8_t ctl_can = 0x18;
constexpr uint8_t ctl_crc_start = 'C';

// How long the receiver waits before it repeats its start byte, and when it gives up.
constexpr uint64_t start_repeat_ms = 1000;
constexpr uint64_t transfer_give_up_ms = 20000;
// A lone EOT is told from the four-byte end by the three 0x00 that would follow it this soon.
constexpr uint64_t eot_zeros_window_ms = 50;
// The k7 transfer line has no line end: it is complete once the host has been quiet this long.
constexpr uint64_t k7_line_quiet_ms = 30;
// A frame that stops half way is dropped (and NAKed) after this long.
constexpr uint64_t partial_frame_ms = 1000;

// The host confirms "ucfg" only after its own switch and the purge that follows it: an "OK" sent
// before that would be thrown away, so it comes a little after the switch (or, when the host keeps
// its rate, once the host's pause and purge are certainly over).
constexpr uint32_t ucfg_ok_after_switch_ms = 50;
constexpr uint32_t ucfg_ok_same_rate_ms = 200;

enum class transfer_target { nor, loader, nand };

struct transfer_state {
    bool active = false;
    transfer_target target = transfer_target::nor;
    uint32_t address = 0;
    bool crc = true;
    uint8_t expected_block = 1;
    int frames = 0;          // distinct frames taken
    uint64_t bytes = 0;      // their data areas
    std::vector<uint8_t> rx; // a frame or an end marker not yet complete
    std::vector<uint8_t> nand_data;
    uint64_t started_ms = 0;
    uint64_t start_byte_due_ms = 0; // when the start byte was (or will be) sent last
    uint64_t last_rx_ms = 0;
    bool eot_pending = false; // an EOT was acknowledged; its three 0x00 may still come
    int eot_zeros = 0;
    uint64_t eot_ms = 0;
};

struct board_state {
    board_config cfg;
    std::vector<uint8_t> nor;
    std::map<uint32_t, std::vector<uint8_t>> nand; // blocks written since their last erase
    std::vector<uint8_t> loader;
    std::vector<std::string> log;

    int32_t host_rate = 115200;
    std::string line; // console input since the last line end
    uint64_t line_last_ms = 0;
    int pings = 0;
    int32_t ucfg_pending = 0;
    bool silenced = false; // silent_after_frame has been reached
    int frame_receptions = 0;
    bool loader_mode = false;
    uint32_t digest_address = 0; // address of the most recent NOR transfer command

    // k7
    bool k7_download_mode = false; // k7_hash_prompt: "ATXX\r" has brought the shell to download mode
    bool k7_line_seen = false;     // a transfer line waits for its "\r\n"
    int32_t k7_baud = 0;
    uint32_t k7_address = 0;
    int32_t k7_rate_pending = 0; // the transfer starts once the host runs at this rate

    transfer_state xfer;

    // The call being served.
    uint64_t now = 0;
    std::vector<timed_output>* out = nullptr;
};

// Replies go through here: turnaround and the silence faults apply to every byte the board sends.
void emit(board_state& s, uint32_t delay_ms, const std::vector<uint8_t>& bytes);
void emit(board_state& s, uint32_t delay_ms, const std::string& text);

// Console: bytes outside a transfer, and the timers of the k7 line.
void console_feed(board_state& s, const uint8_t* data, size_t n);
void console_idle(board_state& s);
uint64_t console_next_timer(const board_state& s);
std::string escape_for_log(const std::string& raw);

// Transfer receiver.
void start_transfer(board_state& s, transfer_target target, uint32_t address, uint32_t start_delay_ms);
// Takes bytes while a transfer runs; what follows the transfer's end is handed back in rest.
void transfer_feed(board_state& s, const uint8_t* data, size_t n, std::vector<uint8_t>& rest);
void transfer_idle(board_state& s);
uint64_t transfer_next_timer(const board_state& s);
uint16_t crc16_xmodem(const uint8_t* data, size_t n);

// NAND store.
void nand_read_raw(const board_state& s, uint64_t offset, uint8_t* out, size_t n);
void nand_write_raw_bytes(board_state& s, uint64_t offset, const uint8_t* data, size_t n);
// A write through the device: stuck and frozen blocks keep what they held.
void nand_program(board_state& s, uint64_t offset, const uint8_t* data, size_t n);
// False when the block refuses the erase.
bool nand_erase(board_state& s, uint32_t block);
// A page as the device sends it: corrupt blocks change a byte.
std::vector<uint8_t> nand_page_reply(const board_state& s, uint32_t page, uint32_t length);
bool nand_dump(const board_state& s, const std::string& path);

} // namespace boardsim
