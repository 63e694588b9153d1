// Kept apart from the files that use <termios.h>: the kernel's termios2 header clashes with it.
#include <asm/termbits.h>
#include <sys/ioctl.h>

#include "pty_line.h"

int32_t pty_line_rate(const pty_line& line) {
    // On a pseudo-terminal master the termios requests act on the slave, where the host sets its rate.
    struct termios2 t {};
    if (ioctl(line.master, TCGETS2, &t) != 0)
        return 0;
    return static_cast<int32_t>(t.c_ospeed);
}
