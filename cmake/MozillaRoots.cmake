# Embeds the Mozilla root certificates into the program as a generated source, from the folder
# that ca-certificates ships them in (one file per root). Not the merged system bundle: that can
# hold roots added on this machine, and the program trusts only the public list.
#
#   include(MozillaRoots)
#   wisko_embed_mozilla_roots(<target>)   # adds wisko_core::directory::mozilla_roots_pem()
#
# The same file runs in script mode (cmake -P) to write the source.

set(WISKO_MOZILLA_ROOTS_DIR /usr/share/ca-certificates/mozilla)

if(CMAKE_SCRIPT_MODE_FILE)
  file(GLOB certs ${DIR}/*.crt)
  list(SORT certs)
  set(pem "")
  set(count 0)
  foreach(cert ${certs})
    file(READ ${cert} text)
    if(NOT text MATCHES "-----BEGIN CERTIFICATE-----")
      message(FATAL_ERROR "not a PEM certificate: ${cert}")
    endif()
    string(APPEND pem "${text}")
    math(EXPR count "${count} + 1")
  endforeach()
  if(count EQUAL 0)
    message(FATAL_ERROR "no root certificates in ${DIR}")
  endif()
  # Raw string pieces stay well below compiler limits on a single literal.
  string(REPLACE "-----END CERTIFICATE-----\n" "-----END CERTIFICATE-----\n)pem\" R\"pem(" pem "${pem}")
  file(WRITE ${OUT}.tmp
    "// Generated from ${DIR} (${count} roots) by cmake/MozillaRoots.cmake. Do not edit.\n"
    "#include <string_view>\n\n"
    "namespace wisko_core::directory {\n\n"
    "std::string_view mozilla_roots_pem() {\n"
    "  static constexpr char kPem[] = R\"pem(${pem})pem\";\n"
    "  return std::string_view(kPem, sizeof kPem - 1);\n"
    "}\n\n"
    "}  // namespace wisko_core::directory\n")
  file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
  file(REMOVE ${OUT}.tmp)
  return()
endif()

function(wisko_embed_mozilla_roots target)
  file(GLOB certs CONFIGURE_DEPENDS ${WISKO_MOZILLA_ROOTS_DIR}/*.crt)
  if(NOT certs)
    message(FATAL_ERROR "no root certificates in ${WISKO_MOZILLA_ROOTS_DIR}: install ca-certificates")
  endif()
  set(out ${CMAKE_CURRENT_BINARY_DIR}/generated/mozilla_roots.cpp)
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DDIR=${WISKO_MOZILLA_ROOTS_DIR} -DOUT=${out}
            -P ${CMAKE_CURRENT_FUNCTION_LIST_FILE}
    DEPENDS ${certs} ${CMAKE_CURRENT_FUNCTION_LIST_FILE}
    COMMENT "Embedding the Mozilla root certificates"
    VERBATIM)
  target_sources(${target} PRIVATE ${out})
endfunction()
