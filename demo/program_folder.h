// The demo's program folder: where its option files, their default copies
// and the scanner's "Runtime" and "Patching" folders live.
#pragma once

#include <string>

// The folder of the program file, ending with "/". ZQ_DEMO_FOLDER names
// another folder (tests, a run from the build tree).
std::string DemoProgramFolder();
