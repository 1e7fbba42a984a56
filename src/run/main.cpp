/*
 * Hands the command line to the run driver.
 */
#include "run/run_driver.hpp"

// Never returns: runProgram sets the exit status.
int main(int argc, char** argv) { pantograph::runProgram(argc, argv); }
