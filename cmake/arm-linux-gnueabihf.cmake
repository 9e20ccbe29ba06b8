# Cross-compiling for the instrument: 32-bit ARM Linux, hard-float (Debian's
# armhf). The compiler is g++-arm-linux-gnueabihf; headers and libraries are
# the build machine's armhf packages (Debian multiarch), so there is no
# separate sysroot: CMake finds libraries and package files under
# /usr/lib/arm-linux-gnueabihf and never the build machine's own.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)

set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)

# GCC notes every function whose argument passing changed between GCC
# releases on ARM (-Wpsabi); nothing of ours crosses a library built by an
# older GCC, so the notes are noise in the log.
set(CMAKE_C_FLAGS_INIT -Wno-psabi)
set(CMAKE_CXX_FLAGS_INIT -Wno-psabi)
