# The API reference of include/kelto.h, rendered by Doxygen when it is installed: the "docs"
# target writes it to <build>/docs/html, and "cmake --install" puts it into
# <docdir>/api (share/doc/kelto/api) once it was built. Undocumented public declarations are
# errors (docs/Doxyfile.in), and a test runs the same check with the other tests.
find_program(KELTO_DOXYGEN doxygen)
if(NOT KELTO_DOXYGEN OR CMAKE_CROSSCOMPILING)
  return()
endif()

set(KELTO_DOCS_OUTPUT ${PROJECT_BINARY_DIR}/docs)
set(KELTO_DOCS_HTML YES)
set(KELTO_DOCS_XML NO)
configure_file(${PROJECT_SOURCE_DIR}/docs/Doxyfile.in ${KELTO_DOCS_OUTPUT}/Doxyfile @ONLY)
add_custom_target(docs
  COMMAND ${KELTO_DOXYGEN} ${KELTO_DOCS_OUTPUT}/Doxyfile
  WORKING_DIRECTORY ${KELTO_DOCS_OUTPUT}
  COMMENT "API reference of kelto.h (Doxygen) in ${KELTO_DOCS_OUTPUT}/html"
  VERBATIM)
install(DIRECTORY ${KELTO_DOCS_OUTPUT}/html/ DESTINATION ${CMAKE_INSTALL_DOCDIR}/api OPTIONAL)

if(KELTO_BUILD_TESTS)
  # The same run in a directory of its own, so that the test and the target never write the
  # same files.
  set(KELTO_DOCS_OUTPUT ${PROJECT_BINARY_DIR}/docs-check)
  configure_file(${PROJECT_SOURCE_DIR}/docs/Doxyfile.in ${KELTO_DOCS_OUTPUT}/Doxyfile @ONLY)
  add_test(NAME docs.every_public_declaration_is_documented
    COMMAND ${KELTO_DOXYGEN} ${KELTO_DOCS_OUTPUT}/Doxyfile
    WORKING_DIRECTORY ${KELTO_DOCS_OUTPUT})
endif()
