# Installation and packages. `cmake --install` puts the program (and on Linux its man page) in
# place; `cpack` makes a .deb on Linux and a .zip with peephole.exe and a README on Windows.
set(CPACK_PACKAGE_NAME peephole)
set(CPACK_PACKAGE_VENDOR "Peephole")
set(CPACK_PACKAGE_CONTACT "Peephole maintainers <peephole@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "live view of part of another window")
set(CPACK_PACKAGE_DESCRIPTION "Peephole is started from a terminal. Point the mouse at a window \
and press the space bar: a small always-on-top window then mirrors a 640 x 360 region of the \
picked window, live, until q is pressed in the terminal.")
set(CPACK_STRIP_FILES ON)

if(WIN32)
    install(TARGETS peephole RUNTIME DESTINATION .)
    install(FILES docs/README-windows.txt DESTINATION . RENAME README.txt)
    set(CPACK_GENERATOR ZIP)
else()
    include(GNUInstallDirs)
    install(TARGETS peephole RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

    # Debian installs man pages compressed, without a time stamp in the gzip header.
    set(man_page ${PROJECT_BINARY_DIR}/man/peephole.1)
    add_custom_command(OUTPUT ${man_page}.gz
        COMMAND ${CMAKE_COMMAND} -E copy ${PROJECT_SOURCE_DIR}/docs/peephole.1 ${man_page}
        COMMAND gzip -9nf ${man_page}
        DEPENDS ${PROJECT_SOURCE_DIR}/docs/peephole.1
        VERBATIM)
    add_custom_target(man_page ALL DEPENDS ${man_page}.gz)
    install(FILES ${man_page}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
    install(FILES README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})

    set(CPACK_GENERATOR DEB)
    set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
    set(CPACK_DEBIAN_PACKAGE_SECTION x11)
    # Depends from the libraries the binary really links (libx11-6, libxrandr2, libxrender1,
    # libxcomposite1, ...), with the versions dpkg-shlibdeps finds.
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
endif()

include(CPack)
