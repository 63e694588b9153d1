#include "run_control.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "console.h"
#include "files.h"
#include "loader_boot.h"
#include "nand/device.h"
#include "nand/ftl_write.h"
#include "nand/image_generator.h"
#include "nand/normal_download.h"
#include "nand/page_dump.h"
#include "nand/partial_rewrite.h"
#include "nor_download.h"
#include "options.h"
#include "platform/platform.h"
#include "reset_lines.h"
#include "uart.h"
#include "xmodem.h"

namespace {

// Only an erase run (-e with -G or -n) gets this far without -f.
const char* shown_name(const char* name) {
    return name[0] != '\0' ? name : "(no image file)";
}

// An empty name reaches read_fw_file as a null pointer, not as an empty string. The caller owns
// the returned buffer and frees it.
uint8_t* read_image(const char* image_name, int32_t* length) {
    return read_fw_file(image_name[0] != '\0' ? image_name : nullptr, length);
}

int generator_run(const char* image_name) {
    download_options_t& o = download_options;
    o.op_label = "generate nand flash image";
    int status = 1;
    int32_t length = 0;
    prepare_generator_memory();
    uint8_t* image = read_image(image_name, &length);
    if (image == nullptr) {
        printf("read %s return NULL fw_buf, goto exit !!!\n\r", shown_name(o.fw_file));
        status = -1;
    } else {
        printf("%s length = %d \n\r", o.fw_file, length);
        // The generator reads the image again itself: this copy goes first, so that only one is held
        // beside the raw device image. A generator run never counts as success.
        if (o.fw_buf == image)
            o.fw_buf = nullptr;
        std::free(image);
        nand_generate_image();
    }
    platform_set_cursor_visible(true);
    printf("%s fail\r", o.op_label);
    return status;
}

// Resets the board into download mode and asks for a digest: only a NOR part answers "hashs".
int probe_flash_type() {
    download_options_t& o = download_options;
    serial_device* probe = open_uart_port(o.port_name);
    if (probe == nullptr) {
        printf("uart %s open fail\n\r", o.port_name);
        printf("detect flash type fail\n\r");
        return -1;
    }
    if (uart_setup_default(probe) != 0) {
        printf("detect flash type fail\n\r");
        close_uart_port(probe);
        return -1;
    }
    reset_into_download_mode(probe);
    purge_receive(probe);
    static const char query[] = "hashq 0 0 0\n";
    // The size minus one leaves the string's terminating NUL off the wire; the command ends with
    // its newline.
    uart_write(probe, reinterpret_cast<const uint8_t*>(query), sizeof query - 1);
    uint8_t reply[64] = {};
    uint32_t received = uart_read(probe, reply, sizeof reply, 1000);
    close_uart_port(probe);
    // Fewer than five bytes, or any other reply, leaves nand_mode set and still returns 0. The -1
    // results mean that the port could not be opened or set up, not that the part is unknown.
    if (received >= 5 && std::memcmp(reply, "hashs", 5) == 0)
        o.nand_mode = 0;
    return 0;
}

// Each stage has its own result: -1 for the port or download mode, -2 for the image, -3 for a
// normal write, -4 for an FTL write, -5 for a partial write and -6 for the dump. On failure the
// port stays in port_handle for the caller to reset and close.
int nand_flow(const char* image_name) {
    download_options_t& o = download_options;
    o.port_handle = open_uart_port(o.port_name);
    if (o.port_handle == nullptr) {
        printf("uart %s open fail\n\r", o.port_name);
        return -1;
    }
    printf("%s opened\n\r", o.port_name);
    o.op_label = "nand download";
    if (enter_download_mode(o.port_handle) < 0)
        return -1;
    xmodem_init(o.port_handle, uart_write, uart_read);

    // Bytes that do not arrive show as 0.
    uint8_t chip_id[3] = {0, 0, 0};
    nand_read_chip_id(o.port_handle, chip_id);
    printf("Flash chip ID is 0x%2x 0x%2x 0x%2x \n\r", static_cast<unsigned>(chip_id[0]),
           static_cast<unsigned>(chip_id[1]), static_cast<unsigned>(chip_id[2]));

    // A loader boot pointed fw_file at the loader; the flows read the image through it.
    o.fw_file = image_name;
    int32_t length = 0;
    uint8_t* image = read_image(image_name, &length);
    if (image == nullptr) {
        printf("read %s return NULL fw_buf, goto exit !!!\n\r", shown_name(o.fw_file));
        return -2;
    }
    printf("%s length = %d \n\r", o.fw_file, length);

    int status = 0;
    // A partial type takes precedence over ftl_write when both are set; the normal write is what
    // remains when neither is.
    if (o.partial_type[0] != '\0') {
        if (nand_flash_partial_image_write(o.partial_type) != 0)
            status = -5;
    } else if (o.ftl_write) {
        printf("Nyx5 nand flash FTL write\n\r");
        printf("start block is %d\n\r", o.block_s);
        printf("back start block is %d\n\r", o.block_bs);
        if (nand_load_ftl_block(o.port_handle, image, length, o.block_s, o.block_bs) != 0)
            status = -4;
    } else if (nand_flash_normal_write() != 0) {
        status = -3;
    }
    std::free(image);

    // The dump runs only after a successful write, so its -6 cannot hide an earlier failure code.
    if (status == 0 && o.dump_flash && nand_dump_blocks(o.block_os, o.block_e) != 0)
        status = -6;
    return status;
}

void end_of_run_reset() {
    download_options_t& o = download_options;
    if (!o.reset_after || o.port_handle == nullptr)
        return;
    // The disconnect has to go out before the pulse, while the board is still running what it was
    // talking to.
    send_disconnect(o.port_handle);
    pulse_reset(o.port_handle);
}

void close_run_port() {
    download_options_t& o = download_options;
    if (o.port_handle == nullptr)
        return;
    o.port_handle->escape(line_op::clr_dtr);
    o.port_handle->escape(line_op::clr_rts);
    close_uart_port(o.port_handle);
    o.port_handle = nullptr;
}

} // namespace

int run_serialload(int argc, char** argv) {
    platform_init_console();
    if (parse_options(argc, argv) != 0)
        return 1;

    download_options_t& o = download_options;
    // Kept now because loading a flash loader can point fw_file at the loader's own file.
    const char* image_name = o.fw_file;
    if (o.gen_mp_image)
        return generator_run(image_name);

    if (o.nand_mode && probe_flash_type() != 0)
        return -1;

    platform_set_cursor_visible(false);
    int status = 0;
    bool loader_failed = false;
    if (o.nand_mode) {
        if (o.uart_boot) {
            status = uart_boot_flash_loader("flash_loader_nand.bin");
            if (status < 0) {
                printf("NAND flashloader loading fail\n\r");
                loader_failed = true;
            }
        }
        if (!loader_failed)
            status = nand_flow(image_name);
    } else {
        if (o.uart_boot) {
            status = uart_boot_flash_loader("flash_loader_nor.bin");
            if (status < 0) {
                printf("NOR flashloader loading fail\n\r");
                loader_failed = true;
            }
        }
        if (!loader_failed)
            status = nor_download(o.xmodem_mode, image_name);
    }

    // A failed flow still gets the reset if its port is open; a failed loader does not, though its
    // port is closed below all the same.
    if (!loader_failed)
        end_of_run_reset();
    platform_set_cursor_visible(true);

    if (status != 0)
        printf("%s fail\r", o.op_label);
    else if (o.reset_after == 1 || o.erase_mode == 0)
        printf("%s success\r", o.op_label);

    close_run_port();
    return status;
}
