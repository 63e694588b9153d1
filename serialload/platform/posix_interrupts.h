// Between the two POSIX platform files: the open port that an interrupt exit must release.
#pragma once

// The port that is open now; an interrupt exit releases and closes it.
void posix_hold_port(int fd);
void posix_drop_port(int fd);
// Clears exclusive use, drops the lock and closes fd. Async-signal-safe.
void posix_release_and_close(int fd);
