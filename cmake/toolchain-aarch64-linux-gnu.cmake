# Cross build for the gateway: 64-bit ARM Linux with Debian's cross compiler
# (g++-aarch64-linux-gnu).  Libraries the tests and the reference server need
# come from Debian's arm64 packages installed beside the native ones
# (multiarch: dpkg --add-architecture arm64).  Tests and benchmarks run under
# user-mode emulation (qemu-aarch64 from qemu-user).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
# Search lib/aarch64-linux-gnu, never the native lib/x86_64-linux-gnu.
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64 -L /usr/aarch64-linux-gnu)
