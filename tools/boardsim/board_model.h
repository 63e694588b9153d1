// The device side of the serial protocol, as the board simulator plays it: download-mode console,
// block-transfer receiver, NOR flash, NAND device with bad blocks, flash loader mode and faults.
// It knows nothing of time sources or transports: the pseudo-terminal program and the unit tests'
// fake port both drive it, in real and in virtual time.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

enum class bad_block_kind {
    stuck,         // writes do not stick: the block keeps what it held
    corrupt,       // reads come back with a byte changed
    noerase,       // an erase is refused (no "OK") and changes nothing
    frozen,        // neither erases nor keeps a write: the block holds what it held, whatever comes
    corrupt_spare, // reads come back with spare byte 3 changed, the data bytes intact
};

struct board_config {
    uint32_t nor_size = 16u << 20;
    bool nand = false; // plays a NAND part: the probe's digest query goes unanswered
    std::string wake_keyword = "k7dlmode";
    std::string download_prompt = "k7ready";
    int32_t chip_id[3] = {0xC2, 0xDA, 0x90};

    // Faults.
    bool silent = false;          // answers nothing at all
    bool miss_first_ping = false; // the first "ping" gets no echo
    bool no_ucfg_ok = false;      // "ucfg" is never confirmed
    bool no_transfer_ok = false;  // no "OK" after a transfer
    bool wrong_digest = false;    // "hashs " with a digest that does not match
    bool k7_hash_prompt = false;  // k7: the first wake gets only a "#" prompt after "\r\n"
    bool checksum_mode = false;   // the receiver asks for checksum frames (NAK) instead of CRC ('C')
    std::set<int> nak_frames;     // frame receptions (1-based, counted over the run) answered NAK once
    int cancel_at_frame = 0;      // that frame reception is answered CAN CAN
    int silent_after_frame = 0;   // after that frame reception nothing more is answered
    uint32_t erase_delay_ms = 0;  // "ceras"/"seras" answered after this long
    uint32_t turnaround_ms = 0;   // delay before every reply
    std::map<int, bad_block_kind> bad_blocks; // NAND blocks
};

struct timed_output {
    uint32_t delay_ms; // after the moment of the call that produced it
    std::vector<uint8_t> bytes;
};

class board_model {
  public:
    explicit board_model(const board_config& config);

    // Bytes from the host, at time now_ms; replies are appended to out.
    void receive(const uint8_t* data, size_t n, uint64_t now_ms, std::vector<timed_output>& out);
    // The host's line rate is now baud (a "ucfg" is confirmed only once the host has switched).
    void line_rate(int32_t baud, uint64_t now_ms, std::vector<timed_output>& out);
    // Timers: the receiver repeats its start byte while no frame comes. idle() is due at next_timer_ms().
    void idle(uint64_t now_ms, std::vector<timed_output>& out);
    uint64_t next_timer_ms() const;
    // True while a reply waits for the host to change its line rate (a pending "ucfg", a k7 transfer
    // about to start): a transport that has to look for rate changes itself should look often then.
    bool wants_line_rate() const;

    // One line per command received and per transfer ("cmd ping", "xfer frames=132 bytes=135168 crc eot4",
    // "rate 1500000", ...), in order.
    const std::vector<std::string>& log() const;

    std::vector<uint8_t>& nor();
    const std::vector<uint8_t>& nor() const;
    // The raw NAND device: page p at p * 2112, 2048 data then 64 spare bytes; erased to 0xFF.
    void nand_read(uint64_t offset, uint8_t* out, size_t n) const;
    void nand_write_raw(uint64_t offset, const uint8_t* data, size_t n);
    bool write_nand_dump(const std::string& path) const;
    bool write_nor_dump(const std::string& path) const;
    // What the most recent "uboot" transfer brought (the flash loader's bytes, fill included).
    const std::vector<uint8_t>& loader() const;

  private:
    struct impl;
    impl* impl_;

  public:
    ~board_model();
    board_model(const board_model&) = delete;
    board_model& operator=(const board_model&) = delete;
};
