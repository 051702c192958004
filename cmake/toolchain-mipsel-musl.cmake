# Cross build for mipsel against musl (the routers' C library); tests run under qemu-user with musl's loader
set(CMAKE_SYSTEM_PROCESSOR mips)
set(TL_GNU_TRIPLET mipsel-linux-gnu)
set(TL_MUSL_TRIPLET mipsel-linux-musl)
set(TL_MUSL_LOADER /lib/ld-musl-mipsel.so.1)
include(${CMAKE_CURRENT_LIST_DIR}/toolchain-musl.cmake)
# The programs name musl's loader, which Debian's musl package installs at that very path.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-mipsel-static)
