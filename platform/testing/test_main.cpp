// Main of every test program: gives the program a kernel-object namespace of
// its own, so test programs and test cases that CTest runs side by side never
// meet through a named object.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include <unistd.h>

int main(int argc, char** argv) {
    std::string prefix;
    if (const char* given = std::getenv("ZQ_OBJECT_PREFIX")) prefix = given;
    prefix += "p" + std::to_string(::getpid()) + "_";
    ::setenv("ZQ_OBJECT_PREFIX", prefix.c_str(), 1);

    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
