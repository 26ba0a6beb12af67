# The documents an install holds, in the form Debian's policy asks of a package, so that
# `cmake --install`, the .tar.gz and the .deb hold the same files: the manual page and the
# changelog compressed with `gzip -9n` (no name or time stored, so a rebuild gives the same bytes),
# and the license as a machine-readable copyright file (DEP-5). The targets' outputs:
#   LINEMORPH_MANUAL_GZ     linemorph.1.gz
#   LINEMORPH_CHANGELOG_GZ  changelog.gz
#   LINEMORPH_COPYRIGHT     copyright
find_program(LINEMORPH_GZIP gzip REQUIRED)
mark_as_advanced(LINEMORPH_GZIP)
set(docs_dir ${PROJECT_BINARY_DIR}/package_docs)
set(LINEMORPH_MANUAL_GZ ${docs_dir}/linemorph.1.gz)
set(LINEMORPH_CHANGELOG_GZ ${docs_dir}/changelog.gz)
set(LINEMORPH_COPYRIGHT ${docs_dir}/copyright)

# The changelog's latest entry names the version being built: a release updates both.
file(STRINGS ${PROJECT_SOURCE_DIR}/cmake/changelog changelog_head LIMIT_COUNT 1)
if(NOT changelog_head MATCHES "^linemorph \\(${PROJECT_VERSION}\\) ")
    message(FATAL_ERROR "cmake/changelog's latest entry (${changelog_head}) is not for version "
        "${PROJECT_VERSION}: add an entry for it")
endif()

foreach(pair "man/linemorph.1=${LINEMORPH_MANUAL_GZ}" "cmake/changelog=${LINEMORPH_CHANGELOG_GZ}")
    string(REPLACE "=" ";" pair "${pair}")
    list(GET pair 0 source)
    list(GET pair 1 output)
    add_custom_command(OUTPUT ${output}
        COMMAND ${CMAKE_COMMAND} -E make_directory ${docs_dir}
        COMMAND ${LINEMORPH_GZIP} -9n -c ${PROJECT_SOURCE_DIR}/${source} > ${output}
        DEPENDS ${PROJECT_SOURCE_DIR}/${source}
        COMMENT "Compressing ${source}"
        VERBATIM)
endforeach()
add_custom_target(package_docs ALL DEPENDS ${LINEMORPH_MANUAL_GZ} ${LINEMORPH_CHANGELOG_GZ})

# The copyright file from LICENSE: its copyright line, then the license's text as the field's
# continuation lines (each indented by one space, an empty line written as " .").
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/LICENSE)
file(READ ${PROJECT_SOURCE_DIR}/LICENSE license)
if(NOT license MATCHES "^MIT License\n\nCopyright \\(c\\) ([^\n]+)\n\n(.*[^\n])\n*$")
    message(FATAL_ERROR "LICENSE is no longer the MIT license with one copyright line: "
        "update cmake/package_docs.cmake's copyright file")
endif()
set(holders "${CMAKE_MATCH_1}")
string(REGEX REPLACE "\n\n" "\n.\n" text "${CMAKE_MATCH_2}")
string(REGEX REPLACE "\n" "\n " text "${text}")
file(CONFIGURE OUTPUT ${LINEMORPH_COPYRIGHT} CONTENT [[
Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: linemorph

Files: *
Copyright: @holders@
License: Expat
 @text@
]] @ONLY)
