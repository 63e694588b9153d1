// DTR/RTS line sequences that reset the board.
#pragma once

class serial_device;

int reset_into_download_mode(serial_device* port);
void reset_into_download_mode_alt(serial_device* port);
// The end-of-run pulse: RTS asserted for 50 ms with DTR held clear.
void pulse_reset(serial_device* port);
