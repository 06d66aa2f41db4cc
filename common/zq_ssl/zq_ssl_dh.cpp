/*
 * Builds two separate sets of the fixed Diffie-Hellman groups from compiled-in primes: one at
 * program load through a static object, the other when Ssl::initialise calls buildModuleDhGroups.
 * The Ssl functions read the module set, and the global ones read the load-time set. Both sets
 * choose a group by key length in the same way.
 */
#include "common/zq_ssl/zq_ssl_dh.h"

#include "common/zq_ssl/zq_ssl_compat.h"
#include "common/zq_ssl/zq_ssl_dh_primes.h"

namespace
{
struct DhGroups
{
    DH* group2048 = nullptr;
    DH* group3072 = nullptr;
    DH* group4096 = nullptr;
};

void buildGroups(DhGroups& groups)
{
    groups.group2048 = Ssl::compat::makeDhGroup(Ssl::kPrime2048, sizeof(Ssl::kPrime2048), Ssl::kDhGenerator);
    groups.group3072 = Ssl::compat::makeDhGroup(Ssl::kPrime3072, sizeof(Ssl::kPrime3072), Ssl::kDhGenerator);
    groups.group4096 = Ssl::compat::makeDhGroup(Ssl::kPrime4096, sizeof(Ssl::kPrime4096), Ssl::kDhGenerator);
}

// Any key length other than 3072 or 4096, such as 1024 or 8192, gets the 2048-bit group, which may
// itself be null.
DH* pick(const DhGroups& groups, int key_length)
{
    if (key_length == 3072)
        return groups.group3072;
    if (key_length == 4096)
        return groups.group4096;
    return groups.group2048;
}

// The module's copy (built by Ssl::initialise) and the load-time copy.
DhGroups module_groups;
// Within this file, static objects are initialised in order of definition, so loaded_groups exists
// before load_time_groups fills it.
DhGroups loaded_groups;

// Runs when the program is loaded.
struct LoadTimeGroups
{
    LoadTimeGroups() { init_dh_params(); }
} load_time_groups;
} // namespace

namespace Ssl
{
void buildModuleDhGroups()
{
    // Once any one group was built, later calls do nothing, so a group that failed to build stays
    // null.
    if (module_groups.group2048 == nullptr && module_groups.group3072 == nullptr &&
        module_groups.group4096 == nullptr)
        buildGroups(module_groups);
}

DH* dhGroupForKeyLength(int key_length)
{
    return pick(module_groups, key_length);
}
} // namespace Ssl

void init_dh_params()
{
    if (loaded_groups.group2048 == nullptr && loaded_groups.group3072 == nullptr && loaded_groups.group4096 == nullptr)
        buildGroups(loaded_groups);
}

DH* dh_params_for_key_length(int key_length)
{
    return pick(loaded_groups, key_length);
}
