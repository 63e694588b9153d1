/*
 * Drives the DTR and RTS lines of a serial_device to restart the board ready for a download, and
 * to pulse reset at the end of a run. The main sequence reads what the board prints and falls back
 * on the alternative sequence when neither known phrase appears; a sw_download_chip of 2 goes
 * straight to the alternative. Both purge the queues after that read, so leftover boot text is not
 * taken for a reply to a later command.
 */
#include "reset_lines.h"

#include <cstring>

#include "options.h"
#include "platform/platform.h"
#include "uart.h"

namespace {

// The boot output is one text: it ends at the first NUL even when more bytes came after it.
bool saw_boot_text(const uint8_t* bytes, uint32_t count) {
    // One byte more than the caller's 1024-byte read, so a full buffer still leaves room for the
    // terminator. A count above 1024 would overrun it.
    char text[1025];
    std::memcpy(text, bytes, count);
    text[count] = '\0';
    return std::strstr(text, "Test Mode") != nullptr || std::strstr(text, "Download Image") != nullptr;
}

void line_then_pause(serial_device* port, line_op op, uint32_t pause_ms) {
    port->escape(op);
    if (pause_ms != 0)
        platform_sleep_ms(pause_ms);
}

} // namespace

int reset_into_download_mode(serial_device* port) {
    if (download_options.sw_download_chip == 2) {
        reset_into_download_mode_alt(port);
        return 0;
    }

    line_then_pause(port, line_op::clr_rts, 50);
    line_then_pause(port, line_op::set_dtr, 10);
    line_then_pause(port, line_op::clr_rts, 50);
    purge_transmit(port);
    purge_receive(port);
    line_then_pause(port, line_op::clr_dtr, 10);
    line_then_pause(port, line_op::set_rts, 50);
    line_then_pause(port, line_op::clr_rts, 10);
    line_then_pause(port, line_op::set_dtr, 0);

    uint8_t boot_text[1024];
    uint32_t count = uart_read(port, boot_text, sizeof boot_text, 2000);
    // Silence counts as unknown: with a count of 0 the text is empty, neither phrase matches and
    // the alternative sequence runs.
    bool known = saw_boot_text(boot_text, count);
    platform_sleep_ms(50);
    purge_transmit(port);
    purge_receive(port);
    platform_sleep_ms(100);

    if (!known)
        reset_into_download_mode_alt(port);
    return 0;
}

void reset_into_download_mode_alt(serial_device* port) {
    line_then_pause(port, line_op::clr_dtr, 0);
    line_then_pause(port, line_op::set_rts, 50);
    line_then_pause(port, line_op::set_dtr, 0);
    line_then_pause(port, line_op::clr_rts, 50);

    // Only lets the board's boot output pass; what it says does not matter here.
    uint8_t boot_text[1024];
    uart_read(port, boot_text, sizeof boot_text, 2000);
    platform_sleep_ms(50);
    purge_transmit(port);
    purge_receive(port);
    platform_sleep_ms(50);
}

void pulse_reset(serial_device* port) {
    line_then_pause(port, line_op::clr_dtr, 0);
    line_then_pause(port, line_op::clr_rts, 50);
    line_then_pause(port, line_op::clr_dtr, 0);
    line_then_pause(port, line_op::set_rts, 50);
    line_then_pause(port, line_op::clr_dtr, 0);
    line_then_pause(port, line_op::clr_rts, 0);
}
