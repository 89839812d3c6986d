# Runs at install time (install(CODE)): bundles the shared libraries the
# modules load into norvane.libs/, with each one's licence.
#   NORVANE_MODULE_FILES   the built modules
#   NORVANE_LIBRARY_DIRS   extra folders to search (the dependencies' own)
#   NORVANE_LIBS_DEST      destination folder

file(GET_RUNTIME_DEPENDENCIES
  LIBRARIES ${NORVANE_MODULE_FILES}
  DIRECTORIES ${NORVANE_LIBRARY_DIRS}
  RESOLVED_DEPENDENCIES_VAR resolved
  UNRESOLVED_DEPENDENCIES_VAR unresolved
  # The interpreter provides libpython; the C and C++ runtimes come with the
  # system.
  PRE_EXCLUDE_REGEXES "^libpython" "^ld-linux" "^linux-vdso"
  POST_EXCLUDE_REGEXES "^/lib(64)?/" "^/usr/lib(64)?/")
if(unresolved)
  message(FATAL_ERROR "the modules need libraries that were not found: ${unresolved}")
endif()

foreach(dep IN LISTS resolved)
  get_filename_component(name "${dep}" NAME)
  file(REAL_PATH "${dep}" real)
  # A wheel cannot hold symbolic links: the file goes in under the name the
  # loader looks for.
  file(INSTALL DESTINATION "${NORVANE_LIBS_DEST}" TYPE FILE FILES "${real}" RENAME "${name}"
    PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

  # The bootstrap records each library's licence in share/licenses/index.txt
  # of its prefix; the library sits in lib/ or lib/<triplet>/ of it.
  get_filename_component(dir "${real}" DIRECTORY)
  get_filename_component(real_name "${real}" NAME)
  set(license "")
  foreach(index "${dir}/../share/licenses/index.txt" "${dir}/../../share/licenses/index.txt")
    if(NOT license AND EXISTS "${index}")
      file(STRINGS "${index}" lines)
      foreach(line IN LISTS lines)
        string(FIND "${line}" " " space)
        string(SUBSTRING "${line}" 0 ${space} listed)
        math(EXPR space "${space} + 1")
        string(SUBSTRING "${line}" ${space} -1 rel)
        if(listed STREQUAL name OR listed STREQUAL real_name)
          get_filename_component(license "${index}/../${rel}" ABSOLUTE)
          get_filename_component(license_pkg "${rel}" DIRECTORY)
          break()
        endif()
      endforeach()
    endif()
  endforeach()
  if(license AND EXISTS "${license}")
    file(INSTALL DESTINATION "${NORVANE_LIBS_DEST}/licenses/${license_pkg}" TYPE FILE FILES "${license}")
  else()
    message(WARNING "no licence file known for ${name} (${real}); the bundle ships it without one")
  endif()
endforeach()
