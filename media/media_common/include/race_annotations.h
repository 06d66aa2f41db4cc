#pragma once
// Hints for valgrind's race detector, which sees atomic stores and loads as
// plain accesses and does not follow their ordering. Outside valgrind each
// hint is a handful of register instructions; with NVALGRIND they vanish.
//
//  ZQ_HAPPENS_BEFORE(p) / ZQ_HAPPENS_AFTER(p): the two ends of a lock-free
//    hand-off keyed by p (a publish before its release store, the matching
//    consume after its acquire load).
//  ZQ_ATOMIC_WORDS(p, n): n bytes at p are only touched by atomic operations;
//    they carry no data of their own to check.

#if defined(__has_include)
#if __has_include(<valgrind/helgrind.h>) && !defined(NVALGRIND)
#include <valgrind/helgrind.h>
#define ZQ_RACE_ANNOTATIONS 1
#endif
#endif

#ifdef ZQ_RACE_ANNOTATIONS
#define ZQ_HAPPENS_BEFORE(p) ANNOTATE_HAPPENS_BEFORE(p)
#define ZQ_HAPPENS_AFTER(p) ANNOTATE_HAPPENS_AFTER(p)
#define ZQ_ATOMIC_WORDS(p, n) VALGRIND_HG_DISABLE_CHECKING((p), (n))
#else
#define ZQ_HAPPENS_BEFORE(p) ((void)(p))
#define ZQ_HAPPENS_AFTER(p) ((void)(p))
#define ZQ_ATOMIC_WORDS(p, n) ((void)(p), (void)(n))
#endif

// One atomic member or variable.
#define ZQ_ATOMIC_WORD(x) ZQ_ATOMIC_WORDS(&(x), sizeof(x))
