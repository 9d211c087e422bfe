/*
 * Entry point: the process exits with whatever ZRVApplicationMain returns for its arguments.
 */
#include "app/shell/ZRVApplicationMain.h"

int main(int argc, char** argv) { return ZRVApplicationMain(argc, argv); }
