// The process-wide state of imagebuild, its two settings files and the feature flags drawn from them.
#pragma once

#include <array>
#include <cstdint>
#include <istream>
#include <string>

constexpr int settings_table_size = 100;
using settings_table = std::array<std::string, settings_table_size>;

extern std::string nn_models_dir;
extern std::string camera_sensor;
extern std::string sensor_set_json;
extern std::string sensor_dir;
extern std::array<std::string, 5> sensor_files;
extern settings_table sensor_bin_lines;
extern std::array<std::string, 11> validation_values;
extern settings_table validation_lines;
extern int32_t video_enabled;
extern int32_t nn_enabled;

// Stores the lines of in from entry 0 on, without their line ends, and returns how many it stored.
// Reading stops when the table is full.
int read_settings_lines(std::istream& in, settings_table& table);

// 0: sensor_bin_name.txt and the camera choice; 1: ino_validation.txt and its eleven values.
void load_settings_file(int mode);

void check_video_setting(std::string value);
void check_nn_settings(std::array<std::string, 10> values);
