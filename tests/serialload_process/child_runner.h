// Runs a program the way launchers, pipelines and terminals start it: with standard descriptors closed,
// with its output on a pipe that the reader closes early, or on a pseudo-terminal, and sends it a signal
// (or hangs up its terminal) once its output shows a given text or a given time has passed.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

enum class output_kind {
    pipe,       // read whole by the runner
    dev_null,   // /dev/null
    closed,     // descriptor 1 closed
    short_pipe, // a pipe whose reader closes it after read_limit bytes, as `| head -c N` does
    terminal,   // a pseudo-terminal that is the program's controlling terminal
};

struct child_spec {
    std::vector<std::string> argv;
    std::string cwd;
    output_kind output = output_kind::pipe;
    bool close_input = false;  // descriptor 0 closed (otherwise /dev/null)
    bool close_errors = false; // descriptor 2 closed (otherwise /dev/null)
    size_t read_limit = 0;     // short_pipe
    int signal = 0;            // sent once the output holds trigger (0: none)
    std::string trigger;
    std::function<void()> on_trigger; // called once the output holds trigger
    int trigger_after_ms = 0;         // the trigger comes this long after the text shows (or the start)
    bool hang_up = false; // terminal: at the trigger its other side is closed, as a closed window does
    int timeout_ms = 120000;
};

struct child_result {
    std::string out;                  // what the runner read (up to read_limit for short_pipe)
    int status = -1;                  // exit status; -1 when ended by a signal or not run
    int term_signal = 0;              // the signal that ended it
    bool signal_sent = false;         // or on_trigger called, or the terminal hung up
    double seconds_after_trigger = 0; // from the trigger to the program's end
    bool timed_out = false;
    double cpu_seconds = 0; // user and system time of the child
};

child_result run_child(const child_spec& plan);
