/*
 * Passes the command line on and exits with Execute's result.
 */
#include "cli/root.h"

int main(int argc, char** argv) { return tarnhold::cli::Execute(argc, argv); }
