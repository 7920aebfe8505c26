#pragma once
// Windows' own headers, for platform/*_win.cpp and core/vlsock.cpp only, and
// included before anything else there: every file then sees them with the
// same macros and in the one order that compiles. WIN32_LEAN_AND_MEAN keeps
// <windows.h> from pulling in the old <winsock.h>, whose declarations clash
// with <winsock2.h>'s; NOMINMAX keeps the min and max macros away from
// std::min and std::max. <winsock2.h> comes before <windows.h> so that a
// <windows.h> from elsewhere cannot bring <winsock.h> first. Headers that use
// the types <windows.h> declares (<shellapi.h>, <dpapi.h>, <shlobj.h>,
// <ws2tcpip.h>) come after this one, in the file that needs them.

#ifndef _WIN32
#error "platform/win32.h belongs to the Windows build only"
#endif

// MinGW's C++ library may define NOMINMAX itself, and the build may pass both.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif

// clang-format off
#include <winsock2.h>
#include <windows.h>
// clang-format on
