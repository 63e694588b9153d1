// The simulator's command line: the board it plays and where its results go.
#pragma once

#include <string>

#include "board_model.h"

struct sim_options {
    board_config board;
    std::string link;       // symbolic link to the slave, or empty
    std::string log;        // the model's log lines at exit, or empty
    std::string nor_dump;   // the whole NOR at exit
    std::string nand_dump;  // the raw NAND device at exit
    std::string nor_image;  // initial NOR content
    std::string nand_image; // initial raw NAND content
    bool pace = false;      // bytes move no faster than the host's line rate
};

// False with a message on stderr for a command line it cannot take.
bool parse_sim_options(int argc, char** argv, sim_options& options);
