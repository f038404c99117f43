/*
 * Program entry: passes argc and argv to quorvix::run, returning its status.
 */
#include "driver/run.h"

int main(int argc, char** argv) { return quorvix::run(argc, argv); }
