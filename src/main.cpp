// The lanternhop executable: the arguments after the program's name go to the
// program entry, which never returns.
#include <string>
#include <vector>

#include "proxy/program_entry.h"

int main(int argc, char** argv) { lanternhop::run_program(std::vector<std::string>(argv + 1, argv + argc)); }
