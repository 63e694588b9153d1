/*
 * Opens a pseudo-terminal pair and makes its slave side behave like a raw serial line at 115200.
 * Both descriptors and the slave's path end up in the caller's pty_line, and the steps build on
 * each other, each failure being reported on stderr.
 */
#include "pty_line.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

bool open_pty_line(pty_line& line) {
    // Non-blocking, so the serving loop's reads and writes return at once when there is no data or
    // no room.
    line.master = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (line.master < 0 || grantpt(line.master) != 0 || unlockpt(line.master) != 0) {
        std::fprintf(stderr, "boardsim: no pseudo-terminal: %s\n", std::strerror(errno));
        return false;
    }
    const char* name = ptsname(line.master);
    if (!name) {
        std::fprintf(stderr, "boardsim: no pseudo-terminal name: %s\n", std::strerror(errno));
        return false;
    }
    // Copied because ptsname returns storage that a later call may overwrite.
    line.slave_path = name;
    line.slave = open(name, O_RDWR | O_NOCTTY);
    if (line.slave < 0) {
        std::fprintf(stderr, "boardsim: cannot open %s: %s\n", name, std::strerror(errno));
        return false;
    }
    termios t{};
    if (tcgetattr(line.slave, &t) != 0) {
        std::fprintf(stderr, "boardsim: cannot read the line settings: %s\n", std::strerror(errno));
        return false;
    }
    cfmakeraw(&t);
    // Like a serial driver's default: no software flow control, which would swallow 0x11 and 0x13
    // in digests and frames (a host keeps the flow control it finds).
    t.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
    cfsetispeed(&t, B115200);
    cfsetospeed(&t, B115200);
    if (tcsetattr(line.slave, TCSANOW, &t) != 0) {
        std::fprintf(stderr, "boardsim: cannot set the line raw: %s\n", std::strerror(errno));
        return false;
    }
    return true;
}
