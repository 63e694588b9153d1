/*
 * Talks to the board in short text commands over the serial port and judges each step by the few
 * bytes that come back. enter_download_mode comes first and takes one of two handshakes, chosen by
 * sw_download_chip; transfer, erase and disconnect commands follow on the same port. The ping
 * handshake already moves both sides to the configured baud rate, while the wake handshake leaves
 * that to send_k7_fwd_sequence. Rate, timeout and chip choice come from the shared
 * download_options.
 */
#include "console.h"

#include <cstdio>
#include <cstring>
#include <string_view>

#include "options.h"
#include "platform/platform.h"
#include "uart.h"

const char wake_keyword[9] = "k7dlmode";
const char download_prompt[8] = "k7ready";

namespace {

constexpr uint32_t reply_timeout_ms = 1000;
constexpr uint32_t default_erase_timeout_ms = 120000;

// A reply is only what arrived in its own read, taken as text up to the first NUL among it.
struct reply_buffer {
    char bytes[128] = {};
    uint32_t count = 0;

    // n must fit in bytes. Clearing the buffer first keeps the tail of a longer earlier reply out
    // of this one.
    void read(serial_device* port, uint32_t n, uint32_t timeout_ms) {
        std::memset(bytes, 0, sizeof bytes);
        count = uart_read(port, reinterpret_cast<uint8_t*>(bytes), n, timeout_ms);
    }
    std::string_view text() const { return std::string_view(bytes, strnlen(bytes, count)); }
    // The count must match too, so a reply cut short by the timeout fails even when its first
    // bytes are right.
    bool is(std::string_view expected) const {
        return count == expected.size() && std::memcmp(bytes, expected.data(), expected.size()) == 0;
    }
    bool contains(std::string_view wanted) const { return text().find(wanted) != std::string_view::npos; }
};

// length is the result of snprintf, which is the full length even when the text was cut, so a
// caller's buffer must hold the longest line its format can give. A negative result sends nothing.
void write_line(serial_device* port, const char* line, int length) {
    if (length > 0)
        uart_write(port, reinterpret_cast<const uint8_t*>(line), static_cast<uint32_t>(length));
}

void write_fixed(serial_device* port, const char* text, uint32_t count) {
    uart_write(port, reinterpret_cast<const uint8_t*>(text), count);
}

bool ping_echoed(serial_device* port, reply_buffer& reply) {
    write_fixed(port, "ping\n", 5);
    reply.read(port, 4, reply_timeout_ms);
    return reply.is("ping");
}

int ping_path(serial_device* port) {
    purge_receive(port);
    reply_buffer reply;
    if (!ping_echoed(port, reply)) {
        printf("ping fail %.*s\n\r", static_cast<int>(reply.text().size()), reply.text().data());
        // One failed ping is tolerated; the second attempt decides.
        if (!ping_echoed(port, reply)) {
            printf("ping retry fail %.*s\n\r", static_cast<int>(reply.text().size()), reply.text().data());
            return -1;
        }
    }

    purge_receive(port);
    char line[64];
    write_line(port, line, snprintf(line, sizeof line, "ucfg %d 0 0\n", download_options.baud_rate));
    // Gives the command time to leave at the old rate before the host changes its own.
    platform_sleep_ms(100);
    // The board confirms only once it runs at the new rate, so the host must switch first.
    if (set_baud_rate(port, download_options.baud_rate) != 0)
        return -1;
    if (init_uart_port(port) != 0)
        return -1;
    if (wait_ok_reply() != 0) {
        printf("ucfg fail\n\r");
        return -1;
    }
    return 0;
}

bool wake_answered(serial_device* port) {
    write_fixed(port, wake_keyword, 8);
    reply_buffer reply;
    // Nine bytes leave room for two more around the seven of the prompt: "\r\nk7ready" still
    // matches, because the prompt is searched for anywhere in the reply.
    reply.read(port, 9, reply_timeout_ms);
    return reply.contains(download_prompt);
}

int wake_path(serial_device* port) {
    purge_transmit(port);
    purge_receive(port);
    if (!wake_answered(port)) {
        // No prompt may mean that the board is running a shell, so an empty line is sent to see
        // whether "#" comes back.
        write_fixed(port, "\r\n", 2);
        reply_buffer shell;
        shell.read(port, 127, reply_timeout_ms);
        if (!shell.contains("#")) {
            printf("download mode fail\n\r");
            return -1;
        }
        // A shell prompt: leave the shell for download mode, then wake it once more.
        write_fixed(port, "ATXX\r", 5);
        platform_sleep_ms(1000);
        // Whatever the shell printed while leaving must not be read as the answer to the second
        // wake.
        purge_transmit(port);
        purge_receive(port);
        if (!wake_answered(port)) {
            printf("download mode fail\n\r");
            return -1;
        }
    }
    printf("download mode ok\n\r");
    return 0;
}

} // namespace

int enter_download_mode(serial_device* port) {
    if (uart_setup_default(port) != 0)
        return -1;
    if (download_options.sw_download_chip == 1)
        return wake_path(port);
    return ping_path(port);
}

int send_fwd_command(serial_device* port, int32_t flash_pin, uint32_t address) {
    if (download_options.sw_download_chip == 1)
        return send_k7_fwd_sequence(port, flash_pin, address);
    // No reply is read on this path, so 0 means only that the command was handed to the port.
    char line[128];
    write_line(port, line, snprintf(line, sizeof line, "fwd 0 %d %x \n", flash_pin, address));
    return 0;
}

int send_k7_fwd_sequence(serial_device* port, int32_t flash_pin, uint32_t address) {
    char line[128];
    // The command carries no line end; that follows separately after the pause and the first read.
    // Both replies are dropped unchecked, and the host changes its rate only after they have been
    // read at the old one.
    write_line(port, line,
               snprintf(line, sizeof line, "fwd 16 15 %d 0 0 %d 0 %x", download_options.baud_rate, flash_pin,
                        address));
    platform_sleep_ms(500);
    reply_buffer dropped;
    dropped.read(port, 127, reply_timeout_ms);
    write_fixed(port, "\r\n", 2);
    dropped.read(port, 127, reply_timeout_ms);
    if (set_baud_rate(port, download_options.baud_rate) != 0)
        return -1;
    return 0;
}

void send_fwd16k_command(serial_device* port, int32_t flash_pin, uint32_t address) {
    char line[128];
    write_line(port, line, snprintf(line, sizeof line, "fwd16k 0 %d %x \n", flash_pin, address));
}

int flash_erase(serial_device* port, int32_t erase_mode, int32_t erase_start, int32_t erase_end,
                int32_t flash_pin) {
    uint32_t timeout_ms = download_options.erase_timeout_ms != 0
                              ? static_cast<uint32_t>(download_options.erase_timeout_ms)
                              : default_erase_timeout_ms;
    char line[64];
    int length = 0;
    if (erase_mode == 0) {
        length = snprintf(line, sizeof line, "ceras 0 %d\n", flash_pin);
    } else {
        // Only the low 27 bits are kept, so a start of 0x8001000 and an end of 0x8003000 become
        // 1000 and 3000, and the command carries start 1000 and length 2000, both in hex. The end
        // itself is not erased.
        uint32_t start = static_cast<uint32_t>(erase_start) & 0x7FFFFFF;
        uint32_t end = static_cast<uint32_t>(erase_end) & 0x7FFFFFF;
        // The length would wrap round and the board would erase far more than was asked.
        if (end <= start) {
            printf("sector erase end %x is not above start %x\n\r", end, start);
            return -1;
        }
        printf("sector erase from %x to %x\n\r", start, end);
        length = snprintf(line, sizeof line, "seras %x %x 0 %d\n", start, end - start, flash_pin);
    }
    write_line(port, line, length);
    reply_buffer reply;
    // The erase gets its own, much longer limit than other replies: two minutes unless the options
    // set one.
    reply.read(port, 2, timeout_ms);
    if (!reply.is("OK")) {
        printf("ceras cmd fail\n\r");
        return -1;
    }
    return 0;
}

// Reads from download_options.port_handle rather than from a parameter, so that field must already
// hold the port in use when ping_path or a caller gets here.
int wait_ok_reply() {
    reply_buffer reply;
    reply.read(download_options.port_handle, 2, reply_timeout_ms);
    return reply.is("OK") ? 0 : -1;
}

void send_disconnect(serial_device* port) {
    if (download_options.sw_download_chip == 1) {
        // The host may still be at the transfer rate set by send_k7_fwd_sequence, so it returns to
        // 115200 before the reset command is written.
        set_baud_rate(port, 115200);
        purge_transmit(port);
        purge_receive(port);
        write_fixed(port, "WDTRST\r\n", 8);
    } else {
        write_fixed(port, "disc\n", 5);
    }
}
