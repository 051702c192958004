# Compiler and linker settings shared by every target of the project
set(CMAKE_C_STANDARD 11)
set(CMAKE_C_EXTENSIONS ON)
set(CMAKE_CXX_STANDARD 20)
set(CMAKE_CXX_STANDARD_REQUIRED ON)
set(CMAKE_CXX_EXTENSIONS ON)          # gnu++20: the platform headers use typeof
set(CMAKE_POSITION_INDEPENDENT_CODE ON)

add_compile_options(-Wall -Wextra)
if(TARNLET_WERROR)
  add_compile_options(-Werror)
endif()
if(TARNLET_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
add_link_options(LINKER:--as-needed)
# 64-bit file offsets and inode numbers on 32-bit targets too: otherwise readdir() and
# stat() fail with EOVERFLOW on file systems that hand out values beyond 32 bits.
add_compile_definitions(_FILE_OFFSET_BITS=64)

# Product code: C++ in the manner of a C daemon. No exceptions, no RTTI, no
# thread-safe static guards, and linked by the C driver so that nothing can
# pull libstdc++ in at run time.
add_library(tarnlet_product INTERFACE)
target_compile_options(tarnlet_product INTERFACE
  $<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions -fno-rtti -fno-threadsafe-statics -fno-asynchronous-unwind-tables>)

# Marks a deliverable (or a host stand-in library): product flags, C linkage driver.
function(tarnlet_product_target target)
  target_link_libraries(${target} PRIVATE tarnlet_product)
  set_target_properties(${target} PROPERTIES LINKER_LANGUAGE C
    C_VISIBILITY_PRESET hidden CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
endfunction()

# A loadable collector module: a shared object named <target>.so for the module directory.
# Its own references (its record tl_module above all) bind inside it, never to the record
# of a module loaded before it with RTLD_GLOBAL; every symbol must resolve at link time.
function(tarnlet_module target)
  tarnlet_product_target(${target})
  set_target_properties(${target} PROPERTIES PREFIX "")
  target_link_options(${target} PRIVATE LINKER:-Bsymbolic LINKER:--no-undefined)
  install(TARGETS ${target} LIBRARY DESTINATION ${TARNLET_MODULEDIR})
endfunction()
