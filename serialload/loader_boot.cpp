#include "loader_boot.h"

#include <cstdio>
#include <cstdlib>

#include "console.h"
#include "exe_folder.h"
#include "files.h"
#include "options.h"
#include "platform/platform.h"
#include "uart.h"
#include "xmodem.h"

namespace {

// fw_file keeps pointing at the chosen path after the boot, so it cannot live on the stack.
char path_beside[1024];

// Current folder first, so a loader placed next to the image overrides the installed one.
const char* find_loader(const char* loader_name) {
    if (platform_file_exists(loader_name))
        return loader_name;
    if (path_beside_executable(loader_name, path_beside, sizeof path_beside) &&
        platform_file_exists(path_beside))
        return path_beside;
    return nullptr;
}

int boot_on_open_port(serial_device* port, const char* loader_name) {
    if (enter_download_mode(port) < 0)
        return -2;

    const char* chosen = find_loader(loader_name);
    if (chosen == nullptr) {
        printf("flash loader not found\n\r");
        return -9;
    }
    download_options.fw_file = chosen;

    int32_t length = 0;
    uint8_t* loader = read_fw_file(chosen, &length);
    if (loader == nullptr) {
        printf("fw_buf is NULL, goto exit !!!\n\r");
        return -3;
    }

    xmodem_init(port, uart_write, uart_read);
    char command[128];
    int command_length = std::snprintf(command, sizeof command, "uboot \n");
    uart_write(port, reinterpret_cast<const uint8_t*>(command), static_cast<uint32_t>(command_length));
    // The loader's own "OK" is what tells whether it arrived and started.
    xmodem_send(loader, length, 1, 1, 0);
    if (download_options.fw_buf == loader)
        download_options.fw_buf = nullptr;
    std::free(loader);

    if (wait_ok_reply() != 0) {
        printf("uboot fail\n\r");
        return -4;
    }
    send_disconnect(port);
    platform_sleep_ms(100);
    return 0;
}

} // namespace

int uart_boot_flash_loader(const char* loader_name) {
    download_options_t& o = download_options;
    o.port_handle = open_uart_port(o.port_name);
    if (o.port_handle == nullptr) {
        printf("uart %s open fail\n\r", o.port_name);
        return -1;
    }
    o.op_label = "Uart boot";

    int result = boot_on_open_port(o.port_handle, loader_name);
    // The flow that follows opens the port anew; run control must not find this one at its end.
    close_uart_port(o.port_handle);
    o.port_handle = nullptr;
    return result;
}
