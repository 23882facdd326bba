# Cross-compiles for Linux on arm64 with Debian's g++-aarch64-linux-gnu, against the arm64 builds of
# the Debian libraries (multiarch: dpkg --add-architecture arm64, then libutf8proc-dev:arm64 and
# libstemmer-dev:arm64, whose archives lie in /usr/lib/aarch64-linux-gnu; the headers in
# /usr/include serve both architectures). scripts/prebuild.js --arch arm64 passes this file.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
# find_library then looks in /usr/lib/aarch64-linux-gnu, not in the build machine's
# /usr/lib/x86_64-linux-gnu.
