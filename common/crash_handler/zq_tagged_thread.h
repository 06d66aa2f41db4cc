#pragma once
// A thread that only sleeps, started once with the crash handler.

void zq_tagged_thread_start();
