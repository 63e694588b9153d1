// An output folder as the build leaves it for imagebuild, with the folders its arguments name, and the
// command lines a run must echo. The native and the Wine tests build the same fixture.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "process.h"

struct fixture_options {
    bool video = true; // what ino_validation.txt asks for
    bool nn = true;
    std::string camera = "JXF37";
    bool blanks = false;        // the first input folder and the toolchain folder have blanks and brackets
    bool windows_tools = false; // the stand-ins of the Windows build
};

// Holds paths and nothing else: no destructor removes the folders, so they outlive this value.
// tools_dir ends in a slash, since the tool names are put right behind it.
struct fixture {
    std::string root;
    std::string work_dir, input_dir_1, tools_dir, build_log, input_dir_2, variants_root;
};

inline void put_file(const std::string& path, const std::string& bytes) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    write_file(path, bytes);
}

// copy_file carries the permissions over with the bytes, so the copied program stays executable.
inline void put_program(const std::string& from, const std::string& to) {
    std::filesystem::create_directories(std::filesystem::path(to).parent_path());
    std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
}

// The symbols stand out of address order and two of them share 00001000 with types T and t, so a
// test can tell whether the nm listing was sorted and how the sort treats letter case.
inline const char* application_listing() {
    return "NTZ\n"
           "symbol 00001200 T main\n"
           "symbol 00001000 T Vector_table\n"
           "symbol 00001000 t reset_handler\n"
           "symbol 20000000 B stack_top\n"
           "code 00001000 b510 push {r4, lr}\n"
           "code 00001200 4770 bx lr\n";
}

// Lines 2 to 6 and 16 to 20 hold the models, line 23 the camera; CR LF ends, as an editor on Windows
// writes them.
inline std::string validation_file(bool video, bool nn) {
    std::string text;
    for (int i = 0; i < 30; ++i) {
        std::string value = "NA";
        if (nn && i == 6)
            value = "yolo_tiny";
        if (nn && i == 16)
            value = "face_detect";
        if (video && i == 23)
            value = "JXF37";
        if (!nn && i == 2)
            value = "only_one_group"; // one group alone does not enable the models
        text += value + "\r\n";
    }
    return text;
}

// Every path hangs below root, so fixtures with different roots do not touch each other. The
// output folder gets an old application.ntz and the first input folder a different one; their
// bytes show which of the two a run ended up with.
inline fixture make_fixture(const std::string& root, const fixture_options& o) {
    namespace fs = std::filesystem;
    fixture f;
    f.root = root;
    f.work_dir = root + "/out";
    f.input_dir_1 = root + (o.blanks ? "/input one (a)" : "/in1");
    f.input_dir_2 = root + "/in2";
    f.variants_root = root + "/pkg";
    f.build_log = root + "/logs/build.log";
    std::string tools = root + (o.blanks ? "/tool chain (x86)" : "/tools");
    f.tools_dir = tools + "/";
    const std::string& w = f.work_dir;

    std::string standins =
        o.windows_tools ? std::string(NYX5_WINDOWS_BIN) + "/standins/" : native_bin("standins/");
    std::string exe = o.windows_tools ? ".exe" : "";
    put_program(standins + "imgforge.win" + exe, w + "/misc/imgforge.win" + exe);
    put_program(standins + "arm-none-eabi-nm" + exe, tools + "/arm-none-eabi-nm" + exe);
    put_program(standins + "arm-none-eabi-objdump" + exe, tools + "/arm-none-eabi-objdump" + exe);

    // What the previous build left behind; keep.txt matches none of the cleaning patterns.
    put_file(w + "/application.ntz", "NTZ\nsymbol 0 T stale\n");
    // At least one leftover for each pattern the cleaning lines name; old.JSON and OLD.BIN go away
    // only if *.json and *.bin match without regard to letter case.
    for (const char* stale : {"old.JSON", "x.axf", "y.map", "z.asm", "OLD.BIN", "flash_ntz.bin", "w.nb"})
        put_file(w + "/" + stale, "stale\n");
    put_file(w + "/keep.txt", "kept\n");

    // Each image holds its own name, for example "boot image", so the order of parts inside a
    // combined image can be read from its bytes.
    for (const char* part : {"partition", "certable", "certificate", "boot", "boot_fcs"})
        put_file(w + "/misc/sys_img/" + part + ".bin", std::string(part) + " image\n");
    put_file(w + "/misc/sys_img/lumexnyx5_partitiontable.json", "{\"partitions\": 7}\n");
    put_file(w + "/image_tool/flash_loader_nor.bin", "nor loader\n");

    // Names in the sensor file in another letter case than on disk, CR LF line ends.
    put_file(
        w + "/misc/video_img/sensor_bin_name.txt",
        "JXF37_IQ.bin\r\njxf37_init.bin\r\njxf37_fcs.bin\r\njxf37_mode.bin\r\njxf37_na.bin\r\nunused.bin\r\n"
        "gc5035_iq.bin\r\ngc5035_init.bin\r\ngc5035_fcs.bin\r\ngc5035_mode.bin\r\ngc5035_na.bin\r\n");
    for (const char* s : {"jxf37_iq", "jxf37_init", "jxf37_fcs", "jxf37_mode", "jxf37_na", "unused",
                          "gc5035_iq", "gc5035_init", "gc5035_fcs", "gc5035_mode", "gc5035_na"})
        put_file(w + "/misc/video_img/" + s + ".bin", std::string(s) + " sensor data\n");
    put_file(w + "/misc/video_img/SENSOR_F37/f37_regs.bin", "f37 registers\n");
    put_file(w + "/misc/video_img/SENSOR_GC5035/gc5035_regs.bin", "gc5035 registers\n");
    // xcopy without /s takes the files of the named folder alone, so this one must not turn up in
    // the output folder.
    put_file(w + "/misc/video_img/SENSOR_GC5035/deeper/not_copied.bin", "below the folder\n");
    put_file(w + "/misc/video_img/lumexnyx5_isp_iq.json", "{\"isp\": 1}\n");
    put_file(w + "/misc/video_img/lumexnyx5_sensor_set0.json", "{\"set\": 0}\n");
    put_file(w + "/misc/video_img/lumexnyx5_sensor_set1.json", "{\"set\": 1}\n");
    put_file(w + "/misc/nn_img/lumexnyx5_nn_model.json", "{\"nn\": 1}\n");
    put_file(w + "/misc/ino_validation.txt", validation_file(o.video, o.nn));

    put_file(f.input_dir_1 + "/application.ntz", application_listing());
    put_file(f.input_dir_1 + "/lumexnyx5_firmware.json", "{\"firmware\": \"camera\"}\n");
    put_file(f.input_dir_1 + "/lumexnyx5_firmware_NA_cam.json", "{\"firmware\": \"no camera\"}\n");
    // Without video no line makes this image; the combine takes it from here.
    put_file(f.input_dir_2 + "/firmware_isp_iq.bin", "prebuilt isp image\n");
    put_file(f.input_dir_2 + "/extra.dat", "extra\n");
    put_file(f.variants_root + "/variants/common_nn_models/lumexnyx5_fwfs_nn_models.json", "{\"fwfs\": 2}\n");
    put_file(f.variants_root + "/variants/common_nn_models/face_detect.nb", "face weights\n");
    put_file(f.build_log, "\n\nCompiling   main.c  with   blanks\n   \t  \n\nLinking application.ntz\n\n   ");
    return f;
}

// Every file under folder by its path relative to it, with its bytes; the programs of the stand-in tools
// are left out (they differ between the two builds).
inline std::map<std::string, std::string> folder_contents(const std::string& folder) {
    std::map<std::string, std::string> files;
    for (const auto& e : std::filesystem::recursive_directory_iterator(folder)) {
        // Folders and named pipes are passed over; opening a pipe for reading would wait for a
        // writer.
        if (!e.is_regular_file())
            continue;
        std::string rel = std::filesystem::relative(e.path(), folder).generic_string();
        // The length test keeps size() - 4 from wrapping round on short names.
        // "misc/imgforge.win.exe" becomes "misc/imgforge.win" and matches below; the key in the
        // map keeps the full name.
        std::string stem =
            rel.size() > 4 && rel.substr(rel.size() - 4) == ".exe" ? rel.substr(0, rel.size() - 4) : rel;
        if (stem == "misc/imgforge.win" || stem == "arm-none-eabi-nm" || stem == "arm-none-eabi-objdump")
            continue;
        files[rel] = read_file(e.path().string());
    }
    return files;
}

// The files that differ between two folder contents, one line each; empty when they are the same.
inline std::string folder_difference(const std::map<std::string, std::string>& a,
                                     const std::map<std::string, std::string>& b) {
    // The first pass reports names missing from b and names with other bytes, the second just
    // names missing from a, so no file is reported twice.
    std::string report;
    for (const auto& [name, bytes] : a) {
        auto other = b.find(name);
        if (other == b.end())
            report += "only in the first: " + name + "\n";
        else if (other->second != bytes)
            report += "differs: " + name + "\n";
    }
    for (const auto& [name, bytes] : b)
        if (!a.count(name))
            report += "only in the second: " + name + "\n";
    return report;
}

// Holds each value as it appears in the echo, not as it is passed to the program: the caller adds
// quotes and turns slashes beforehand. toolchain must bring its own trailing separator.
struct expected_values {
    std::string input_dir_1, input_dir_2, nn_models_dir, toolchain, camera;
};

// The command lines in the order they run; '{X}' stands for a value of the run.
inline std::vector<std::string> expected_lines(bool video, bool nn, const expected_values& v) {
    std::string dir, json, s[5];
    if (v.camera == "JXF37") {
        dir = "SENSOR_F37";
        json = "lumexnyx5_sensor_set0.json";
        const char* names[5] = {"JXF37_IQ.bin", "jxf37_init.bin", "jxf37_fcs.bin", "jxf37_mode.bin",
                                "jxf37_na.bin"};
        for (int i = 0; i < 5; ++i)
            s[i] = names[i];
    } else if (v.camera == "GC5035") {
        dir = "SENSOR_GC5035";
        json = "lumexnyx5_sensor_set1.json";
        const char* names[5] = {"gc5035_iq.bin", "gc5035_init.bin", "gc5035_fcs.bin", "gc5035_mode.bin",
                                "gc5035_na.bin"};
        for (int i = 0; i < 5; ++i)
            s[i] = names[i];
    }
    const std::string t = ".\\misc\\imgforge.win.exe ";
    // Ten lines that run whatever the features are: seven deletions, then the three copies at
    // index 7 to 9. Tests rely on these places, for example on the first eight ending with the
    // copy of misc\sys_img.
    std::vector<std::string> lines = {
        "if exist application.ntz del application.ntz",
        "if exist *.json del *.json",
        "if exist *.axf del *.axf",
        "if exist *.map del *.map",
        "if exist *.asm del *.asm",
        "if exist *.bin del *.bin",
        "if exist *.nb del *.nb",
        "xcopy /y misc\\sys_img .\\",
        "copy image_tool\\flash_loader_nor.bin .\\",
        "xcopy /y misc\\video_img\\" + dir + " .\\",
    };
    if (video) {
        lines.push_back("copy misc\\video_img\\" + s[1] + " .\\");
        lines.push_back("copy misc\\video_img\\lumexnyx5_isp_iq.json .\\");
        lines.push_back("copy misc\\video_img\\" + json + " .\\");
        lines.push_back("copy misc\\video_img\\" + s[0] + " .\\");
        lines.push_back("copy misc\\video_img\\" + s[2] + " .\\");
        lines.push_back("copy misc\\video_img\\" + s[3] + " .\\");
    } else {
        lines.push_back("copy misc\\video_img\\" + s[4] + " .\\");
    }
    if (nn) {
        lines.push_back("copy misc\\nn_img\\lumexnyx5_nn_model.json .\\");
        lines.push_back("xcopy /y " + v.nn_models_dir + " .\\");
    }
    // The input folders come after the system, sensor and model files, so a file of the same name
    // from an input folder replaces the earlier copy, and the second folder wins over the first.
    lines.push_back("xcopy /y " + v.input_dir_1 + " .\\");
    lines.push_back("xcopy /y " + v.input_dir_2 + " .\\");
    lines.push_back("\"" + v.toolchain +
                    "arm-none-eabi-nm.exe\" application.ntz | sort > application.ntz.nm.map");
    lines.push_back("\"" + v.toolchain +
                    "arm-none-eabi-objdump.exe\" -d application.ntz > application.ntz.asm");
    // Not a command line but a mark that the caller replaces with the log's path, so the list is
    // one longer than the count of commands.
    lines.push_back("{LOG}");
    lines.push_back("copy application.ntz application.ntz.axf");
    if (video) {
        lines.push_back(t + "convert " + json + " ISP_SENSOR_SETS isp_iq.bin");
        lines.push_back(t + "convert lumexnyx5_isp_iq.json FIRMWARE firmware_isp_iq.bin");
        lines.push_back(t + "convert lumexnyx5_firmware.json FIRMWARE firmware.bin");
    } else {
        lines.push_back(t + "convert lumexnyx5_firmware_NA_cam.json FIRMWARE firmware.bin");
    }
    if (nn) {
        lines.push_back(t + "convert lumexnyx5_fwfs_nn_models.json FWFS fwfs_nn_model.bin");
        lines.push_back(t + "convert lumexnyx5_nn_model.json FIRMWARE nn_model.bin");
    }
    lines.push_back(
        t + "combine lumexnyx5_partitiontable.json system_files.bin PT_PT=partition.bin,CER_TBL=certable.bin,"
            "KEY_CER1=certificate.bin,PT_BL_PRI=boot.bin,PT_FCSDATA=boot_fcs.bin");
    // The two lists differ in PT_NN_MDL alone, which sits between PT_FW1 and PT_ISP_IQ; the parts
    // end up in the image in the order named here.
    if (nn)
        lines.push_back(
            t +
            "combine lumexnyx5_partitiontable.json flash_ntz.bin PT_PT=partition.bin,CER_TBL=certable.bin,"
            "KEY_CER1=certificate.bin,PT_BL_PRI=boot.bin,PT_FW1=firmware.bin,PT_NN_MDL=nn_model.bin,"
            "PT_ISP_IQ=firmware_isp_iq.bin,PT_FCSDATA=boot_fcs.bin");
    else
        lines.push_back(
            t +
            "combine lumexnyx5_partitiontable.json flash_ntz.bin PT_PT=partition.bin,CER_TBL=certable.bin,"
            "KEY_CER1=certificate.bin,PT_BL_PRI=boot.bin,PT_FW1=firmware.bin,"
            "PT_ISP_IQ=firmware_isp_iq.bin,PT_FCSDATA=boot_fcs.bin");
    return lines;
}
