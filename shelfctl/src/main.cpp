/*
 * The app's constructor runs the command and exits the process itself.
 */
#include "shelfctl/ShelfctlApp.h"

int main(int argc, char** argv) { shelfctl::ShelfctlApp app(argc, argv); }
