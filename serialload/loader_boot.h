// Flash loader boot ("uboot").
#pragma once

// 0, or -1 port, -2 download mode, -3 unreadable, -4 not confirmed, -9 not found.
int uart_boot_flash_loader(const char* loader_name);
