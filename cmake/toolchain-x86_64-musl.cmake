# Build for x86-64 against musl with the build machine's own compiler; programs run natively with musl's loader
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(TL_GNU_TRIPLET "")
set(TL_MUSL_TRIPLET x86_64-linux-musl)
set(TL_MUSL_LOADER /lib/ld-musl-x86_64.so.1)
include(${CMAKE_CURRENT_LIST_DIR}/toolchain-musl.cmake)
