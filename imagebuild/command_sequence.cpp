#include "command_sequence.h"

#include <array>
#include <utility>
#include <vector>

#include "build_log.h"
#include "command_values.h"
#include "output.h"
#include "platform/platform.h"
#include "replace_all.h"
#include "settings.h"

namespace {

const std::string image_tool = ".\\misc\\imgforge.win.exe ";

// The platform call returns nothing, so the sequence goes on after a command that failed.
void run_line(const std::string& line) {
    print_line(line);
    platform_run_command_line(line);
}

// Names the first value that cannot go into a command line, or returns nullptr.
const char* refused_value(const std::vector<std::pair<const char*, const std::string*>>& values) {
    // The pairs hold pointers, so the strings must outlive the call. The first refused value in
    // list order is the one named.
    for (const auto& [name, value] : values)
        if (!command_value_allowed(*value))
            return name;
    return nullptr;
}

void report_refused(const char* name) {
    print_line(std::string("imagebuild: ") + name +
               " holds a double quote, a percent sign or a control character, which the command "
               "interpreter would change or cut; no further command line runs");
}

// The del lines come before the xcopy: in the other order they would delete whatever the copied
// folder brings in under the same patterns.
void run_cleaning_lines() {
    // The guard keeps del from complaining when there is nothing to delete.
    run_line("if exist application.ntz del application.ntz");
    run_line("if exist *.json del *.json");
    run_line("if exist *.axf del *.axf");
    run_line("if exist *.map del *.map");
    run_line("if exist *.asm del *.asm");
    run_line("if exist *.bin del *.bin");
    run_line("if exist *.nb del *.nb");
    run_line("xcopy /y " + std::string("misc\\sys_img") + " .\\");
}

void read_settings(const std::string& camera) {
    camera_sensor = camera;
    load_settings_file(0);
    load_settings_file(1);
    // Entry 10 goes to the video check and entries 0 to 9 to the other one, so validation_values
    // needs at least eleven entries.
    check_video_setting(validation_values[10]);
    std::array<std::string, 10> nn_values;
    for (int i = 0; i < 10; ++i)
        nn_values[i] = validation_values[i];
    check_nn_settings(nn_values);
}

// The folder is joined on before quoting, so that a name with a blank, such as a b.json, becomes
// one quoted word: "misc\video_img\a b.json".
std::string video_file(const std::string& name) {
    return command_argument("misc\\video_img\\" + name);
}

void run_copy_lines(const packager_arguments& args, const std::string& toolchain) {
    run_line("copy image_tool\\" + std::string("flash_loader_nor.bin") + " .\\");
    run_line("xcopy /y " + std::string("misc\\video_img\\") + sensor_dir + " .\\");
    if (video_enabled == 1) {
        run_line("copy " + video_file(sensor_files[1]) + " .\\");
        run_line("copy misc\\video_img\\" + std::string("lumexnyx5_isp_iq.json") + " .\\");
        run_line("copy misc\\video_img\\" + sensor_set_json + " .\\");
        run_line("copy " + video_file(sensor_files[0]) + " .\\");
        run_line("copy " + video_file(sensor_files[2]) + " .\\");
        run_line("copy " + video_file(sensor_files[3]) + " .\\");
    } else {
        run_line("copy " + video_file(sensor_files[4]) + " .\\");
    }
    if (nn_enabled == 1) {
        run_line("copy misc\\nn_img\\" + std::string("lumexnyx5_nn_model.json") + " .\\");
        run_line("xcopy /y " + command_argument(nn_models_dir) + " .\\");
    }
    // The second folder is copied after the first, so its file wins where both hold the same name;
    // /y overwrites without asking.
    run_line("xcopy /y " + command_argument(args.input_dir_1) + " .\\");
    run_line("xcopy /y " + command_argument(args.input_dir_2) + " .\\");
    // Both tool lines read application.ntz from the current folder, where the cleaning lines
    // deleted it, so they must follow the copies. The tool name is appended directly: the
    // toolchain folder has to end with a separator.
    run_line("\"" + toolchain + "arm-none-eabi-nm.exe\" application.ntz | sort > application.ntz.nm.map");
    run_line("\"" + toolchain + "arm-none-eabi-objdump.exe\" -d application.ntz > application.ntz.asm");
}

// The convert lines write .bin files that the combine lines name as partition contents, so they
// have to run first.
void run_image_lines() {
    run_line("copy application.ntz application.ntz.axf");
    if (video_enabled == 1) {
        run_line(image_tool + "convert " + sensor_set_json + " ISP_SENSOR_SETS isp_iq.bin");
        run_line(image_tool + "convert lumexnyx5_isp_iq.json FIRMWARE firmware_isp_iq.bin");
        run_line(image_tool + "convert lumexnyx5_firmware.json FIRMWARE firmware.bin");
    } else {
        run_line(image_tool + "convert lumexnyx5_firmware_NA_cam.json FIRMWARE firmware.bin");
    }
    if (nn_enabled == 1) {
        run_line(image_tool + "convert lumexnyx5_fwfs_nn_models.json FWFS fwfs_nn_model.bin");
        run_line(image_tool + "convert lumexnyx5_nn_model.json FIRMWARE nn_model.bin");
    }
    run_line(image_tool +
             "combine lumexnyx5_partitiontable.json system_files.bin "
             "PT_PT=partition.bin,CER_TBL=certable.bin,KEY_CER1=certificate.bin,PT_BL_PRI=boot.bin,"
             "PT_FCSDATA=boot_fcs.bin");
    // The two lists differ only in PT_NN_MDL=nn_model.bin, a file that the convert line above
    // writes under the same condition.
    if (nn_enabled == 1) {
        run_line(image_tool +
                 "combine lumexnyx5_partitiontable.json flash_ntz.bin "
                 "PT_PT=partition.bin,CER_TBL=certable.bin,KEY_CER1=certificate.bin,PT_BL_PRI=boot.bin,"
                 "PT_FW1=firmware.bin,PT_NN_MDL=nn_model.bin,PT_ISP_IQ=firmware_isp_iq.bin,"
                 "PT_FCSDATA=boot_fcs.bin");
    } else {
        run_line(image_tool +
                 "combine lumexnyx5_partitiontable.json flash_ntz.bin "
                 "PT_PT=partition.bin,CER_TBL=certable.bin,KEY_CER1=certificate.bin,PT_BL_PRI=boot.bin,"
                 "PT_FW1=firmware.bin,PT_ISP_IQ=firmware_isp_iq.bin,PT_FCSDATA=boot_fcs.bin");
    }
}

} // namespace

// The arguments are checked before the folder changes, so a refusal here touches no file. work_dir
// and build_log are not in the list because neither goes into a command line. After the folder
// change, relative paths among the arguments count from work_dir.
int run_packager(const packager_arguments& args) {
    if (const char* name = refused_value({{"the first input folder", &args.input_dir_1},
                                          {"the toolchain folder", &args.tools_dir},
                                          {"the second input folder", &args.input_dir_2},
                                          {"the package root", &args.variants_root}})) {
        report_refused(name);
        return 1;
    }
    // The lines delete files by pattern: they must never run in whatever folder happens to be current.
    if (!platform_change_folder(args.work_dir)) {
        print_line("imagebuild: cannot change into the output folder " + args.work_dir +
                   "; no command line runs");
        return 1;
    }
    nn_models_dir = args.variants_root + "\\variants\\common_nn_models";
    std::string toolchain = args.tools_dir;
    replace_all(toolchain, "/", "\\");

    run_cleaning_lines();
    read_settings(args.camera_sensor);
    // The choice mirrors the one in run_copy_lines: entries 0 to 3 with video, entry 4 without, so
    // an entry that no line uses cannot stop the run. The cleaning lines have already run by now.
    const char* refused = video_enabled == 1 ? refused_value({{"sensor file 0", &sensor_files[0]},
                                                              {"sensor file 1", &sensor_files[1]},
                                                              {"sensor file 2", &sensor_files[2]},
                                                              {"sensor file 3", &sensor_files[3]}})
                                             : refused_value({{"sensor file 4", &sensor_files[4]}});
    if (refused) {
        report_refused(refused);
        return 1;
    }
    run_copy_lines(args, toolchain);
    // The nm and objdump listings have been requested by this point, so a log match skips only the
    // image lines.
    if (run_build_log_pass(args.build_log) == -1)
        return -1;
    run_image_lines();
    return 0;
}
