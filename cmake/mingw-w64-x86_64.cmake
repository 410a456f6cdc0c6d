# Windows x64 from Debian: the MinGW-w64 compiler of the posix thread model
# (std::thread and std::mutex need it), linked statically so the .exe runs
# alone, without libstdc++/libgcc/winpthread DLLs beside it.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(WM_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${WM_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${WM_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${WM_MINGW_TRIPLE}-windres)
set(CMAKE_ASM_COMPILER ${WM_MINGW_TRIPLE}-gcc-posix)

# The third-party libraries built by scripts/windows-deps; nothing of the
# build machine's own (Linux) libraries may be picked up by mistake.
set(WM_WINDOWS_DEPS "$ENV{WICKMERE_WINDOWS_DEPS}" CACHE PATH "Prefix of the cross-built libraries (scripts/windows-deps prints it)")
set(CMAKE_FIND_ROOT_PATH /usr/${WM_MINGW_TRIPLE} ${WM_WINDOWS_DEPS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
# Wine and Windows both run a non-GUI .exe in the console it was started from.
set(CMAKE_EXECUTABLE_SUFFIX .exe)
