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

# The arm64 C library at run time is Debian's multiarch one in
# /lib/aarch64-linux-gnu (the arm64 test libraries depend on it), so the
# emulator takes the loader beside it: the cross package's loader in
# /usr/aarch64-linux-gnu together with that libc.so.6 hangs every fork (in
# the child) and every new thread.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64 -L /)
