#include "settings.h"

#include "output.h"
#include "platform/platform.h"

std::string nn_models_dir;
std::string camera_sensor;
std::string sensor_set_json;
std::string sensor_dir;
std::array<std::string, 5> sensor_files;
settings_table sensor_bin_lines;
std::array<std::string, 11> validation_values;
settings_table validation_lines;
int32_t video_enabled = 0;
int32_t nn_enabled = 0;

int read_settings_lines(std::istream& in, settings_table& table) {
    int count = 0;
    std::string line;
    // The count is tested first, so a full table takes no further line from the stream. Entries
    // past the returned count keep what they held.
    while (count < settings_table_size && std::getline(in, line)) {
        // Files written with CR LF ends must give the same values on every system.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        table[count++] = line;
    }
    return count;
}

namespace {

void choose_camera() {
    if (camera_sensor == "JXF37") {
        for (int i = 0; i < 5; ++i)
            sensor_files[i] = sensor_bin_lines[i];
        sensor_set_json = "lumexnyx5_sensor_set0.json";
        sensor_dir = "SENSOR_F37";
    } else if (camera_sensor == "GC5035") {
        // Line 5 lies between the two cameras' groups and belongs to neither.
        for (int i = 0; i < 5; ++i)
            sensor_files[i] = sensor_bin_lines[6 + i];
        sensor_set_json = "lumexnyx5_sensor_set1.json";
        sensor_dir = "SENSOR_GC5035";
    } else {
        print_line("Unable to find correct camera option!");
    }
}

void pick_validation_values() {
    // Entries 2 to 6 become values 0 to 4, and entries 16 to 20 become values 5 to 9.
    for (int i = 0; i < 5; ++i) {
        validation_values[i] = validation_lines[2 + i];
        validation_values[5 + i] = validation_lines[16 + i];
    }
    validation_values[10] = validation_lines[23];
}

} // namespace

void load_settings_file(int mode) {
    if (mode == 0) {
        read_settings_lines(*platform_open_text("misc/video_img/sensor_bin_name.txt"), sensor_bin_lines);
        choose_camera();
    } else if (mode == 1) {
        read_settings_lines(*platform_open_text("misc/ino_validation.txt"), validation_lines);
        pick_validation_values();
    }
}

void check_video_setting(std::string value) {
    // An empty string also turns the flag on; nothing here turns it off again.
    if (value != "NA")
        video_enabled = 1;
}

void check_nn_settings(std::array<std::string, 10> values) {
    auto group_used = [&](int first) {
        for (int i = first; i < first + 5; ++i)
            if (values[i] != "NA")
                return true;
        return false;
    };
    // Each group of five needs a used value: with only values[7] set, nn_enabled stays unchanged.
    if (group_used(0) && group_used(5))
        nn_enabled = 1;
}
