# The Debian package, made by CPack from the install rules (scripts/package-deb.sh):
# one description of where every file goes, for `cmake --install` and the
# package alike, and dpkg-shlibdeps for the libraries the programs link.
if(HALVORN_MACOS_LAYOUT)
  return()
endif()

set(HALVORN_DOC_DIR "${CMAKE_INSTALL_DATAROOTDIR}/doc/halvorn")
configure_file(${CMAKE_CURRENT_LIST_DIR}/changelog.in ${CMAKE_BINARY_DIR}/packaging/changelog @ONLY)
add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/packaging/changelog.gz
  COMMAND gzip -9nc ${CMAKE_BINARY_DIR}/packaging/changelog > ${CMAKE_BINARY_DIR}/packaging/changelog.gz
  DEPENDS ${CMAKE_BINARY_DIR}/packaging/changelog)
add_custom_target(halvorn_changelog ALL DEPENDS ${CMAKE_BINARY_DIR}/packaging/changelog.gz)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/copyright ${CMAKE_BINARY_DIR}/packaging/changelog.gz
        DESTINATION "${HALVORN_DOC_DIR}")

# Debian's cups package refreshes the queues of a driver whose file in
# ppd-updaters has a new modification time: the version in it gives every
# release a new file, and so a new time, even in the same build folder.
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  configure_file(${CMAKE_CURRENT_LIST_DIR}/halvorn.ppd-updater.in
                 ${CMAKE_BINARY_DIR}/packaging/halvorn.ppd-updater @ONLY)
  install(FILES ${CMAKE_BINARY_DIR}/packaging/halvorn.ppd-updater
          DESTINATION "${CMAKE_INSTALL_DATAROOTDIR}/cups/ppd-updaters")
endif()

# The printer application's service, installed but not enabled: a printer is
# served either by a CUPS queue or by the application, and the user chooses.
if(TARGET halvorn-printer-app)
  install(FILES ${CMAKE_CURRENT_LIST_DIR}/halvorn-printer-app.service
          DESTINATION lib/systemd/system)
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME halvorn)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Halvorn developers <developers@halvorn.example.org>")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "CUPS drivers for Halvorn thermal receipt printers")
# CPack puts the summary first and indents the rest.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "Print queues for the 58 mm, 80 mm, 4 inch and 8 inch Halvorn receipt
printers on USB or the network: PPD files, the raster filters brontel
and dorvane, and halvorn-layout with halvorn-pdf-raster, which fit PDF,
text and images to the roll. Cash drawer pulse, beeper, stored logo and
cutter are queue options.

Also included: halvorn-preview, which shows what a printer would make of
a command stream; halvorn-virtual-printer, a network receipt printer that
prints into a folder; halvorn-printer-status, which asks a network
printer for its paper and cover state; and halvorn-logo, which stores
the shop's logos in the printer.")
set(CPACK_DEBIAN_PACKAGE_SECTION text)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The document chain runs CUPS's pdftopdf, imagetoraster and gstoraster, and
# Ghostscript behind gstoraster, with poppler's pdfinfo; the printer
# application renders PDF with poppler's pdftocairo; text is drawn in DejaVu, with Chinese,
# Japanese and Korean in WenQuanYi Micro Hei and the other emoji in Symbola.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "cups-filters, ghostscript, fonts-dejavu-core")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "cups, fonts-wqy-microhei, fonts-symbola")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)
include(CPack)
