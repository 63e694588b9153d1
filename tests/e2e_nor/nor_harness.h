// Runs the real serialload (native, or the Windows build under Wine) against the board simulator and
// gives the tests what they compare: the program's output and status, the simulator's log and NOR.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "process.h"

enum class target { native, wine };

constexpr uint32_t nor_size = 4u << 20;

// Runs serialload with args in cwd; "{port}" in args becomes the simulator's pseudo-terminal natively
// and a COM port linked to it under Wine (none when pty is empty). exe: another copy of the program
// (empty: the build's). user: the user it runs as natively (empty: the caller; see process_options).
process_result run_serialload(target t, const std::string& pty, std::vector<std::string> args,
                              const std::string& cwd, const std::string& exe = "", int timeout_ms = 90000,
                              const std::string& user = "");
// The same with "{port}" replaced by port as it is.
process_result run_serialload_on(target t, const std::string& port, std::vector<std::string> args,
                                 const std::string& cwd, const std::string& exe = "", int timeout_ms = 90000,
                                 const std::string& user = "");

// The program of the build for that target.
std::string serialload_program(target t);

// What the native output looks like from the Windows build: its standard output is in text mode.
std::string windows_text(const std::string& native);

// Compares output with an expectation in which '\1' stands for any one lower-case hex digit.
bool output_matches(const std::string& expected, const std::string& actual);

// Seeded pseudo-random bytes, so that a failing case can be rerun on the same data.
std::string random_bytes(size_t n, uint32_t seed);

std::string sha256_hex(const std::string& bytes);

// The two digest lines and the verdict of a segment whose device digest matched.
std::string digest_pass(const std::string& segment);

// Log lines of a console handshake to the 1500000 baud that every case uses.
std::vector<std::string> handshake_log();
// The simulator's line for a complete transfer of n bytes in frames of frame_bytes.
std::string transfer_log(size_t n, size_t frame_bytes);

// The NOR after a segment was written at address in frames of frame_bytes: a short last frame carries
// 0x1A after the data and zeros up to the frame's end, and the board stores the whole frame.
void write_segment(std::string& nor, uint32_t address, const std::string& bytes, size_t frame_bytes);

// Where two NOR images first differ, or empty when they are equal.
std::string first_difference(const std::string& expected, const std::string& actual);
