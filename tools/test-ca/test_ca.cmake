# Makes the test certificate authority and signing key (tools/test-ca/make-test-ca.sh) into DIR while
# the build is configured, so that configuration values can be read from it. They are made again only
# when the script changes; the script's change also configures the build again.
function(zrv_make_test_ca dir)
  set(script ${PROJECT_SOURCE_DIR}/tools/test-ca/make-test-ca.sh)
  set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${script})
  if(EXISTS ${dir}/ca.pem AND EXISTS ${dir}/signing.pub.b64 AND NOT ${script} IS_NEWER_THAN ${dir}/ca.pem)
    return()
  endif()
  execute_process(COMMAND bash ${script} ${dir} RESULT_VARIABLE rc ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "Cannot make the test certificate authority in ${dir}: ${err}")
  endif()
endfunction()
