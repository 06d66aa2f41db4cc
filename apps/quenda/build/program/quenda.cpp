/*
 * Runs the production program, presetting mode 0 before the command line is read.
 */
#include "apps/quenda/build/quenda_entry.h"

int main(int argc, char** argv)
{
    return Quenda::Entry::quendaMain(argc, argv, 0);
}
