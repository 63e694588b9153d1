/*
 * Erases the flash or sends an image to it over a serial port, with settings taken from
 * download_options. nor_download opens the port, then either erases and returns or reads the image
 * and passes it to write_segments. That function enters download mode, asks plan_segments which
 * stretches lie outside the masked area, and for each one sends the data and, if wanted, has the
 * device check a hash. Each kind of failure from the port to the hash has its own negative code.
 */
#include "nor_download.h"

#include <cstdio>
#include <cstdlib>

#include "console.h"
#include "digest.h"
#include "files.h"
#include "options.h"
#include "uart.h"
#include "xmodem.h"

namespace {

// start counts from the first byte of the image; write_segments adds image_offset to get the flash
// address.
struct image_segment {
    int32_t start;
    int32_t length;
};

// The segments around the masked area; their count, or -4 / -5 after printing why. Worked out in 64
// bits so that offsets near the ends of the 32-bit range cannot wrap into a segment outside the image.
int plan_segments(int32_t image_length, image_segment segments[2]) {
    const download_options_t& o = download_options;
    segments[0] = {0, image_length};
    // The mask applies only when both its ends are set and sw_download_chip is 0; otherwise the
    // image goes out in one piece.
    if (o.sw_download_chip != 0 || o.mask_start == 0 || o.mask_end == 0)
        return 1;
    if (o.mask_start >= o.mask_end) {
        printf("ERROR: wrong masked area");
        return -4;
    }
    const int64_t offset = o.image_offset;
    const int64_t image_end = offset + image_length;
    int64_t starts[2] = {0, 0};
    int64_t lengths[2] = {image_length, 0};
    int count = 1;
    // The mask uses flash addresses. With an offset of 0x1000, a length of 0x5000 and a mask from
    // 0x3000 to 0x4000, the segments are 0x2000 bytes from image position 0 and 0x2000 bytes from
    // 0x3000.
    if (o.mask_start > o.image_offset) {
        lengths[0] = o.mask_start - offset;
        starts[1] = o.mask_end - offset;
        lengths[1] = image_end - o.mask_end;
        count = 2;
    } else if (o.mask_end > o.image_offset) {
        starts[0] = o.mask_end - offset;
        lengths[0] = image_end - o.mask_end;
    }
    for (int i = 0; i < count; ++i) {
        // A mask that ends past the image makes a length negative and is refused here.
        if (lengths[i] < 0 || starts[i] + lengths[i] > image_length) {
            printf("ERROR: please check masked area, image offset and firmware size\n\r");
            return -5;
        }
        segments[i] = {static_cast<int32_t>(starts[i]), static_cast<int32_t>(lengths[i])};
    }
    return count;
}

// Picks the command that opens the transfer: mode 1 comes first, and sw_download_chip matters only
// in the other modes.
void start_transfer(serial_device* port, int32_t xmodem_mode, uint32_t address) {
    const download_options_t& o = download_options;
    if (xmodem_mode == 1)
        send_fwd_command(port, o.flash_pin, address);
    else if (o.sw_download_chip == 1)
        send_k7_fwd_sequence(port, o.flash_pin, address);
    else
        send_fwd16k_command(port, o.flash_pin, address);
}

int write_segments(int32_t xmodem_mode, const uint8_t* image, int32_t image_length) {
    download_options_t& o = download_options;
    serial_device* port = o.port_handle;

    if (enter_download_mode(port) != 0)
        return -3;
    image_segment segments[2];
    int count = plan_segments(image_length, segments);
    if (count < 0)
        return count;

    xmodem_init(port, uart_write, uart_read);
    for (int i = 0; i < count; ++i) {
        const image_segment& s = segments[i];
        const uint8_t* bytes = image + s.start;
        uint32_t address = static_cast<uint32_t>(o.image_offset) + static_cast<uint32_t>(s.start);
        // Opens the transfer and ends it at once without sending data, so no image bytes go out in
        // this mode.
        if (o.verify_only != 0) {
            send_fwd_command(port, o.flash_pin, address);
            xmodem_send_eot();
            printf("setup offset %d\n\r", i);
        } else {
            start_transfer(port, xmodem_mode, address);
            // The device's "OK" is the verdict on the transfer, not the sender's count.
            xmodem_send(bytes, s.length, 1, xmodem_mode, 0);
            if (wait_ok_reply() != 0)
                return -8;
        }
        // Hashes just this segment, so masked bytes play no part in the check.
        if (o.verify_hash != 0 && o.sw_download_chip == 0) {
            uint8_t digest[32];
            sha256_compute(bytes, static_cast<uint32_t>(s.length), digest);
            // This form also passes the segment's position in the image, not its flash address.
            // The codes -6 and -7 tell which form failed.
            if (o.hash_with_offset != 0) {
                if (hash_verify_at(port, static_cast<uint32_t>(s.length), static_cast<uint32_t>(s.start),
                                   digest) != 0)
                    return -6;
            } else if (hash_verify(port, static_cast<uint32_t>(s.length), digest) != 0) {
                return -7;
            }
            printf("hash verify pass\n\r");
        }
    }
    return 0;
}

} // namespace

int nor_download(int32_t xmodem_mode, const char* image_name) {
    download_options_t& o = download_options;
    o.port_handle = open_uart_port(o.port_name);
    if (o.port_handle == nullptr) {
        printf("uart %s open fail\n\r", o.port_name);
        return -1;
    }

    // An erase returns before the image is read, so image_name is not used in these modes.
    if (o.erase_mode == 0 || o.erase_mode == 1) {
        o.op_label = "erase";
        if (uart_setup_default(o.port_handle) != 0)
            return -1;
        return flash_erase(o.port_handle, o.erase_mode, o.erase_start, o.erase_end, o.flash_pin);
    }

    o.op_label = o.verify_only != 0 ? "verify" : "upload";
    int32_t image_length = 0;
    uint8_t* image = read_fw_file(image_name, &image_length);
    if (image == nullptr)
        return -2;
    int result = write_segments(xmodem_mode, image, image_length);
    // The shared pointer must not outlive the buffer freed on the next line.
    if (o.fw_buf == image)
        o.fw_buf = nullptr;
    std::free(image);
    return result;
}
