/*
 * Hands the command line to driver::run and returns its result.
 */
#include "driver/run.h"

int main(int argc, char **argv) {
    return driver::run(argc, argv);
}
