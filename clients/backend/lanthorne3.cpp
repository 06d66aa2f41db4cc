/*
 * Entry point that runs the back end and returns its exit status.
 */
#include "clients/backend/entry/backend_main.h"

int main()
{
    return Client::Backend::backendMain();
}
