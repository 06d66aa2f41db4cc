#pragma once
// The Call-ID tree: each Call-ID names one or two calls (a call this side
// created and a later incoming call that reused its Call-ID).

#include <cstdint>
#include <cstring>

#include "common/data_structures/binary_search_tree.h"

namespace Sip
{

struct CallIdLookupInfo
{
    char callId[128];
};

inline int binaryTreeCompare(const CallIdLookupInfo* a, const CallIdLookupInfo* b)
{
    return strcmp(a->callId, b->callId);
}

struct CallIdTreeItem
{
    CallIdLookupInfo key; // the Call-ID, at most 127 characters
    uint64_t handles[2];
    uint32_t handleCount; // 0, 1 or 2
    CallIdTreeItem* nextFree;
    BinaryTreeItem<CallIdLookupInfo*, CallIdTreeItem> node;
};

typedef BinarySearchTree<CallIdLookupInfo*, CallIdTreeItem> CallIdTree;
typedef BinaryTreeEnumerator<CallIdLookupInfo*, CallIdTreeItem> CallIdTreeEnumerator;

} // namespace Sip
