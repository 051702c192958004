# libFuzzer targets: clang with -DTARNLET_FUZZ=ON only, each with its seed corpus and a short run as a test
include_guard(GLOBAL)

set(TARNLET_FUZZ_SMOKE_SECONDS 10 CACHE STRING "How long the short run of each fuzz target (its CTest test) lasts")
set(TARNLET_FUZZ_SMOKE_RUNS 2000000 CACHE STRING "At most this many inputs in the short run of each fuzz target")

# tarnlet_fuzz(<name> SOURCES ... CORPUS <seed dir> [INCLUDES ...] [LIBS ...] [MAX_LEN n] [LABELS ...])
#
# The sources under test are listed in SOURCES so that they carry the coverage
# instrumentation. The test <name>-smoke runs the target for a few seconds from its
# seeds; new inputs go to <build>/fuzz/<name>/corpus, findings to <build>/fuzz/<name>/findings,
# never into the seed directory. <build>/fuzz/<name>/options and seeds tell scripts/fuzz
# how to run it; the target fuzz-all builds every fuzz target.
function(tarnlet_fuzz name)
  cmake_parse_arguments(F "" "CORPUS;MAX_LEN" "SOURCES;INCLUDES;LIBS;LABELS" ${ARGN})
  if(NOT TARNLET_FUZZ)
    return()
  endif()
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(WARNING "TARNLET_FUZZ needs clang (libFuzzer); ${name} is not built")
    return()
  endif()
  if(NOT F_CORPUS OR NOT IS_DIRECTORY ${F_CORPUS})
    message(FATAL_ERROR "tarnlet_fuzz(${name}): CORPUS must name the seed directory")
  endif()
  if(NOT F_MAX_LEN)
    set(F_MAX_LEN 4096)
  endif()

  add_executable(${name} ${F_SOURCES})
  target_include_directories(${name} PRIVATE ${F_INCLUDES})
  target_link_libraries(${name} PRIVATE ${F_LIBS})
  # Undefined behaviour ends the run like a memory fault, so that the fuzzer records it.
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined
    -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  if(NOT TARGET fuzz-all)
    add_custom_target(fuzz-all)
  endif()
  add_dependencies(fuzz-all ${name})

  # One input running longer than this many seconds is a finding (a hang).
  set(options -max_len=${F_MAX_LEN} -timeout=10)
  set(work ${CMAKE_BINARY_DIR}/fuzz/${name})
  file(MAKE_DIRECTORY ${work}/corpus ${work}/findings)
  list(JOIN options "\n" options_text)
  file(WRITE ${work}/options "${options_text}\n")
  file(WRITE ${work}/seeds "${F_CORPUS}\n")

  add_test(NAME ${name}-smoke
    COMMAND ${name} -max_total_time=${TARNLET_FUZZ_SMOKE_SECONDS} -runs=${TARNLET_FUZZ_SMOKE_RUNS}
            -seed=1 -print_final_stats=1 -artifact_prefix=${work}/findings/ ${options}
            ${work}/corpus ${F_CORPUS}
    WORKING_DIRECTORY ${work})
  math(EXPR timeout "${TARNLET_FUZZ_SMOKE_SECONDS} + 120")
  set_tests_properties(${name}-smoke PROPERTIES LABELS "fuzz;${F_LABELS}" TIMEOUT ${timeout}
    ENVIRONMENT "UBSAN_OPTIONS=print_stacktrace=1")
endfunction()
