#pragma once

// The program as a whole: reads the command line, loads and prints the
// catalogue, runs the control server until its thread ends, then takes
// everything down. Returns the exit code: 0 in every case that reaches its end; 2 for
// a trace switch that cannot be followed and 1 for a trace file that cannot be
// opened, in which cases the server does not start.
int RunServer(int argc, char** argv);
