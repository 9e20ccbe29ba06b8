/*
 * Hands the process's arguments to tessiv_main and returns its status.
 */
#include "app/startup.hpp"

int main(int argc, char** argv) { return tessiv_main(argc, argv); }
