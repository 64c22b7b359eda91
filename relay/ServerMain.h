#pragma once

// The program as a whole: reads the command line, loads and prints the
// catalogue, runs the control server until its thread ends, then takes
// everything down. Returns the exit code (0 in every case that reaches its end).
int RunServer(int argc, char** argv);
