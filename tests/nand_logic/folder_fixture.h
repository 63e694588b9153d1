// A fresh folder as the current directory, with the executable placed in a sub-folder "exe" of it,
// so "here" and "beside the executable" are different places.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "fake_platform.h"
#include "process.h"

class folder_test : public testing::Test {
  protected:
    void SetUp() override {
        fake_platform::reset();
        dir = make_temp_dir("nand_logic");
        ASSERT_FALSE(dir.empty());
        exe_dir = dir + "/exe";
        std::filesystem::create_directories(exe_dir);
        exe_path = exe_dir + "/serialload";
        fake_platform::set_executable_path(exe_path);
        previous = std::filesystem::current_path();
        std::filesystem::current_path(dir);
    }
    void TearDown() override {
        std::filesystem::current_path(previous);
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored); // the images are large
        fake_platform::reset();
    }

    std::string here(const std::string& name) const { return dir + "/" + name; }
    std::string beside(const std::string& name) const { return exe_dir + "/" + name; }

    std::string dir, exe_dir, exe_path;
    std::filesystem::path previous;
};
