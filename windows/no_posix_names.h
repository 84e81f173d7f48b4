// Read before every source the Windows build compiles (-include). MinGW declares many POSIX calls
// that Windows' own compilers lack or take only narrow (ANSI code page) paths with: open, read,
// close, stat, mkdir, getpid, unlink, ... Shared code that calls one of them must fail here, not
// build and then break on a Chinese file name.
//
// NO_OLDNAMES keeps MinGW's headers from declaring those names (the _wopen, _getpid, ... forms stay).
// pid_t and mode_t are among them, yet the POSIX threads under libstdc++ need both; <sys/types.h> is
// read first so that they exist, and nothing after it declares the calls.
#pragma once
#include <sys/types.h>
#define NO_OLDNAMES 1
#define _NO_OLDNAMES 1
