/*
 * Hands the command line to run_serialload and makes its result the exit status of the process.
 */
#include "run_control.h"

int main(int argc, char** argv) {
    return run_serialload(argc, argv);
}
