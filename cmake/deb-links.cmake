# Run by CPack (CPACK_PRE_BUILD_SCRIPTS) once the files are staged: the
# package also puts the programs on the command search path and their
# manual pages on the manual path, as relative links into /opt/zorva, where
# the programs find their signature base and config/ beside the real file.
file(GLOB_RECURSE staged LIST_DIRECTORIES false "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*/zorva-core")
list(FILTER staged INCLUDE REGEX "/opt/zorva/zorva-core$")
if(NOT staged)
  message(FATAL_ERROR "staged zorva-core not found under ${CPACK_TEMPORARY_INSTALL_DIRECTORY}")
endif()
list(GET staged 0 core)
string(REGEX REPLACE "/opt/zorva/zorva-core$" "" root "${core}")
file(MAKE_DIRECTORY "${root}/usr/bin" "${root}/usr/share/man/man1")
foreach(prog zorva-core zorva-core-util)
  if(EXISTS "${root}/opt/zorva/${prog}")
    file(CREATE_LINK "../../opt/zorva/${prog}" "${root}/usr/bin/${prog}" SYMBOLIC)
  endif()
  if(EXISTS "${root}/opt/zorva/share/man/man1/${prog}.1")
    file(CREATE_LINK "../../../../opt/zorva/share/man/man1/${prog}.1" "${root}/usr/share/man/man1/${prog}.1" SYMBOLIC)
  endif()
endforeach()
