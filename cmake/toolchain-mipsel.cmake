# Cross build for mipsel with Debian's cross toolchain and multiarch libraries; tests run under qemu-user
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR mips)
set(TL_TRIPLET mipsel-linux-gnu)
set(CMAKE_C_COMPILER ${TL_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${TL_TRIPLET}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${TL_TRIPLET})
# The loader comes from the cross C library in /usr/${TL_TRIPLET}; the C library must be its
# own build, not the multiarch one in /lib/${TL_TRIPLET} (a loader and C library of two
# builds abort at start-up), so the cross libraries are searched first.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-mipsel-static;-L;/usr/${TL_TRIPLET};-E;LD_LIBRARY_PATH=/usr/${TL_TRIPLET}/lib)
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${TL_TRIPLET}/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
