/*
 * Entry point: hands the command line to Run and returns its exit code.
 */
#include "app/app.h"

int main(int argc, char** argv) { return polanvik::app::Run(argc, argv); }
