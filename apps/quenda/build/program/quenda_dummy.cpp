// quenda with every call answered by the dummy consumer: the program the entry
// tests start, since no option selects that mode.
#include "apps/quenda/build/quenda_entry.h"

int main(int argc, char** argv)
{
    return Quenda::Entry::quendaMain(argc, argv, 2);
}
