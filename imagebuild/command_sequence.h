// The fixed sequence of command lines that turns the output folder into the flash image.
#pragma once

#include <string>

struct packager_arguments {
    std::string work_dir;
    std::string input_dir_1;
    std::string tools_dir;
    std::string build_log;
    std::string input_dir_2;
    std::string variants_root;
    std::string camera_sensor;
};

// Runs the whole sequence in work_dir and returns the exit status: 0, -1 after a build-log match, 1 when
// work_dir cannot be made current or a value cannot be passed to the interpreter (then no line runs that
// would use it).
int run_packager(const packager_arguments& args);
