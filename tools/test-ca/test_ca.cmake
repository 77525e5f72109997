# Makes the test certificate authority and signing key (tools/test-ca/make-test-ca.sh) into DIR while
# the build is configured, so that configuration values can be read from it. They are made again only
# when the script changes; the script's change also configures the build again.
function(zrv_make_test_ca dir)
  set(script ${PROJECT_SOURCE_DIR}/tools/test-ca/make-test-ca.sh)
  set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${script})
  if(EXISTS ${dir}/ca.pem AND EXISTS ${dir}/signing.pub.b64)
    # A shared folder is named by the script's digest: a changed script names another.
    if(ZRV_TEST_CA_CACHE OR NOT ${script} IS_NEWER_THAN ${dir}/ca.pem)
      return()
    endif()
  endif()
  # Made beside its place and moved there whole: builds that share the folder may make it at once, and
  # the set that is there first stays.
  string(RANDOM LENGTH 8 suffix)
  set(partial ${dir}.partial-${suffix})
  execute_process(COMMAND bash ${script} ${partial} RESULT_VARIABLE rc ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    file(REMOVE_RECURSE ${partial})
    message(FATAL_ERROR "Cannot make the test certificate authority in ${dir}: ${err}")
  endif()
  if(NOT ZRV_TEST_CA_CACHE)
    file(REMOVE_RECURSE ${dir})
  endif()
  file(RENAME ${partial} ${dir} RESULT moved)
  file(REMOVE_RECURSE ${partial})
  if(NOT EXISTS ${dir}/ca.pem OR NOT EXISTS ${dir}/signing.pub.b64)
    message(FATAL_ERROR "Cannot make the test certificate authority in ${dir}")
  endif()
endfunction()
