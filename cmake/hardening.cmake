# Release builds (Release, RelWithDebInfo, MinSizeRel) are hardened as Debian builds its own
# packages, so that `cmake --preset linux`, `cmake --install` and the package all get the same
# binary. Debug and sanitizer builds are left alone: _FORTIFY_SOURCE needs optimisation, and it and
# the stack protector get in AddressSanitizer's way.
include(CheckCXXCompilerFlag)
include(CheckPIESupported)

set(release_configs Release,RelWithDebInfo,MinSizeRel)

if(MINGW)
    # PE has no RELRO or lazy binding to turn off; the linker already marks the executable for ASLR
    # (high-entropy, dynamic base) and DEP. Windows probes every page of a large frame by itself
    # (__chkstk), and without a CETCOMPAT mark -fcf-protection would only add dead instructions.
    # The stack protector and the fortified calls do apply; libssp is linked in with the rest
    # (-static) and draws its canary through ADVAPI32, a system DLL.
    set(harden_compile -fstack-protector-strong -U_FORTIFY_SOURCE -D_FORTIFY_SOURCE=2)
    set(harden_link -fstack-protector-strong)
elseif(NOT MSVC AND NOT PEEPHOLE_SANITIZE)
    check_pie_supported(LANGUAGES CXX)
    set(CMAKE_POSITION_INDEPENDENT_CODE ON)
    # -U first: a compiler or CPPFLAGS that already defines it would otherwise warn (an error
    # with PEEPHOLE_WERROR).
    set(harden_compile -fstack-protector-strong -U_FORTIFY_SOURCE -D_FORTIFY_SOURCE=2)
    foreach(flag -fstack-clash-protection -fcf-protection)
        string(MAKE_C_IDENTIFIER "has${flag}" has_flag)
        check_cxx_compiler_flag(${flag} ${has_flag})
        if(${has_flag})
            list(APPEND harden_compile ${flag})
        endif()
    endforeach()
    set(harden_link LINKER:-z,relro,-z,now)
endif()

# Quoted, so that each list stays inside its generator expression.
target_compile_options(peephole_options INTERFACE
    "$<$<CONFIG:${release_configs}>:${harden_compile}>")
target_link_options(peephole_options INTERFACE "$<$<CONFIG:${release_configs}>:${harden_link}>")
