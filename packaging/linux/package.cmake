# The Debian package (scripts/package; `cpack` in the build folder): only the program, with what a
# desktop needs to offer it (menu entry, icons, "open with" for the files it imports, AppStream data)
# and the licence notices of what its page bundle ships. Included from the top-level CMakeLists.
set(TQ_PACKAGING_DIR ${CMAKE_CURRENT_LIST_DIR})
set(TQ_APP_ID com.tessavo.invoice)
set(TQ_PACKAGE_FILES ${CMAKE_BINARY_DIR}/package-files)

# `cpack` and `cmake --install` would build every target first (tests, benchmarks, the end-to-end host);
# scripts/package builds the two the package needs.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY TRUE)
include(GNUInstallDirs)
install(TARGETS tq-invoice RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${TQ_PACKAGING_DIR}/${TQ_APP_ID}.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
# OFD has no type in shared-mime-info yet; without one no file manager offers the program for .ofd.
install(FILES ${TQ_PACKAGING_DIR}/tq-invoice-ofd.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/mime/packages
        RENAME tq-invoice.xml)

string(TIMESTAMP TQ_RELEASE_DATE "%Y-%m-%d" UTC)  # honours SOURCE_DATE_EPOCH
configure_file(${TQ_PACKAGING_DIR}/${TQ_APP_ID}.metainfo.xml.in ${TQ_PACKAGE_FILES}/${TQ_APP_ID}.metainfo.xml @ONLY)
install(FILES ${TQ_PACKAGE_FILES}/${TQ_APP_ID}.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)

install(FILES ${TQ_PACKAGING_DIR}/tq-invoice.svg DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
# The PNG sizes are drawn from the SVG (rsvg-convert, librsvg2-bin) by the target tq-package-files,
# which scripts/package builds; an ordinary build does not need the tool.
set(TQ_ICON_PNGS)
foreach(size 16 24 32 48 64 128 256)
  set(png ${TQ_PACKAGE_FILES}/icons/${size}x${size}/tq-invoice.png)
  add_custom_command(OUTPUT ${png}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${TQ_PACKAGE_FILES}/icons/${size}x${size}
    COMMAND rsvg-convert -w ${size} -h ${size} -o ${png} ${TQ_PACKAGING_DIR}/tq-invoice.svg
    DEPENDS ${TQ_PACKAGING_DIR}/tq-invoice.svg VERBATIM)
  list(APPEND TQ_ICON_PNGS ${png})
  install(FILES ${png} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps)
endforeach()

set(TQ_NOTICES ${TQ_PACKAGE_FILES}/copyright)
add_custom_command(OUTPUT ${TQ_NOTICES}
  COMMAND node ${CMAKE_SOURCE_DIR}/packaging/third-party-notices.mjs ${TQ_DIST_DIR}/third-party.json ${TQ_NOTICES}
  DEPENDS ${CMAKE_BINARY_DIR}/frontend.stamp ${CMAKE_SOURCE_DIR}/packaging/third-party-notices.mjs VERBATIM)
install(FILES ${TQ_NOTICES} DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/tq-invoice)
add_custom_target(tq-package-files DEPENDS ${TQ_ICON_PNGS} ${TQ_NOTICES})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tq-invoice)
set(CPACK_PACKAGE_VERSION ${TQ_APP_VERSION})
set(CPACK_PACKAGE_VENDOR Tessavo)
set(CPACK_PACKAGE_CONTACT "Tessavo <${TQ_CONTACT_EMAIL}>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Tessavo发票打印助手：电子发票合并打印")
set(CPACK_PACKAGE_DESCRIPTION "Merges and prints Chinese VAT electronic invoices (PDF, pictures, OFD, the tax\nplatform's ZIP and XML): reads each invoice's QR code, lists the invoices with totals,\nand lays the pages out one, two or four to an A4 sheet to print or to save as one PDF.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/package)
set(CPACK_STRIP_FILES TRUE)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Loaded at run time, so invisible to dpkg-shlibdeps: the engine's renderer process and its data,
# and the CJK fonts the page's Chinese text is drawn with.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libqt6webenginecore6-bin, libqt6webengine6-data, fonts-noto-cjk")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
include(CPack)
