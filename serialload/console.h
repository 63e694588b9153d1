// Download-mode handshake and the command console.
#pragma once

#include <cstdint>

class serial_device;

// Settings of the k7 wake path: 8 and 7 printable characters.
extern const char wake_keyword[9];
extern const char download_prompt[8];

int enter_download_mode(serial_device* port);
int send_fwd_command(serial_device* port, int32_t flash_pin, uint32_t address);
// The k7 transfer-start sequence; it ends by switching the host to baud_rate. 0, or -1.
int send_k7_fwd_sequence(serial_device* port, int32_t flash_pin, uint32_t address);
// "fwd16k 0 %d %x \n", written with its exact length.
void send_fwd16k_command(serial_device* port, int32_t flash_pin, uint32_t address);
int flash_erase(serial_device* port, int32_t erase_mode, int32_t erase_start, int32_t erase_end,
                int32_t flash_pin);
int wait_ok_reply();
void send_disconnect(serial_device* port);
