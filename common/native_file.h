// An open file as each platform names it, and the value that names none: a descriptor on Linux, a
// HANDLE on Windows (INVALID_HANDLE_VALUE, without <windows.h>). For the platform-neutral headers
// that hold one; each leaf uses it as its own calls take it.
#pragma once

#ifdef _WIN32
using NativeFile = void*;
inline NativeFile const kInvalidFile = reinterpret_cast<NativeFile>(-1);
#else
using NativeFile = int;
constexpr NativeFile kInvalidFile = -1;
#endif
