#include "uart.h"

#include <cstdio>
#include <cstring>

#include "options.h"
#include "platform/platform.h"

serial_device* open_uart_port(const char* port_name) {
    // How long a name may be is the platform's to say: a Windows device path has a fixed buffer, a
    // POSIX path only the system's limits.
    open_result result = open_result::ok;
    serial_device* port = platform_open_serial(port_name, &result);
    if (port != nullptr)
        return port;
    switch (result) {
    case open_result::get_default_config_failed:
        printf("ERROR: GetDefaultCommConfig()");
        break;
    case open_result::set_default_config_failed:
        printf("ERROR: SetDefaultCommConfig()");
        break;
    case open_result::name_too_long:
        printf("ERROR: port name %s is too long\n\r", port_name);
        break;
    case open_result::ok:
    case open_result::create_failed:
        printf("Create File Error\n\r");
        break;
    }
    return nullptr;
}

int set_baud_rate(serial_device* port, int32_t baud) {
    if (!port->set_line(baud)) {
        printf("Set Comm Error\n\r");
        return -1;
    }
    return 0;
}

// The receive-character event must be enabled here for the waiting form of uart_read. Every queued
// byte is dropped too, so call this before an exchange, not during one.
int init_uart_port(serial_device* port) {
    if (!port->set_event_mask_rxchar()) {
        printf("Event Set Error\n\r");
        return -1;
    }
    port->setup_queues(10240, 10240);
    port->purge(purge_tx_abort | purge_rx_abort | purge_tx_clear | purge_rx_clear);
    // A fresh start must not inherit the read time-out of an earlier stretch, but a record that was
    // never written is left as the driver has it.
    if (!(download_options.cached_timeouts == timeout_pair{})) {
        download_options.cached_timeouts = timeout_pair{};
        port->set_timeouts(0, 0);
    }
    return 0;
}

// Repeated reads with one time-out cost a single driver call: the first 1000 ms read sets it, the
// next finds {1000, 0} cached and returns.
void set_uart_timeouts(serial_device* port, uint32_t read_total_ms, uint32_t write_total_ms) {
    timeout_pair wanted{read_total_ms, write_total_ms};
    if (wanted == download_options.cached_timeouts)
        return;
    download_options.cached_timeouts = wanted;
    port->set_timeouts(read_total_ms, write_total_ms);
}

int uart_setup_default(serial_device* port) {
    if (init_uart_port(port) != 0)
        return -1;
    if (set_baud_rate(port, 115200) != 0)
        return -1;
    platform_sleep_ms(100);
    // Purging after the pause also discards whatever arrived while the line settled.
    purge_transmit(port);
    purge_receive(port);
    return 0;
}

// A non-zero timeout_ms limits the whole read, so the result can be less than n. Zero waits for a
// character to arrive first and then reads under whatever time-outs are already in force; it does
// not mean return at once.
uint32_t uart_read(serial_device* port, uint8_t* buffer, uint32_t n, uint32_t timeout_ms) {
    if (timeout_ms != 0) {
        set_uart_timeouts(port, timeout_ms, 0);
    } else {
        port->wait_rx_char();
    }
    return port->read(buffer, n);
}

uint32_t uart_write(serial_device* port, const uint8_t* bytes, uint32_t n) {
    return port->write(bytes, n);
}

uint32_t uart_write_text(serial_device* port, const char* text) {
    return uart_write(port, reinterpret_cast<const uint8_t*>(text), static_cast<uint32_t>(std::strlen(text)));
}

void purge_transmit(serial_device* port) {
    port->purge(purge_tx_abort | purge_tx_clear);
}

void purge_receive(serial_device* port) {
    port->purge(purge_rx_abort | purge_rx_clear);
}

void close_uart_port(serial_device* port) {
    if (port != nullptr)
        platform_close_serial(port);
}
