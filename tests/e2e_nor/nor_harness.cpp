#include "nor_harness.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <random>

#include "wine.h"

namespace fs = std::filesystem;

namespace {

std::string replaced(const std::string& text, const std::string& from, const std::string& to) {
    std::string out;
    size_t at = 0;
    for (size_t hit; (hit = text.find(from, at)) != std::string::npos; at = hit + from.size())
        out += text.substr(at, hit - at) + to;
    return out + text.substr(at);
}

} // namespace

// The shared allocator may hand out COM1, and Wine links COM1 to /dev/ttyS0 itself (COMn to
// /dev/ttyS(n-1)) whenever its services start with a new server, replacing the link to the simulator:
// the program would then talk to a serial device with nothing on it. So the numbers that Wine maps
// itself are skipped here; the lock files are the shared allocator's, so that no two tests of the
// build tree hold the same number.
namespace {

std::map<int, int> held_locks;

std::string com_lock_path(int n) {
    return std::string(NYX5_BINARY_DIR) + "/wine-com" + std::to_string(n) + ".lock";
}

bool mapped_by_wine(int n) {
    return file_exists("/dev/ttyS" + std::to_string(n - 1));
}

} // namespace

int wine_com_for(const std::string& pty) {
    std::vector<int> usable;
    for (int n = 1; n <= 9; ++n)
        if (!mapped_by_wine(n))
            usable.push_back(n);
    if (usable.empty())
        return -1;
    int chosen = -1, fd = -1;
    for (int n : usable) {
        fd = open(com_lock_path(n).c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0644);
        if (fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0) {
            chosen = n;
            break;
        }
        if (fd >= 0)
            close(fd);
    }
    if (chosen < 0) {
        // All busy: wait for one of them.
        chosen = usable[static_cast<size_t>(getpid()) % usable.size()];
        fd = open(com_lock_path(chosen).c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0644);
        if (fd < 0 || flock(fd, LOCK_EX) != 0)
            return -1;
    }
    held_locks[chosen] = fd;
    std::string dos = wine_prefix() + "/dosdevices";
    fs::create_directories(dos);
    std::string link = dos + "/com" + std::to_string(chosen);
    std::error_code ec;
    fs::remove(link, ec);
    fs::create_symlink(pty, link, ec);
    if (ec) {
        wine_com_release(chosen);
        return -1;
    }
    return chosen;
}

void wine_com_release(int number) {
    std::error_code ec;
    fs::remove(wine_prefix() + "/dosdevices/com" + std::to_string(number), ec);
    auto it = held_locks.find(number);
    if (it != held_locks.end()) {
        flock(it->second, LOCK_UN);
        close(it->second);
        held_locks.erase(it);
    }
}

std::string serialload_program(target t) {
    return t == target::native ? native_bin("serialload") : windows_bin("serialload");
}

process_result run_serialload_on(target t, const std::string& port, std::vector<std::string> args,
                                 const std::string& cwd, const std::string& exe, int timeout_ms) {
    process_options options;
    options.cwd = cwd;
    options.timeout_ms = timeout_ms;
    for (auto& a : args)
        a = replaced(a, "{port}", port);
    std::string program = exe.empty() ? serialload_program(t) : exe;
    if (t == target::wine)
        return run_wine(program, args, options);
    args.insert(args.begin(), program);
    return run_process(args, options);
}

process_result run_serialload(target t, const std::string& pty, std::vector<std::string> args,
                              const std::string& cwd, const std::string& exe, int timeout_ms) {
    if (t == target::native || pty.empty())
        return run_serialload_on(t, pty, args, cwd, exe, timeout_ms);
    int com = wine_com_for(pty);
    if (com < 0) {
        process_result none;
        none.err = "no COM port for Wine";
        return none;
    }
    process_result r = run_serialload_on(t, "COM" + std::to_string(com), args, cwd, exe, timeout_ms);
    wine_com_release(com);
    return r;
}

std::string windows_text(const std::string& native) {
    return replaced(native, "\n", "\r\n");
}

bool output_matches(const std::string& expected, const std::string& actual) {
    if (expected.size() != actual.size())
        return false;
    for (size_t i = 0; i < expected.size(); ++i) {
        char e = expected[i], a = actual[i];
        bool hex_digit = (a >= '0' && a <= '9') || (a >= 'a' && a <= 'f');
        if (e == '\1' ? !hex_digit : e != a)
            return false;
    }
    return true;
}

std::string random_bytes(size_t n, uint32_t seed) {
    std::mt19937 generator(seed);
    std::string bytes(n, '\0');
    for (size_t i = 0; i < n; i += 4) {
        uint32_t word = generator();
        for (size_t k = 0; k < 4 && i + k < n; ++k)
            bytes[i + k] = static_cast<char>(word >> (8 * k));
    }
    return bytes;
}

std::string sha256_hex(const std::string& bytes) {
    unsigned char digest[32];
    unsigned int size = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr);
    std::string hex;
    char two[3];
    for (unsigned char b : digest) {
        std::snprintf(two, sizeof two, "%02x", b);
        hex += two;
    }
    return hex;
}

std::string digest_pass(const std::string& segment) {
    std::string h = sha256_hex(segment);
    return "device:" + h + "\nlocal :" + h + "\nhash match\n\rhash verify pass\n\r";
}

std::vector<std::string> handshake_log() {
    return {"cmd ping\\n", "cmd ucfg 1500000 0 0\\n", "rate 1500000"};
}

std::string transfer_log(size_t n, size_t frame_bytes) {
    size_t frames = (n + frame_bytes - 1) / frame_bytes;
    return "xfer frames=" + std::to_string(frames) + " bytes=" + std::to_string(frames * frame_bytes) +
           " crc eot4";
}

void write_segment(std::string& nor, uint32_t address, const std::string& bytes, size_t frame_bytes) {
    std::string framed = bytes;
    if (framed.size() % frame_bytes != 0) {
        framed += '\x1A';
        framed.resize((bytes.size() / frame_bytes + 1) * frame_bytes, '\0');
    }
    nor.replace(address, std::min(framed.size(), nor.size() - address), framed, 0,
                std::min(framed.size(), nor.size() - address));
}

std::string first_difference(const std::string& expected, const std::string& actual) {
    if (expected == actual)
        return {};
    if (expected.size() != actual.size())
        return "size " + std::to_string(actual.size()) + " instead of " + std::to_string(expected.size());
    size_t at = 0;
    while (expected[at] == actual[at])
        ++at;
    size_t end = at;
    while (end < expected.size() && expected[end] != actual[end])
        ++end;
    char text[160];
    std::snprintf(text, sizeof text, "first difference at 0x%zx: 0x%02x instead of 0x%02x (run of %zu bytes)",
                  at, static_cast<unsigned char>(actual[at]), static_cast<unsigned char>(expected[at]),
                  end - at);
    return text;
}
