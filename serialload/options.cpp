/*
 * Turns the command line into the process-wide download_options record and prints the usage text.
 * parse_options first resets the option fields, then walks argv once, storing each recognised
 * option directly in the record, and finally checks that the chosen kind of run has what it needs.
 * Numbers pass through two converters, a saturating decimal one and a wrapping hexadecimal one,
 * while erase and mask ranges are also screened by check_hex_string first. A rejected command line
 * yields -1, and whatever earlier options stored by then stays in the record.
 */
#include "options.h"

#include <cctype>
#include <cstdio>
#include <cstring>

#include "platform/platform.h"

download_options_t download_options;

namespace {

// Like atoi, but a value beyond the 32-bit range saturates instead of overflowing.
int32_t decimal_value(const char* text) {
    const char* p = text;
    // The cast matters here and at isdigit below: a plain char may be negative, and the <cctype>
    // functions are undefined for negative values other than EOF.
    while (std::isspace(static_cast<unsigned char>(*p)))
        ++p;
    bool negative = false;
    if (*p == '+' || *p == '-') {
        negative = *p == '-';
        ++p;
    }
    int64_t value = 0;
    // The magnitude is built as a positive number and negated at the end, so the negative limit is
    // 2147483648, one more than the positive one. That value only fits because the arithmetic is
    // 64-bit.
    const int64_t limit = negative ? -int64_t{INT32_MIN} : int64_t{INT32_MAX};
    while (std::isdigit(static_cast<unsigned char>(*p))) {
        // Once the limit is reached no more digits are added, so a digit string of any length
        // cannot overflow: the largest value multiplied is below 2^31. For "3000000000", 300000000
        // becomes 3000000000 on the last digit and is cut to 2147483647. Text without digits gives
        // 0.
        if (value < limit)
            value = value * 10 + (*p - '0');
        if (value > limit)
            value = limit;
        ++p;
    }
    return static_cast<int32_t>(negative ? -value : value);
}

// Returns 0 to 15, or -1 for any other character including the terminating NUL, which is what ends
// the scanning loop in hex_value.
int hex_digit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// "0x" and the hexadecimal digits after it, kept as the low 32 bits (a longer text wraps as a 32-bit
// scan would) and stored bit for bit. Without "0x" or without a digit the field keeps its value.
void hex_value(const char* text, int32_t* field) {
    // The tests run left to right and stop at the first mismatch, so text shorter than three
    // characters is never read past its NUL.
    if (text[0] != '0' || text[1] != 'x' || hex_digit(text[2]) < 0)
        return;
    uint32_t value = 0;
    // Each digit shifts the earlier ones up by four bits, and bits beyond 32 fall off the top.
    // "0x100000" gives 1048576, and "0x1FFFFFFFF" keeps 0xFFFFFFFF, stored as -1. Scanning ends
    // quietly at the first character that is no hexadecimal digit.
    for (const char* p = text + 2; hex_digit(*p) >= 0; ++p)
        value = (value << 4) | static_cast<uint32_t>(hex_digit(*p));
    *field = static_cast<int32_t>(value);
}

// Case-sensitive, and longer text also matches: "n5mini" has the prefix "n5m". Text shorter than
// the prefix fails at its NUL.
bool has_prefix(const char* text, const char* prefix) {
    return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

void reset_option_fields() {
    download_options.port_name = "";
    download_options.fw_file = "";
    download_options.log_file = "";
    download_options.baud_rate = 0;
    download_options.verify_hash = 0;
    download_options.reset_after = 0;
    download_options.mask_start = 0;
    download_options.mask_end = 0;
    download_options.image_offset = 0;
    download_options.flash_pin = 0;
    download_options.sw_download_chip = 0;
    // Zero already means chip erase, so "no erase" needs -1; parse_options tests for >= 0 to
    // recognise an erase run.
    download_options.erase_mode = -1;
    download_options.erase_start = 0;
    download_options.erase_end = 0;
    download_options.verify_only = 0;
    download_options.erase_timeout_ms = 0;
}

// Maps the number given with -x to a block size in K. Values of 32 and more become 32, while 4, 8
// and 16 pass unchanged. Everything else falls back to 1, so 20, 0 and negative numbers all give
// 1.
int32_t xmodem_mode_for(int32_t kib) {
    if (kib >= 32)
        return 32;
    if (kib == 4 || kib == 8 || kib == 16)
        return kib;
    return 1;
}

} // namespace

// A missing "0x" is refused without a message; only a bad digit is printed. A bare "0x" is
// accepted, and hex_value then leaves its field untouched.
int check_hex_string(const char* text) {
    if (text[0] != '0' || text[1] != 'x')
        return -1;
    for (const char* p = text + 2; *p != '\0'; ++p) {
        if (hex_digit(*p) < 0) {
            printf("%s is not hex string\n\r", text);
            return -1;
        }
    }
    return 0;
}

// The port hint comes from the record, in a field that reset_option_fields leaves alone, so this
// works before, during and after parsing. It also switches the console cursor on, so rejections
// that show the usage text leave it visible.
void print_usage(const char* program_name) {
    const char* hint = download_options.port_hint;
    printf("QZ Tool %d.%d.%d - %s\n\r", 1, 4, 3, __DATE__);
    printf("Help for Corvane firmware download command\n\r");
    printf("%s -p [%s] -f [firmware filename] -l [log filename] -v -r\n\r", program_name, hint);
    printf("OR\n\r");
    printf("%s -p [%s] -e chip\n\r", program_name, hint);
    printf(" Necessary options - download mode \n\r");
    printf("-p [port]               : use UART communicatioin port %s\n\r", hint);
    printf("-f [firmware filename]  : firmware filename for download\n\r");
    printf(
        "-b [baud rate]          : baud rate during uart download firmware. for handshaking use 115200\n\r");
    printf(" Necessary options - erase mode \n\r");
    printf("-e chip                 : do chip erase, only work with option \"-i flash pin index\"\n\r");
    printf(
        "-e [start] [end]        : do sector erase from start to end-1, only work with option \"-i flash pin "
        "index\"\n\r");
    printf(" Optional options \n\r");
    printf("-s [offset]             : image download offset(hex, eg, 0x100000)\n\r");
    printf("-m [start] [end]        : masked area, program will skip this area, start and end are hex "
           "format\n\r");
    printf("-i [flash pin idx]      : flash pin index\n\r");
    printf("-d [k7,n5m]             : enter download mode by software method, current support chip, k7, "
           "n5m(nyx5mini)\n\r");
    printf("-T [timeout(ms)]        : overwrite chip erase timeout\n\r");
    printf("-v [nyx5]               : hash verify download result, support chip nyx5\n\r");
    printf("-r                      : reset device after download finish\n\r");
    printf("-n [nyx5]               : nyx5 nand flash image download\n\r");
    printf("-t [type_id]            : nyx5 nand flash partial image download\n\r");
    printf("-w [block_s] [block_bs] : nyx5 nand FTL write, block_s is block start, block_bs is block backup "
           "start\n\r");
    printf(
        "-o [block_os] [block_e]  : nyx5 nand dump flash, block_os is block start, block_e is block end\n\r");
    printf("-U                      : Uart boot - load flash loader\n\r");
    printf("-G                      : nyx5 nand generate mp flash image\n\r");
    printf("-x                      : xmodem TX mode 1:1K 16:16K 32:32K\n\r");
    printf("-h                      : show this help\n\r");
    platform_set_cursor_visible(true);
}

int parse_options(int argc, char** argv) {
    download_options_t& o = download_options;
    reset_option_fields();
    // argv[0] may be absent or null, and the usage text prints this name with %s, so a fixed name
    // stands in.
    const char* program_name = argc > 0 && argv[0] != nullptr ? argv[0] : "serialload";

    int i = 1;
    while (i < argc) {
        const char* arg = argv[i];
        if (arg[0] != '-') {
            print_usage(program_name);
            return -1;
        }
        // Counts the words after this option, whether or not they begin with '-'. An option
        // therefore takes the next word as it is: "-p -f" makes "-f" the port name.
        const int remaining = argc - i - 1;
        // Checked before any of the option's arguments is looked at.
        auto needs = [&](int count) {
            if (remaining >= count)
                return true;
            print_usage(program_name);
            return false;
        };
        // Null when the word does not exist, so a case must pass needs(1) or needs(2) before it
        // uses a1 or a2.
        const char* a1 = remaining >= 1 ? argv[i + 1] : nullptr;
        const char* a2 = remaining >= 2 ? argv[i + 2] : nullptr;
        int taken = 0;

        switch (arg[1]) {
        case 'p':
            if (!needs(1))
                return -1;
            // The record keeps the argv pointer itself, as it does for the other text options, so
            // the argument strings must outlive its use.
            o.port_name = a1;
            taken = 1;
            break;
        case 'f':
            if (!needs(1))
                return -1;
            o.fw_file = a1;
            taken = 1;
            break;
        case 'l':
            if (!needs(1))
                return -1;
            o.log_file = a1;
            taken = 1;
            break;
        case 'b':
            if (!needs(1))
                return -1;
            o.baud_rate = decimal_value(a1);
            taken = 1;
            break;
        case 'e':
            if (!needs(1))
                return -1;
            // The chip form takes one word and the sector form two, so the second word is demanded
            // only after "chip" has been ruled out.
            if (has_prefix(a1, "chip")) {
                o.erase_mode = 0;
                taken = 1;
                break;
            }
            if (!needs(2))
                return -1;
            // Cleared first because hex_value can leave a field as it was: a bare "0x" then means
            // 0 rather than the value of an earlier -e.
            o.erase_start = 0;
            o.erase_end = 0;
            if (check_hex_string(a1) != 0 || check_hex_string(a2) != 0)
                return -1;
            hex_value(a1, &o.erase_start);
            hex_value(a2, &o.erase_end);
            // Set only after both addresses have been accepted, since this field makes the final
            // checks treat the run as an erase.
            o.erase_mode = 1;
            taken = 2;
            break;
        case 's':
            if (!needs(1))
                return -1;
            hex_value(a1, &o.image_offset);
            taken = 1;
            break;
        case 'm':
            if (!needs(2))
                return -1;
            // Both words are checked before either field is written, so a bad end address does not
            // leave half a mask behind.
            if (check_hex_string(a1) != 0 || check_hex_string(a2) != 0)
                return -1;
            hex_value(a1, &o.mask_start);
            hex_value(a2, &o.mask_end);
            taken = 2;
            break;
        case 'i':
            if (!needs(1))
                return -1;
            o.flash_pin = decimal_value(a1);
            taken = 1;
            break;
        case 'd':
            if (!needs(1))
                return -1;
            if (has_prefix(a1, "k7")) {
                o.sw_download_chip = 1;
            } else if (has_prefix(a1, "n5m")) {
                o.sw_download_chip = 2;
            } else {
                printf("chip %s not support this feature\n\r", a1);
                return -1;
            }
            taken = 1;
            break;
        case 'T':
            if (!needs(1))
                return -1;
            o.erase_timeout_ms = decimal_value(a1);
            taken = 1;
            break;
        case 'v':
            o.verify_hash = 1;
            // Both words after -v are optional, and taken doubles as the offset of the next
            // candidate. "-v nyx5 only" takes two words and "-v only" one. In "-v only nyx5" the
            // last word is left over and the main loop rejects it.
            if (taken < remaining && has_prefix(argv[i + 1 + taken], "nyx5")) {
                o.hash_with_offset = 1;
                ++taken;
            }
            if (taken < remaining && has_prefix(argv[i + 1 + taken], "only")) {
                o.verify_only = 1;
                ++taken;
            }
            break;
        case 'r':
            o.reset_after = 1;
            break;
        case 'n':
            if (!needs(1))
                return -1;
            if (!has_prefix(a1, "nyx5")) {
                printf("chip %s not support this feature\n\r", a1);
                return -1;
            }
            o.nand_mode = 1;
            taken = 1;
            break;
        case 't':
            if (!needs(1))
                return -1;
            o.partial_type = a1;
            taken = 1;
            break;
        case 'w':
            if (!needs(2))
                return -1;
            o.ftl_write = 1;
            o.block_s = decimal_value(a1);
            o.block_bs = decimal_value(a2);
            taken = 2;
            break;
        case 'o':
            if (!needs(2))
                return -1;
            o.dump_flash = 1;
            o.block_os = decimal_value(a1);
            o.block_e = decimal_value(a2);
            taken = 2;
            break;
        case 'U':
            o.uart_boot = 1;
            // -U and -x write the same field, so whichever comes later on the command line decides
            // the mode.
            o.xmodem_mode = 32;
            break;
        case 'G':
            o.gen_mp_image = 1;
            break;
        case 'x':
            if (!needs(1))
                return -1;
            o.xmodem_mode = xmodem_mode_for(decimal_value(a1));
            taken = 1;
            break;
        case 'h':
            print_usage(program_name);
            return -1;
        default:
            // Unknown letters and a lone '-' are passed over silently.
            break;
        }
        // Steps over the option letter and the words it used: "-m 0x0 0x1000" advances by 3. A
        // word no option claimed comes up next as arg and is rejected for lacking '-', which also
        // happens to a value placed after an unknown option.
        i += 1 + taken;
    }

    if (o.port_name[0] == '\0') {
        print_usage(program_name);
        return -1;
    }
    // An erase needs no firmware file or baud rate, so it is accepted before those two checks;
    // baud_rate may still be 0 in that case.
    if (o.erase_mode >= 0)
        return 0;
    if (o.fw_file[0] == '\0') {
        print_usage(program_name);
        printf("4");
        return -1;
    }
    // Zero stands for "not given", and text without digits, such as "-b fast", ends up here too.
    if (o.baud_rate == 0) {
        print_usage(program_name);
        printf("5");
        return -1;
    }
    return 0;
}
