// The device part writer and the partition table copy.
#pragma once

#include <cstdint>

class serial_device;

int nand_load_image_block(serial_device* port, const uint8_t* data, int32_t fw_len, const uint8_t type_id[2]);
int nand_partition_table_copy();
