/*
 * Hands the command line to run_app and returns its exit code as the process's.
 */
#include "app/run_app.h"

int main(int argc, char** argv) { return morvek::app::run_app(argc, argv); }
