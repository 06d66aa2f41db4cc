// The fixed Diffie-Hellman groups (2048, 3072 and 4096 bits, generator 2).
#pragma once

#include <openssl/ssl.h>

namespace Ssl
{
// The module's groups, built by initialise: 3072 and 4096 pick those sizes,
// any other length the 2048-bit group. May be null when a group failed.
DH* dhGroupForKeyLength(int key_length);
} // namespace Ssl

// Builds the second copy of the groups; runs when the program loads.
void init_dh_params();
// That copy, chosen by key length as above, for the asynchronous layer.
DH* dh_params_for_key_length(int key_length);
