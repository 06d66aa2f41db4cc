#pragma once
// One rule for every debug file the media code writes (traces, dumps,
// captures, recorded RTP or audio): files are created with O_NOFOLLOW and
// mode 0600, so a planted link cannot redirect them and other users cannot
// read them. A name that a command or message supplies must be a base name
// (no "/" and no ".."), is placed in the media debug directory and never
// replaces an existing file.

#include <cstdio>

// True for a non-empty base name without "/" or "..".
bool zq_media_debug_file_name_is_safe(const char* name);

// Creates (truncating) a file at a path the media code itself chose; O_EXCL when exclusive.
FILE* zq_media_debug_file_create(const char* path, bool exclusive);

// Creates a file named by outside input inside the media debug directory:
// null for an unsafe name or when the file already exists.
FILE* zq_media_debug_file_create_supplied(const char* base_name);
