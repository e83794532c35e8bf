# npm packages that a folder pins with its package.json and package-lock.json are installed into
# the build tree, never into the sources: a configure and build leave the checkout as it was.

find_program(ZELK_NPM npm)

# Installs the packages pinned in the current source folder into node_modules of the current
# build folder with `npm ci` when target is built, and again whenever package.json or
# package-lock.json changes. Sets <target>_STAMP in the caller to a file that is newer than every
# install, for other build steps to depend on. Target is built by default.
function(zelk_npm_packages target)
  if(NOT ZELK_NPM)
    message(FATAL_ERROR "${CMAKE_CURRENT_SOURCE_DIR}: npm is needed to install the packages that "
                        "package-lock.json there pins (Debian: apt-get install npm)")
  endif()
  set(manifests ${CMAKE_CURRENT_SOURCE_DIR}/package.json ${CMAKE_CURRENT_SOURCE_DIR}/package-lock.json)
  # npm gives the installed files the packages' own dates, so a stamp of ours tells when it ran.
  set(stamp ${CMAKE_CURRENT_BINARY_DIR}/npm-ci.stamp)
  add_custom_command(
    OUTPUT ${stamp}
    COMMAND ${CMAKE_COMMAND} -E copy ${manifests} ${CMAKE_CURRENT_BINARY_DIR}
    COMMAND ${ZELK_NPM} ci --no-audit --no-fund --loglevel=error
    COMMAND ${CMAKE_COMMAND} -E touch ${stamp}
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
    DEPENDS ${manifests}
    COMMENT "Installing the npm packages pinned in ${CMAKE_CURRENT_SOURCE_DIR} (npm ci)"
    VERBATIM)
  add_custom_target(${target} ALL DEPENDS ${stamp})
  set(${target}_STAMP ${stamp} PARENT_SCOPE)
endfunction()
