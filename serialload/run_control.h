// The whole run of serialload: main() only calls this.
#pragma once

int run_serialload(int argc, char** argv);
