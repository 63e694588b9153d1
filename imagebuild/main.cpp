// imagebuild: packages the linked application and the output folder's images into flash_ntz.bin.
#include "command_sequence.h"
#include "output.h"
#include "platform/platform.h"

int main(int argc, char** argv) {
    platform_prepare_process();
    if (argc < 8) {
        print_line("usage: imagebuild OUTPUT_FOLDER INPUT_FOLDER_1 TOOLCHAIN_FOLDER BUILD_LOG INPUT_FOLDER_2 "
                   "PACKAGE_ROOT CAMERA_SENSOR");
        return 1;
    }
    packager_arguments args{argv[1], argv[2], argv[3], argv[4], argv[5], argv[6], argv[7]};
    return run_packager(args);
}
