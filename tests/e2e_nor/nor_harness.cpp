#include "nor_harness.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <random>

#include "wine.h"

namespace fs = std::filesystem;

namespace {

// The search goes on behind each match in the source text, so inserted text is not searched again
// and "\n" can become "\r\n". from must not be empty, or the loop would never advance.
std::string replaced(const std::string& text, const std::string& from, const std::string& to) {
    std::string out;
    size_t at = 0;
    for (size_t hit; (hit = text.find(from, at)) != std::string::npos; at = hit + from.size())
        out += text.substr(at, hit - at) + to;
    return out + text.substr(at);
}

} // namespace

std::string serialload_program(target t) {
    return t == target::native ? native_bin("serialload") : windows_bin("serialload");
}

process_result run_serialload_on(target t, const std::string& port, std::vector<std::string> args,
                                 const std::string& cwd, const std::string& exe, int timeout_ms,
                                 const std::string& user) {
    process_options options;
    options.cwd = cwd;
    options.timeout_ms = timeout_ms;
    options.user = user;
    for (auto& a : args)
        a = replaced(a, "{port}", port);
    std::string program = exe.empty() ? serialload_program(t) : exe;
    if (t == target::wine)
        return run_wine(program, args, options);
    args.insert(args.begin(), program);
    return run_process(args, options);
}

process_result run_serialload(target t, const std::string& pty, std::vector<std::string> args,
                              const std::string& cwd, const std::string& exe, int timeout_ms,
                              const std::string& user) {
    if (t == target::native || pty.empty())
        return run_serialload_on(t, pty, args, cwd, exe, timeout_ms, user);
    int com = wine_allocate_com(pty);
    if (com < 0) {
        process_result none;
        none.err = "no COM port for Wine";
        return none;
    }
    process_result r = run_serialload_on(t, "COM" + std::to_string(com), args, cwd, exe, timeout_ms, user);
    wine_release_com(com);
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
    // Each generator word gives four bytes, low byte first; for n = 6 the second word gives only
    // two.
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

// The digest lines end in "\n" but the verdict lines in "\n\r", and output_matches compares these
// bytes exactly.
std::string digest_pass(const std::string& segment) {
    std::string h = sha256_hex(segment);
    return "device:" + h + "\nlocal :" + h + "\nhash match\n\rhash verify pass\n\r";
}

// The log shows a line end as a backslash and an n, hence the doubled backslash.
std::vector<std::string> handshake_log() {
    return {"cmd ping\\n", "cmd ucfg 1500000 0 0\\n", "rate 1500000"};
}

std::string transfer_log(size_t n, size_t frame_bytes) {
    // Rounds up, so the byte count includes padding: 1025 bytes in frames of 1024 give 2 frames
    // and 2048 bytes.
    size_t frames = (n + frame_bytes - 1) / frame_bytes;
    return "xfer frames=" + std::to_string(frames) + " bytes=" + std::to_string(frames * frame_bytes) +
           " crc eot4";
}

void write_segment(std::string& nor, uint32_t address, const std::string& bytes, size_t frame_bytes) {
    std::string framed = bytes;
    // Data that fills its last frame gets no marker. 1000 bytes in frames of 1024 get 0x1A at
    // offset 1000 and zeros up to 1023.
    if (framed.size() % frame_bytes != 0) {
        framed += '\x1A';
        framed.resize((bytes.size() / frame_bytes + 1) * frame_bytes, '\0');
    }
    // Clipped at the end of the NOR so that the image keeps its size; address must not lie beyond
    // that end.
    nor.replace(address, std::min(framed.size(), nor.size() - address), framed, 0,
                std::min(framed.size(), nor.size() - address));
}

std::string first_difference(const std::string& expected, const std::string& actual) {
    if (expected == actual)
        return {};
    if (expected.size() != actual.size())
        return "size " + std::to_string(actual.size()) + " instead of " + std::to_string(expected.size());
    // The sizes are equal and the contents differ, so this loop stops inside both strings.
    size_t at = 0;
    while (expected[at] == actual[at])
        ++at;
    size_t end = at;
    while (end < expected.size() && expected[end] != actual[end])
        ++end;
    char text[160];
    // The casts keep bytes from 0x80 up from being sign-extended and printed as eight digits.
    std::snprintf(text, sizeof text, "first difference at 0x%zx: 0x%02x instead of 0x%02x (run of %zu bytes)",
                  at, static_cast<unsigned char>(actual[at]), static_cast<unsigned char>(expected[at]),
                  end - at);
    return text;
}
