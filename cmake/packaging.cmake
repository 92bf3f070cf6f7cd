# Installation and packages. `cmake --install` puts the program (and on Linux its man page) in
# place; `cpack` makes a .deb on Linux and a .zip with peephole.exe, a README and the licence on
# Windows.
set(CPACK_PACKAGE_NAME peephole)
set(CPACK_PACKAGE_VENDOR "Peephole")
set(CPACK_PACKAGE_CONTACT "Peephole maintainers <peephole@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "live view of part of another window")
# Debian shows these lines as they are: at most 80 characters each.
set(CPACK_PACKAGE_DESCRIPTION [=[
Peephole keeps part of one window in sight while you work in others: a log
that scrolls, a build's progress, a chart, a video or a game's status bar.
It mirrors a fixed 640 x 360 region of the window you pick into a small
always-on-top window of its own, live, about every 3 ms, even while other
windows cover the original.
.
Started from a terminal, it shows the pointer's position; point at a window
and press the space bar to pick it, and press q in the terminal to stop.
It needs an X11 display (or XWayland); its only options are --help and
--version. On GNOME and KDE Plasma it also mirrors native Wayland windows,
chosen in the desktop's own window chooser and sent as a PipeWire video
stream.]=])
set(CPACK_STRIP_FILES ON)

if(WIN32)
    install(TARGETS peephole RUNTIME DESTINATION .)
    # Notepad before Windows 10 1809 shows LF-only text as one line.
    configure_file(docs/README-windows.txt README.txt @ONLY NEWLINE_STYLE CRLF)
    configure_file(LICENSE LICENSE.txt @ONLY NEWLINE_STYLE CRLF)
    install(FILES ${PROJECT_BINARY_DIR}/README.txt ${PROJECT_BINARY_DIR}/LICENSE.txt DESTINATION .)
    set(CPACK_GENERATOR ZIP)
else()
    include(GNUInstallDirs)
    install(TARGETS peephole RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
    # A stripped install (`cmake --install --strip`, and the package) also drops the compiler's
    # version notes, as Debian's own packages do.
    if(CMAKE_OBJCOPY)
        install(CODE "
            if(CMAKE_INSTALL_DO_STRIP)
                execute_process(COMMAND \"${CMAKE_OBJCOPY}\" --remove-section=.comment
                    \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/peephole\"
                    COMMAND_ERROR_IS_FATAL ANY)
            endif()")
    endif()

    # Debian installs man pages compressed, without a time stamp in the gzip header.
    set(man_page ${PROJECT_BINARY_DIR}/man/peephole.1)
    add_custom_command(OUTPUT ${man_page}.gz
        COMMAND ${CMAKE_COMMAND} -E copy ${PROJECT_SOURCE_DIR}/docs/peephole.1 ${man_page}
        COMMAND gzip -9nf ${man_page}
        DEPENDS ${PROJECT_SOURCE_DIR}/docs/peephole.1
        VERBATIM)
    add_custom_target(man_page ALL DEPENDS ${man_page}.gz)
    install(FILES ${man_page}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

    # The copyright, the changelog and the user's README, made from the tree's own (see there).
    set(doc_dir ${PROJECT_BINARY_DIR}/doc)
    set(doc_sources LICENSE CHANGELOG.md README.md)
    list(TRANSFORM doc_sources PREPEND ${PROJECT_SOURCE_DIR}/)
    add_custom_command(OUTPUT ${doc_dir}/copyright ${doc_dir}/changelog.gz ${doc_dir}/README.md
        COMMAND ${CMAKE_COMMAND} -E make_directory ${doc_dir}
        COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${PROJECT_SOURCE_DIR} -DOUT_DIR=${doc_dir}
            -DVERSION=${PROJECT_VERSION} -DMAINTAINER=${CPACK_PACKAGE_CONTACT}
            -P ${PROJECT_SOURCE_DIR}/cmake/package_docs.cmake
        COMMAND gzip -9nf ${doc_dir}/changelog
        DEPENDS ${doc_sources} ${PROJECT_SOURCE_DIR}/cmake/package_docs.cmake
        VERBATIM)
    add_custom_target(package_docs ALL
        DEPENDS ${doc_dir}/copyright ${doc_dir}/changelog.gz ${doc_dir}/README.md)
    install(FILES ${doc_dir}/copyright ${doc_dir}/changelog.gz ${doc_dir}/README.md
        ${PROJECT_SOURCE_DIR}/docs/screenshot.png
        DESTINATION ${CMAKE_INSTALL_DOCDIR})

    set(CPACK_GENERATOR DEB)
    set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
    set(CPACK_DEBIAN_PACKAGE_SECTION x11)
    # Depends from the libraries the binary really links (libx11-6, libxrandr2, libxrender1,
    # libxcomposite1, libxdamage1, libxfixes3, ...), with the versions dpkg-shlibdeps finds.
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
endif()

include(CPack)
