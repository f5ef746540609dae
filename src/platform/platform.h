// The one header through which the rest of the code reaches the operating system. On Windows it
// is the system's own interface; elsewhere it is our stand-in, which offers the same names with
// the behaviour this program relies on and nothing more.
#pragma once

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <shellapi.h>
#include <shlwapi.h>

#include <direct.h>
#include <share.h>
#include <stdio.h>
#include <stdlib.h>

// What a newline becomes in a text stream of the C library.
inline constexpr char kTextLineEnd[] = "\r\n";
#else
#include "posix/winapi.h"
#endif
