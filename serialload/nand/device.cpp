/*
 * Drives the flash chip through text commands on the serial port. A write sends its command line,
 * then the bytes by XMODEM, then waits for a two-byte OK; a page read gathers raw bytes until the
 * page is full or the line stays quiet. Verification is built on page reads, and marking a bad
 * block on erase and page write. A page read that gets nothing sets nand_device_lost in the shared
 * options, after which page reads, writes and erases return without using the port.
 */
#include "nand/device.h"

#include <cstdio>
#include <cstring>

#include "nand/formats.h"
#include "options.h"
#include "uart.h"
#include "xmodem.h"

namespace {

constexpr uint32_t chip_id_timeout_ms = 2000;
constexpr uint32_t page_read_timeout_ms = 3000;
constexpr uint32_t block_ok_timeout_ms = 1000;
constexpr uint32_t page_ok_timeout_ms = 2000;
constexpr uint32_t erase_ok_timeout_ms = 1000;

// length is the result of snprintf: a negative value means that formatting failed, and then
// nothing is sent.
void send_line(serial_device* port, const char* line, int length) {
    if (length > 0)
        uart_write(port, reinterpret_cast<const uint8_t*>(line), static_cast<uint32_t>(length));
}

// The reply word starts zeroed so that a short or missing reply never reads as "OK".
bool read_ok(serial_device* port, uint32_t timeout_ms) {
    uint8_t reply[2] = {0, 0};
    uart_read(port, reply, 2, timeout_ms);
    return reply[0] == 'O' && reply[1] == 'K';
}

// Block and page writes share one command; the transfer length tells the device which it is.
int write_at(serial_device* port, const uint8_t* bytes, int32_t length, uint32_t address,
             uint32_t ok_timeout_ms) {
    if (download_options.nand_device_lost)
        return -1;
    char line[64];
    send_line(port, line, std::snprintf(line, sizeof line, "sfwd 0 0 0x%x\n", address));
    // The command line has to go out first, since it tells the device where the transferred bytes
    // belong.
    int32_t tx_ret = xmodem_send(bytes, length, 1, download_options.nand_xmodem_mode, 1);
    // The reply is awaited even after a failed transfer, and success needs both a non-negative
    // transfer result and the OK.
    bool ok = read_ok(port, ok_timeout_ms);
    if (tx_ret >= 0 && ok)
        return 0;
    std::printf("sfwd fail,tx_ret = %d \n\r", tx_ret);
    return -1;
}

} // namespace

int nand_read_chip_id(serial_device* port, uint8_t id[3]) {
    uart_write_text(port, "snb 0x10\n");
    return static_cast<int>(uart_read(port, id, 3, chip_id_timeout_ms));
}

int nand_read_page(serial_device* port, uint8_t page[2052], int32_t page_number) {
    // The zero page and the count of 0 make a later verify fail at once instead of waiting out the
    // timeouts again.
    if (download_options.nand_device_lost) {
        std::memset(page, 0x00, nand_page_transfer);
        return 0;
    }
    char line[64];
    send_line(port, line,
              std::snprintf(line, sizeof line, "snr 0x%x 0 %d 0\n", static_cast<uint32_t>(page_number),
                            nand_page_transfer));
    uint32_t count = 0;
    int empty_reads = 0;
    // A reply may arrive in pieces, so reads go on at page + count. A read that brings bytes
    // resets the empty count, and three empty reads in a row, about 9 seconds, end the loop.
    while (count < static_cast<uint32_t>(nand_page_transfer) && empty_reads < nand_page_read_empty_limit) {
        uint32_t got = uart_read(port, page + count, nand_page_transfer - count, page_read_timeout_ms);
        empty_reads = got == 0 ? empty_reads + 1 : 0;
        count += got;
    }
    std::memset(page + count, 0x00, nand_page_transfer - count);
    // A partial page does not mark the device as lost; the caller sees it by the count being below
    // 2052.
    if (count == 0) {
        // Several seconds without a byte: the board is gone, and every further command would wait as
        // long again, block after block.
        download_options.nand_device_lost = 1;
        std::printf("page 0x%x: the device does not answer\n\r", static_cast<uint32_t>(page_number));
    }
    return static_cast<int>(count);
}

int nand_write_block(serial_device* port, const uint8_t block[135168], int32_t block_number) {
    // Addresses count data and spare bytes together: block 16 starts at 16 * 135168 = 0x210000.
    uint32_t address = static_cast<uint32_t>(block_number) * nand_block_bytes;
    return write_at(port, block, nand_block_bytes, address, block_ok_timeout_ms);
}

int nand_write_page(serial_device* port, const uint8_t page[2052], int32_t page_number) {
    // Pages lie 2112 bytes apart although 2052 are sent, so page 1024 also gives 0x210000, the
    // start of block 16.
    uint32_t address = static_cast<uint32_t>(page_number) * nand_page_bytes;
    return write_at(port, page, nand_page_transfer, address, page_ok_timeout_ms);
}

int nand_erase_block(serial_device* port, int32_t block_number) {
    if (download_options.nand_device_lost)
        return -1;
    char line[64];
    uint32_t address = static_cast<uint32_t>(block_number) * nand_block_bytes;
    send_line(port, line,
              std::snprintf(line, sizeof line, "sne 0x%x 0x%x\n", address,
                            static_cast<uint32_t>(nand_block_bytes)));
    if (read_ok(port, erase_ok_timeout_ms))
        return 0;
    std::printf("sne fail,block_address=0x%x\n\r", static_cast<uint32_t>(block_number));
    return -1;
}

bool nand_verify_page(int32_t page_number, const uint8_t written[2052], uint8_t read_back[2052]) {
    // Reads go through download_options.port_handle, so the data must have been written over that
    // same port.
    int got = nand_read_page(download_options.port_handle, read_back, page_number);
    // The length is tested as well, because the zero fill of a short read could equal written data
    // that ends in zeros. Spare bytes from the fifth on are not compared.
    return got == nand_page_transfer && std::memcmp(read_back, written, nand_page_transfer) == 0;
}

bool nand_verify_block(int32_t block_number, const uint8_t written[135168], uint8_t read_back[2052]) {
    // Stopping at the first mismatch leaves that page in read_back, where nand_mark_bad_block
    // takes it from.
    for (int32_t j = 0; j < nand_pages_per_block; ++j) {
        if (!nand_verify_page(block_number * nand_pages_per_block + j, written + j * nand_page_bytes,
                              read_back))
            return false;
    }
    return true;
}

void nand_mark_bad_block(int32_t block_number, const uint8_t read_back[2052]) {
    uint8_t mark[nand_page_transfer];
    std::memcpy(mark, read_back, sizeof mark);
    // A first spare byte other than 0xFF is the bad-block mark. The marked page goes to page 0 of
    // the block, whichever page failed.
    mark[nand_page_data] = 0x00;
    nand_erase_block(download_options.port_handle, block_number);
    nand_write_page(download_options.port_handle, mark, block_number * nand_pages_per_block);
}

bool nand_device_silent() {
    return download_options.nand_device_lost != 0;
}

int nand_stop_on_silent_device(const char* flow, int32_t block) {
    std::printf("%s, block %d: the device does not answer, stop !!! \n\r", flow, block);
    return -1;
}
