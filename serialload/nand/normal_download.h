/*
 * Declares the full image write; it returns 0 or -1.
 */
#pragma once
int nand_flash_normal_write();
