#include "xmodem.h"

#include <array>
#include <climits>
#include <cstdio>
#include <cstring>
#include <vector>

#include "platform/platform.h"

namespace {

constexpr int start_tries = 16;
constexpr int frame_attempts = 25;
constexpr int end_tries = 10;
constexpr int empty_transfer_tries = 16;
// A receiver stuck repeating NAK must not keep the empty transfer in one try for ever.
constexpr int empty_transfer_nak_limit = 64;
constexpr uint32_t reply_timeout_ms = 1000;

// Each entry is the CRC of one byte, worked from the high bit down. For i = 1 the value 0x0100
// shifts up to 0x8000 in seven steps, and the eighth shifts that bit out and leaves 0x1021.
constexpr std::array<uint16_t, 256> make_crc_table() {
    std::array<uint16_t, 256> table{};
    for (unsigned i = 0; i < 256; ++i) {
        uint16_t crc = static_cast<uint16_t>(i << 8);
        for (int bit = 0; bit < 8; ++bit)
            crc = static_cast<uint16_t>((crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1);
        table[i] = crc;
    }
    return table;
}

constexpr std::array<uint16_t, 256> crc_table = make_crc_table();

struct frame_size {
    uint8_t type;
    uint32_t bytes;
};

// Flag 0 forces 128-byte frames whatever the block size. Otherwise an unlisted size, 1 included,
// gets 1024-byte frames.
frame_size choose_frame_size(uint8_t frame_flag, int32_t block_size_kib) {
    if (frame_flag == 0)
        return {0x01, 128};
    switch (block_size_kib) {
    case 4:
        return {0xA3, 4096};
    case 8:
        return {0xA4, 8192};
    case 16:
        return {0xA0, 16384};
    case 32:
        return {0xA1, 32768};
    case 64:
        return {0xA2, 65536};
    default:
        return {0x02, 1024};
    }
}

void write_bytes(const uint8_t* bytes, uint32_t count) {
    download_options.xmodem_write_fn(download_options.xmodem_port, bytes, count);
}

void write_byte(uint8_t value) {
    write_bytes(&value, 1);
}

void give_up() {
    for (int i = 0; i < 3; ++i)
        write_byte(xmodem_can);
}

// At a frame boundary (or in the start handshake): an interrupt that came meanwhile ends the transfer
// as the sender ends one it gives up on, then the program.
void give_up_if_interrupted() {
    if (!platform_interrupt_pending())
        return;
    give_up();
    platform_exit_interrupted();
}

// After one CAN: true when a second CAN confirms the cancellation (acknowledged here).
bool cancel_confirmed() {
    std::optional<uint8_t> second = xmodem_getc();
    if (second == xmodem_can) {
        write_byte(xmodem_ack);
        return true;
    }
    // A single CAN may be line noise, so the caller carries on. The byte read after it has been
    // consumed.
    return false;
}

// Callers look only at the sign of a transfer's result.
int32_t clamp_count(int64_t count) {
    return count > INT32_MAX ? INT32_MAX : static_cast<int32_t>(count);
}

} // namespace

void xmodem_init(serial_device* port, xmodem_write_fn_t write_fn, xmodem_read_fn_t read_fn) {
    download_options.xmodem_port = port;
    download_options.xmodem_write_fn = write_fn;
    download_options.xmodem_read_fn = read_fn;
}

std::optional<uint8_t> xmodem_getc() {
    uint8_t byte = 0;
    uint32_t got = download_options.xmodem_read_fn(download_options.xmodem_port, &byte, 1, reply_timeout_ms);
    if (got != 1)
        return std::nullopt;
    return byte;
}

uint16_t xmodem_crc16(const uint8_t* bytes, uint32_t count) {
    uint16_t crc = 0;
    for (uint32_t i = 0; i < count; ++i)
        crc = static_cast<uint16_t>((crc << 8) ^ crc_table[((crc >> 8) ^ bytes[i]) & 0xFF]);
    return crc;
}

int32_t xmodem_send(const uint8_t* data, int32_t length, uint8_t frame_flag, int32_t block_size_kib,
                    int32_t progress) {
    // An interrupt must not leave the board inside a transfer, where it takes every later command for
    // a broken frame until it is reset: from the start to the last frame it is put off to the next frame
    // boundary, and the transfer is ended there as one that is given up on.
    platform_defer_interrupts(true);
    bool crc_mode = false;
    bool started = false;
    for (int attempt = 0; attempt < start_tries && !started; ++attempt) {
        std::optional<uint8_t> reply = xmodem_getc();
        give_up_if_interrupted();
        if (reply == xmodem_nak) {
            started = true;
        } else if (reply == xmodem_crc_start) {
            crc_mode = true;
            started = true;
        } else if (reply == xmodem_can && cancel_confirmed()) {
            platform_defer_interrupts(false);
            return -1;
        }
    }
    if (!started) {
        give_up();
        platform_defer_interrupts(false);
        return -2;
    }

    const frame_size size = choose_frame_size(frame_flag, block_size_kib);
    const uint32_t check_bytes = crc_mode ? 2 : 1;
    std::vector<uint8_t> frame(3 + size.bytes + check_bytes);
    uint8_t* area = frame.data() + 3;
    uint8_t block_number = 1;
    // The fill of the last frame can carry the count past INT32_MAX for an image just under 2 GiB; a
    // 32-bit count would wrap and send data from before the image.
    int64_t sent = 0;

    for (;;) {
        give_up_if_interrupted();
        int64_t remaining = length - sent;
        if (remaining <= 0)
            break;
        uint32_t n = remaining < size.bytes ? static_cast<uint32_t>(remaining) : size.bytes;

        frame[0] = size.type;
        frame[1] = block_number;
        frame[2] = static_cast<uint8_t>(255 - block_number);
        std::memset(area, 0, size.bytes);
        std::memcpy(area, data + sent, n);
        if (n < size.bytes)
            area[n] = xmodem_sub;
        if (crc_mode) {
            uint16_t crc = xmodem_crc16(area, size.bytes);
            area[size.bytes] = static_cast<uint8_t>(crc >> 8);
            area[size.bytes + 1] = static_cast<uint8_t>(crc & 0xFF);
        } else {
            uint8_t sum = 0;
            for (uint32_t i = 0; i < size.bytes; ++i)
                sum = static_cast<uint8_t>(sum + area[i]);
            area[size.bytes] = sum;
        }

        bool acknowledged = false;
        for (int attempt = 0; attempt < frame_attempts && !acknowledged; ++attempt) {
            write_bytes(frame.data(), static_cast<uint32_t>(frame.size()));
            // The reply to a frame on the line is taken even after an interrupt: left unread, it would
            // reach the next run after that run's purge and spoil its ping.
            std::optional<uint8_t> reply = xmodem_getc();
            if (reply == xmodem_ack) {
                acknowledged = true;
            } else if (reply == xmodem_can && cancel_confirmed()) {
                platform_defer_interrupts(false);
                return -1;
            } else {
                give_up_if_interrupted();
            }
        }
        if (!acknowledged) {
            give_up();
            platform_defer_interrupts(false);
            return -4;
        }

        ++block_number;
        sent += size.bytes;
        if (progress != 0)
            print_progress("programing", clamp_count(sent), length);
    }

    // From here the end is on its way; an interrupt ends the program at once.
    platform_defer_interrupts(false);
    static const uint8_t end_of_transfer[4] = {xmodem_eot, 0, 0, 0};
    for (int attempt = 0; attempt < end_tries; ++attempt) {
        write_bytes(end_of_transfer, sizeof end_of_transfer);
        if (xmodem_getc() == xmodem_ack)
            return clamp_count(sent);
    }
    return -5;
}

int xmodem_send_eot() {
    for (int attempt = 0; attempt < empty_transfer_tries; ++attempt) {
        write_byte(xmodem_eot);
        std::optional<uint8_t> reply = xmodem_getc();
        // After a NAK it keeps listening without sending another EOT; the next EOT goes out only
        // when the replies stop being NAK or the limit is reached.
        for (int naks = 0; reply == xmodem_nak && naks < empty_transfer_nak_limit; ++naks)
            reply = xmodem_getc();
        if (reply == xmodem_ack)
            return 0;
    }
    return -1;
}

void print_progress(const char* label, int32_t done, int32_t total) {
    // A padded last frame can push done past total, so the larger one is shown: 2048 of 1500
    // prints as 2048/2048 and 100%, not 136%.
    int64_t shown_total = total > done ? total : done;
    // Nothing done of nothing shows as 0 of 1; no count can make the line divide by zero.
    if (shown_total == 0)
        shown_total = 1;
    // Widened to 64 bits because done * 40 overflows 32 bits from about 54 million bytes on. Half
    // done gives 20 of the 40 marks.
    int64_t filled = static_cast<int64_t>(done) * 40 / shown_total;
    if (filled > 40)
        filled = 40;
    char bar[41];
    for (int p = 0; p < 40; ++p)
        bar[p] = p < filled ? '=' : ' ';
    bar[40] = '\0';
    long long percent = static_cast<long long>(done) * 100 / shown_total;
    printf("\r%s\t[%s] %3lld%% %12d/%12d bytes", label, bar, percent, done, static_cast<int>(shown_total));
    if (filled == 40)
        printf("\n\r%s done.\n\r", label);
}
