# Installation and the Debian package. The window looks for icon.ico beside its own executable, so the
# executable lives in a directory of its own with the icon, and bin/ holds a link to it.
include(GNUInstallDirs)

if(WIN32)
    install(TARGETS vorelin RUNTIME DESTINATION .)
    install(FILES resources/icon.ico DESTINATION .)
    # Texts for Notepad, with Windows line ends: the licence, and what the program does and how to start it.
    function(vorelin_windows_text name content)
        string(REPLACE "\r\n" "\n" content "${content}")
        string(REPLACE "\n" "\r\n" content "${content}")
        file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/windows/${name} "${content}")
        install(FILES ${CMAKE_CURRENT_BINARY_DIR}/windows/${name} DESTINATION .)
    endfunction()
    file(READ LICENSE licence)
    vorelin_windows_text(LICENSE "${licence}")
    configure_file(packaging/windows/README.txt.in ${CMAKE_CURRENT_BINARY_DIR}/packaging/README.txt @ONLY)
    file(READ ${CMAKE_CURRENT_BINARY_DIR}/packaging/README.txt readme)
    vorelin_windows_text(README.txt "${readme}")
    if(CMAKE_CROSSCOMPILING)
        # windeployqt runs only on Windows; the same set, named here: Qt's DLLs, the platform plugin, the ICO
        # reader for the window icon, Qt's Arabic texts and the compiler's runtime DLLs.
        install(IMPORTED_RUNTIME_ARTIFACTS Qt6::Core Qt6::Gui Qt6::Widgets DESTINATION .)
        install(IMPORTED_RUNTIME_ARTIFACTS Qt6::QWindowsIntegrationPlugin DESTINATION plugins/platforms)
        install(IMPORTED_RUNTIME_ARTIFACTS Qt6::QICOPlugin DESTINATION plugins/imageformats)
        # Qt finds plugins/ and translations/ beside the executable through this.
        file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/qt.conf "[Paths]\nPrefix = .\n")
        install(FILES ${CMAKE_CURRENT_BINARY_DIR}/qt.conf DESTINATION .)
        # Translations are the same files on every platform; the host's serve.
        find_file(VORELIN_QTBASE_AR qtbase_ar.qm PATHS /usr/share/qt6/translations NO_DEFAULT_PATH
                  NO_CMAKE_FIND_ROOT_PATH REQUIRED)
        install(FILES ${VORELIN_QTBASE_AR} DESTINATION translations)
        foreach(dll libstdc++-6.dll libgcc_s_seh-1.dll libwinpthread-1.dll)
            execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${dll}
                            OUTPUT_VARIABLE runtime_dll OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
            if(NOT IS_ABSOLUTE "${runtime_dll}")
                message(FATAL_ERROR "${CMAKE_CXX_COMPILER} does not know where ${dll} is")
            endif()
            install(FILES ${runtime_dll} DESTINATION .)
            # Debian's copies carry their debugging sections (libstdc++ is 23 MB with them, 2 MB without).
            install(CODE "execute_process(COMMAND \"${CMAKE_STRIP}\" --strip-unneeded
                                          \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${dll}\" COMMAND_ERROR_IS_FATAL ANY)")
        endforeach()
        # What the ZIP carries of others, with the texts of the GNU licences of Qt and the GCC runtime (the
        # same on every Debian system) after the list.
        file(READ packaging/windows/THIRD-PARTY-NOTICES.txt notices)
        string(REPEAT "-" 78 bar)
        foreach(gnu "LGPL-3|Qt" "GPL-3|Qt, with the LGPL; the GCC runtime, with its exception; the MIME-info database")
            string(REPLACE "|" ";" gnu "${gnu}")
            list(GET gnu 0 name)
            list(GET gnu 1 used_by)
            find_file(VORELIN_LICENCE_${name} ${name} PATHS /usr/share/common-licenses NO_DEFAULT_PATH
                      NO_CMAKE_FIND_ROOT_PATH REQUIRED)
            file(READ ${VORELIN_LICENCE_${name}} text)
            string(APPEND notices "\n${bar}\n${name}.0 (${used_by})\n${bar}\n\n${text}")
        endforeach()
        vorelin_windows_text(THIRD-PARTY-NOTICES.txt "${notices}")
        set(CPACK_STRIP_FILES ON)
    else()
        # Copies the Qt DLLs and plugins beside the installed executable.
        get_target_property(qmake_location Qt6::qmake IMPORTED_LOCATION)
        get_filename_component(qt_bin_dir "${qmake_location}" DIRECTORY)
        find_program(WINDEPLOYQT windeployqt HINTS "${qt_bin_dir}" REQUIRED)
        install(CODE "execute_process(COMMAND \"${WINDEPLOYQT}\" --release --no-compiler-runtime
                                      \"\${CMAKE_INSTALL_PREFIX}/vorelin.exe\" COMMAND_ERROR_IS_FATAL ANY)")
    endif()
    set(CPACK_PACKAGE_FILE_NAME vorelin-${PROJECT_VERSION}-windows-x64)
    set(CPACK_GENERATOR ZIP)
    include(CPack)
    return()
endif()

set(vorelin_app_dir ${CMAKE_INSTALL_LIBDIR}/vorelin)
install(TARGETS vorelin RUNTIME DESTINATION ${vorelin_app_dir})
install(FILES resources/icon.ico DESTINATION ${vorelin_app_dir})

file(RELATIVE_PATH vorelin_link_target ${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}
     ${CMAKE_INSTALL_PREFIX}/${vorelin_app_dir}/vorelin)
file(CREATE_LINK ${vorelin_link_target} ${CMAKE_CURRENT_BINARY_DIR}/vorelin-link SYMBOLIC)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/vorelin-link DESTINATION ${CMAKE_INSTALL_BINDIR} RENAME vorelin)

install(FILES packaging/vorelin.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)

# The one place that names who maintains the package: its control file and its changelog take it from here.
set(VORELIN_MAINTAINER "Vorelin maintainers <maintainers@users.noreply.c-seed-5d4850d9.example>"
    CACHE STRING "Maintainer of the Debian package, as \"Name <address>\"")

# Debian wants the changelog and the manual page compressed, without a time stamp in the gzip header.
find_program(VORELIN_GZIP gzip REQUIRED)
configure_file(packaging/changelog.in ${CMAKE_CURRENT_BINARY_DIR}/packaging/changelog @ONLY)
set(vorelin_compressed)
foreach(source ${CMAKE_CURRENT_BINARY_DIR}/packaging/changelog ${CMAKE_CURRENT_SOURCE_DIR}/packaging/vorelin.1)
    get_filename_component(name ${source} NAME)
    set(gz ${CMAKE_CURRENT_BINARY_DIR}/packaging/${name}.gz)
    add_custom_command(OUTPUT ${gz}
                       COMMAND ${VORELIN_GZIP} -9nc ${source} > ${gz}
                       DEPENDS ${source} VERBATIM)
    list(APPEND vorelin_compressed ${gz})
endforeach()
add_custom_target(vorelin_package_docs ALL DEPENDS ${vorelin_compressed})
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/packaging/changelog.gz packaging/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/packaging/vorelin.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES packaging/org.vorelin.Vorelin.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)

add_executable(ico_to_png tools/ico_to_png.cpp)
target_link_libraries(ico_to_png PRIVATE Qt6::Gui vorelin_options)
set(vorelin_pngs)
foreach(size 16 32 48 64 128 256)
    set(png ${CMAKE_CURRENT_BINARY_DIR}/icons/${size}x${size}/vorelin.png)
    add_custom_command(OUTPUT ${png}
                       COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/icons/${size}x${size}
                       COMMAND ico_to_png ${CMAKE_CURRENT_SOURCE_DIR}/resources/icon.ico ${size} ${png}
                       DEPENDS ico_to_png resources/icon.ico VERBATIM)
    list(APPEND vorelin_pngs ${png})
    install(FILES ${png} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps)
endforeach()
add_custom_target(vorelin_icons ALL DEPENDS ${vorelin_pngs})

set(CPACK_PACKAGE_NAME vorelin)
set(CPACK_PACKAGE_VENDOR "Vorelin")
set(CPACK_PACKAGE_CONTACT "${VORELIN_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${VORELIN_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
# Debian's long description: lines under 80 columns, paragraphs apart.
string(JOIN "\n" CPACK_PACKAGE_DESCRIPTION
       "Vorelin encrypts every file under a folder you choose, in place, with a"
       "Fernet key, and decrypts it again with the same key. Each encrypted file"
       "holds exactly one standard Fernet token (AES-128-CBC with HMAC-SHA256),"
       "which any other Fernet implementation reads with the same key. A file always"
       "ends with its old or its complete new content, also when the disk fills up"
       "or the power fails."
       ""
       "The window speaks Arabic and English. Neither the key nor the folder is"
       "stored anywhere.")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# What the libraries' own dependencies do not bring: Qt's translations, loaded at run time, without which the
# boxes of the Arabic window have English buttons; and the Wayland platform plugin, without which the window
# does not start on a desktop that has Wayland alone (X11's plugin comes with Qt itself).
set(CPACK_DEBIAN_PACKAGE_DEPENDS "qt6-translations-l10n")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "qt6-wayland")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_GENERATOR DEB)
include(CPack)
