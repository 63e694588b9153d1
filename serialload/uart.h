// Serial port layer: the one place that configures the port, with the time-out cache.
#pragma once

#include <cstdint>

class serial_device;

serial_device* open_uart_port(const char* port_name);
int set_baud_rate(serial_device* port, int32_t baud);
int init_uart_port(serial_device* port);
void set_uart_timeouts(serial_device* port, uint32_t read_total_ms, uint32_t write_total_ms);
int uart_setup_default(serial_device* port);
uint32_t uart_read(serial_device* port, uint8_t* buffer, uint32_t n, uint32_t timeout_ms);
uint32_t uart_write(serial_device* port, const uint8_t* bytes, uint32_t n);
// Convenience for the fixed command lines: writes strlen(text) bytes.
uint32_t uart_write_text(serial_device* port, const char* text);
// Purge helpers in the two forms every caller uses.
void purge_transmit(serial_device* port);
void purge_receive(serial_device* port);
void close_uart_port(serial_device* port);
