# Compiler options every target of ours takes: warnings, and the sanitizers for test builds.
add_library(peephole_options INTERFACE)

if(MSVC)
    target_compile_options(peephole_options INTERFACE /W4 /permissive- $<$<BOOL:${PEEPHOLE_WERROR}>:/WX>)
else()
    target_compile_options(peephole_options INTERFACE
        -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wsign-conversion -Wold-style-cast
        -Wnon-virtual-dtor -Wformat=2 -Wno-format-nonliteral
        $<$<BOOL:${PEEPHOLE_WERROR}>:-Werror>)
endif()

if(PEEPHOLE_SANITIZE)
    if(MSVC OR MINGW)
        message(FATAL_ERROR "PEEPHOLE_SANITIZE needs GCC or Clang on Linux")
    endif()
    target_compile_options(peephole_options INTERFACE
        -fsanitize=${PEEPHOLE_SANITIZERS} -fno-sanitize-recover=all -fno-omit-frame-pointer)
    target_link_options(peephole_options INTERFACE -fsanitize=${PEEPHOLE_SANITIZERS})
endif()
