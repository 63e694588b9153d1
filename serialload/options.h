// download_options: the one process-wide record of serialload, the command-line parser that fills it,
// and the usage text.
#pragma once

#include <cstdint>

class serial_device;

struct timeout_pair {
    uint32_t read_total = 0;  // ms
    uint32_t write_total = 0; // ms
    bool operator==(const timeout_pair&) const = default;
};

using xmodem_write_fn_t = uint32_t (*)(serial_device* port, const uint8_t* bytes, uint32_t count);
using xmodem_read_fn_t = uint32_t (*)(serial_device* port, uint8_t* buffer, uint32_t count,
                                      uint32_t timeout_ms);

struct download_options_t {
    // Option fields; parse_options resets the first sixteen on entry.
    const char* port_name = "";
    const char* fw_file = "";
    const char* log_file = "";
    int32_t baud_rate = 0;
    int32_t verify_hash = 0;
    int32_t reset_after = 0;
    int32_t mask_start = 0;
    int32_t mask_end = 0;
    int32_t image_offset = 0;
    int32_t flash_pin = 0;
    int32_t sw_download_chip = 0; // 0 none, 1 k7, 2 n5m
    int32_t erase_mode = -1;      // -1 none, 0 chip, 1 sector
    int32_t erase_start = 0;
    int32_t erase_end = 0;
    int32_t verify_only = 0;
    int32_t erase_timeout_ms = 0;

    int32_t hash_with_offset = 0;
    int32_t nand_mode = 0;
    int32_t uart_boot = 0;
    const char* partial_type = "";
    int32_t gen_mp_image = 0;
    int32_t ftl_write = 0;
    int32_t block_s = 0;
    int32_t block_bs = 0;
    int32_t dump_flash = 0;
    int32_t block_os = 0;
    int32_t block_e = 0;
    int32_t xmodem_mode = 1;

    // Fixed values.
    const char* port_hint = "COMx";
    int32_t block_nmb = 1024;
    int32_t page_nmb = 64;
    int32_t page_data_len = 2048;
    int32_t page_spare_len = 64;
    int32_t page_spare_w_len = 4;
    int32_t block_part_start = 24;
    int32_t nand_xmodem_mode = 1;

    // Run state.
    const char* op_label = "nop";
    serial_device* port_handle = nullptr;
    uint8_t* fw_buf = nullptr;
    int32_t block_w_nmb = 0;
    timeout_pair cached_timeouts;
    serial_device* xmodem_port = nullptr;
    xmodem_write_fn_t xmodem_write_fn = nullptr;
    xmodem_read_fn_t xmodem_read_fn = nullptr;
    // Set when a NAND page read got no byte at all: from then on the NAND commands fail at once.
    int32_t nand_device_lost = 0;
    // Bit b - 16 set: table block b failed this run (its copy did not verify, or it could not be
    // erased); a bad-block mark on such a block may not have taken, so it is no source for the table.
    uint32_t table_blocks_refused = 0;
};

extern download_options_t download_options;

// 0 when the command line is accepted, -1 when rejected or -h (already reported).
int parse_options(int argc, char** argv);
void print_usage(const char* program_name);
// 0 when text is "0x" followed only by hexadecimal digits, else -1 (a bad digit is reported).
int check_hex_string(const char* text);
