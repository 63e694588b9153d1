// The usage text of serialload as its callers see it, written out once for the unit and the end-to-end
// tests.
#pragma once

#include <regex>
#include <string>

// The build date that a printed usage text shows in its banner, checked for the compiler's form
// "Mmm dd yyyy" (day right-aligned in two columns); "" when the banner or the form is not there. The
// date is taken from the text itself: the program's was fixed when its own file was compiled, which
// need not be the day the test was.
inline std::string usage_date(const std::string& printed) {
    const std::string banner = "QZ Tool 1.4.3 - ";
    if (printed.compare(0, banner.size(), banner) != 0)
        return "";
    std::string date = printed.substr(banner.size(), 11);
    static const std::regex form("(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) "
                                 "( [1-9]|[12][0-9]|3[01]) [0-9]{4}");
    return std::regex_match(date, form) ? date : "";
}

// Assembles the whole usage message as one string, from the banner through the option list to the
// help line. The caller's program name goes into both command examples and its date ends the
// banner; the rest is fixed text. The result is exact down to spaces and spelling, so an edit to
// any literal changes what a test that compares against it accepts.
inline std::string expected_usage_text(const std::string& program, const std::string& date) {
    // Adjacent literals join before any + runs, so "flash " "pin " "index" comes out as "flash pin
    // index" on one output line. Each + needs a std::string on one side: the banner plus date
    // gives the first, and the chain carries it on. Lines end in "\n\r", line feed first; swapping
    // the two characters changes the text.
    return "QZ Tool 1.4.3 - " + date +
           "\n\r"
           "Help for Corvane firmware download command\n\r" +
           program + " -p [COMx] -f [firmware filename] -l [log filename] -v -r\n\r" + "OR\n\r" + program +
           " -p [COMx] -e chip\n\r"
           " Necessary options - download mode \n\r"
           "-p [port]               : use UART communicatioin port COMx\n\r"
           "-f [firmware filename]  : firmware filename for download\n\r"
           "-b [baud rate]          : baud rate during uart download firmware. for handshaking use 115200\n\r"
           " Necessary options - erase mode \n\r"
           "-e chip                 : do chip erase, only work with option \"-i flash pin index\"\n\r"
           "-e [start] [end]        : do sector erase from start to end-1, only work with option \"-i flash "
           "pin "
           "index\"\n\r"
           " Optional options \n\r"
           "-s [offset]             : image download offset(hex, eg, 0x100000)\n\r"
           "-m [start] [end]        : masked area, program will skip this area, start and end are hex "
           "format\n\r"
           "-i [flash pin idx]      : flash pin index\n\r"
           "-d [k7,n5m]             : enter download mode by software method, current support chip, k7, "
           "n5m(nyx5mini)\n\r"
           "-T [timeout(ms)]        : overwrite chip erase timeout\n\r"
           "-v [nyx5]               : hash verify download result, support chip nyx5\n\r"
           "-r                      : reset device after download finish\n\r"
           "-n [nyx5]               : nyx5 nand flash image download\n\r"
           "-t [type_id]            : nyx5 nand flash partial image download\n\r"
           "-w [block_s] [block_bs] : nyx5 nand FTL write, block_s is block start, block_bs is block backup "
           "start\n\r"
           "-o [block_os] [block_e]  : nyx5 nand dump flash, block_os is block start, block_e is block "
           "end\n\r"
           "-U                      : Uart boot - load flash loader\n\r"
           "-G                      : nyx5 nand generate mp flash image\n\r"
           "-x                      : xmodem TX mode 1:1K 16:16K 32:32K\n\r"
           "-h                      : show this help\n\r";
}
