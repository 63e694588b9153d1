// Crafted image files for the NAND runs: the descriptor area (certificate descriptors at 0x30 and 0x40,
// 32-byte descriptors from 0x2020, Other FW from 0x2100) and the parts wherever a test puts them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "nand_layout.h"

enum class part_kind {
    certificate_1,
    certificate_2,
    isp_iq_data,
    boot_1,
    boot_2,
    firmware_1,
    firmware_2,
    nn,
    other_fw
};

struct image_part {
    part_kind kind;
    uint32_t str_address;
    std::string bytes;     // exactly what the walk takes from the file; empty: only the descriptor
    uint32_t fw_w_len = 0; // the partition size; 0 means bytes.size()
    int other_slot = 0;    // which of the eight Other FW descriptors
    int type_id = -1;      // -1: the kind's own
    uint8_t valid_flag = 1;
};

uint16_t kind_type_id(part_kind kind);

// The file: 0xFF wherever no descriptor or part lies; at least min_length bytes.
std::string build_image(const std::vector<image_part>& parts, size_t min_length = 0x2200);

// The parts in the order the walk hands them to a part writer (not their file order).
std::vector<placed_part> walk_order(const std::vector<image_part>& parts);

// A boot or firmware part: "VXM", then header bytes. Without a set flag pair its image_body_length is
// length - 4096, so the walk takes exactly length bytes; with one it is 0, so only the flag rule gives
// length.
std::string vxm_part(size_t length, bool flag_pair_set, uint32_t seed);
// An NN part whose image_body_length + 4096 is length.
std::string nn_part(size_t length, uint32_t seed);

// The small files every NAND run reads.
std::string control_info_file(uint32_t seed = 7); // 4096 bytes plus a tail that must not be used

// An image with one part of every kind (eleven blocks from block 24), and the smaller one of boot_1,
// firmware_1 and a two-block firmware_2 (four blocks) that the quicker runs use.
std::vector<image_part> every_kind_parts();
std::vector<image_part> small_parts();

// The device after a normal download of these parts onto an erased device with no failing block.
nand_device downloaded_device(const std::vector<image_part>& parts, const std::string& control_info,
                              std::vector<placed_part>* placed = nullptr);
