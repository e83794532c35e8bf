# Cross-build for 64-bit ARM Linux (Raspberry Pi OS, Debian arm64) with Debian's cross compiler
# and multiarch: the :arm64 development packages sit beside the build machine's own in
# /usr/lib/aarch64-linux-gnu, so no separate root is needed. What is built runs under qemu-user.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(ZELK_CROSS_TRIPLET aarch64-linux-gnu)
set(CMAKE_C_COMPILER ${ZELK_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${ZELK_CROSS_TRIPLET}-g++)
# Libraries and CMake packages are looked up in the multiarch folders of this triplet only, so an
# amd64 library of the same name is never picked up by mistake.
set(CMAKE_LIBRARY_ARCHITECTURE ${ZELK_CROSS_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)

# pkg-config reads the arm64 .pc files (and the architecture-independent ones), never amd64's.
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/${ZELK_CROSS_TRIPLET}/pkgconfig:/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

# Qt's code generators (moc, rcc, uic) run on the build machine: they come from the amd64 Qt
# packages, as Debian's own cross builds of Qt programs take them.
execute_process(COMMAND dpkg-architecture -qDEB_BUILD_MULTIARCH
                OUTPUT_VARIABLE ZELK_BUILD_TRIPLET OUTPUT_STRIP_TRAILING_WHITESPACE)
set(QT_HOST_PATH /usr CACHE PATH "Where the build machine's Qt is installed")
set(QT_HOST_PATH_CMAKE_DIR /usr/lib/${ZELK_BUILD_TRIPLET}/cmake CACHE PATH "The build machine's Qt CMake packages")

# Tests, test discovery, the build-time icon rendering and man pages run the arm64 programs under
# qemu-user.
# No -L prefix: the :arm64 packages bring the multiarch C library with its own loader
# (/lib/ld-linux-aarch64.so.1), so loader and library always come from one package; the cross
# compiler's copy in /usr/aarch64-linux-gnu may be an older build of it.
find_program(ZELK_QEMU_AARCH64 NAMES qemu-aarch64-static qemu-aarch64)
if(ZELK_QEMU_AARCH64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${ZELK_QEMU_AARCH64})
endif()
