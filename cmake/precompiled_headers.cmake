# add_precompiled_headers(NAME [LINK target...] HEADERS header...)
#
# A target that only precompiles HEADERS (outside headers: the standard library, GoogleTest) for
# the programs and libraries that take them with target_precompile_headers(... REUSE_FROM NAME). At
# -O0 under the sanitizers, reading these headers was most of a small source's compile time.
#
# The owner compiles with the build's common flags and no definitions of its own: a user may add
# definitions (the compiler refuses the header only where one it was made with is missing or
# differs), and the headers never look at a project's. LINK gives the usage requirements the
# headers need (GoogleTest's include folder and definition). CMAKE_DISABLE_PRECOMPILE_HEADERS=ON
# builds without any (the top CMakeLists.txt sets it for GCC).
function(add_precompiled_headers name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "LINK;HEADERS")
  set(src ${CMAKE_CURRENT_BINARY_DIR}/${name}.cpp)
  file(CONFIGURE OUTPUT ${src} CONTENT "// Nothing of its own: the precompiled headers of ${name}.\n")
  add_library(${name} OBJECT ${src})
  target_link_libraries(${name} PRIVATE ${arg_LINK})
  target_precompile_headers(${name} PRIVATE ${arg_HEADERS})
endfunction()
