# Cross build for arm64 on a Debian amd64 machine with Debian's cross toolchain
# (crossbuild-essential-arm64) and the :arm64 development packages installed beside the native
# ones (multiarch): headers and libraries come from /usr, so no sysroot is set.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(PKG_CONFIG_EXECUTABLE aarch64-linux-gnu-pkg-config)
# Test discovery and ctest run the arm64 binaries through user-mode QEMU, which finds the arm64
# loader and libraries where multiarch put them (libc6:arm64).
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64)
