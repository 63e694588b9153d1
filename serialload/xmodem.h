// Block transfer sender (XMODEM-style, with large frames) and the progress line.
#pragma once

#include <cstdint>
#include <optional>

#include "options.h"

inline constexpr uint8_t xmodem_nak = 0x15;
inline constexpr uint8_t xmodem_crc_start = 0x43; // 'C'
inline constexpr uint8_t xmodem_ack = 0x06;
inline constexpr uint8_t xmodem_can = 0x18;
inline constexpr uint8_t xmodem_eot = 0x04;
inline constexpr uint8_t xmodem_sub = 0x1A;

void xmodem_init(serial_device* port, xmodem_write_fn_t write_fn, xmodem_read_fn_t read_fn);
// The sent count (0 or more), or -1 cancelled, -2 no start, -4 frame not acknowledged, -5 end not
// acknowledged.
int32_t xmodem_send(const uint8_t* data, int32_t length, uint8_t frame_flag, int32_t block_size_kib,
                    int32_t progress);
// Empty transfer: 0, or -1.
int xmodem_send_eot();
// One reply byte within 1000 ms; nullopt when nothing came.
std::optional<uint8_t> xmodem_getc();
uint16_t xmodem_crc16(const uint8_t* bytes, uint32_t count);
void print_progress(const char* label, int32_t done, int32_t total);
