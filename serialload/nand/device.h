// NAND device commands ("snb", "snr", "sfwd", "sne") and the composite operations on them.
#pragma once

#include <cstdint>

class serial_device;

// A page read gives up after this many empty reads in a row (3000 ms each), so a silent board
// cannot hold a flow forever.
inline constexpr int nand_page_read_empty_limit = 3;

int nand_read_chip_id(serial_device* port, uint8_t id[3]);
// The number of bytes gathered: 2052, or fewer when the device fell silent; bytes that never came
// read as 0x00 (a bad-block mark, never an erased or table page).
int nand_read_page(serial_device* port, uint8_t page[2052], int32_t page_number);
int nand_write_block(serial_device* port, const uint8_t block[135168], int32_t block_number);
int nand_write_page(serial_device* port, const uint8_t page[2052], int32_t page_number);
int nand_erase_block(serial_device* port, int32_t block_number);

// true on match; read_back receives what the device returned.
bool nand_verify_page(int32_t page_number, const uint8_t written[2052], uint8_t read_back[2052]);
// true when all 64 pages match; read_back receives the first page that differed.
bool nand_verify_block(int32_t block_number, const uint8_t written[135168], uint8_t read_back[2052]);
void nand_mark_bad_block(int32_t block_number, const uint8_t read_back[2052]);

// True once a page read got no byte at all: the device has stopped answering, and from then on the
// commands fail at once instead of waiting again. The flows that would otherwise go on block after
// block stop on it.
bool nand_device_silent();
// Prints the stop line for a silent device; returns -1 for the caller to pass on.
int nand_stop_on_silent_device(const char* flow, int32_t block);
