/*
 * Declares the rewrite of one image part chosen by type text.
 */
#pragma once
int nand_flash_partial_image_write(const char* partial_type);
