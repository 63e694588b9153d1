// The pseudo-terminal the simulator serves: created raw, its slave held open, its line rate read back.
#pragma once

#include <cstdint>
#include <string>

struct pty_line {
    int master = -1;
    int slave = -1; // held so the line never hangs up between host sessions
    std::string slave_path;
};

// False with a message on stderr when the pseudo-terminal cannot be had.
bool open_pty_line(pty_line& line);
// The rate the host last set on the slave side, or 0 when it cannot be read.
int32_t pty_line_rate(const pty_line& line);
