#include "platform.h"

#include <cstdlib>
#include <direct.h>
#include <fstream>

#include "text_file.h"

void platform_prepare_process() {}

bool platform_change_folder(const std::string& folder) {
    return _chdir(folder.c_str()) == 0;
}

void platform_run_command_line(const std::string& line) {
    // The interpreter's /c drops the first and the last double quote of a line that starts with one
    // unless the quoted text is a plain program path; a toolchain under "Program Files (x86)" is not.
    // An outer pair of quotes for it to drop keeps the line as it was echoed.
    std::string wrapped = "\"" + line + "\"";
    int status = std::system(wrapped.c_str());
    (void)status;
}

std::unique_ptr<std::istream> platform_open_text(const std::string& path) {
    // Read as bytes: the text rules are our own, so that the POSIX build reads the same lines.
    auto file = std::make_unique<std::filebuf>();
    if (!file->open(path, std::ios::in | std::ios::binary))
        return text_stream(nullptr);
    return text_stream(std::move(file));
}
