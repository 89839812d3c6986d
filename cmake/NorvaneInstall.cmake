# Install rules, in the layout of the wheels: paths are relative to the top of
# site-packages. Two components, one wheel each:
#
#   norvane   every module made by norvane_add_module, its .pyi stub, the
#             shared libraries the modules load (norvane.libs/, with their
#             licences in norvane.libs/licenses/), and virtual-ph-server
#   ravelin   the host stand-in, kept apart so that installing the modules
#             never shadows a real host
#
# scikit-build-core installs one component per wheel (pyproject.toml and
# packaging/ravelin-standin/pyproject.toml). `cmake --install build --prefix
# DIR --component norvane` writes the same tree into DIR, with the simulator
# in DIR/bin. Included at the end of the top-level CMakeLists.txt, once every
# target is known.

get_property(_norvane_modules GLOBAL PROPERTY NORVANE_MODULES)
list(REMOVE_ITEM _norvane_modules ravelin_host)
get_property(_norvane_stubs GLOBAL PROPERTY NORVANE_STUBS)
get_property(_norvane_lib_dirs GLOBAL PROPERTY NORVANE_LIBRARY_DIRS)

install(TARGETS ${_norvane_modules} LIBRARY DESTINATION . COMPONENT norvane)
if(_norvane_stubs)
  install(FILES ${_norvane_stubs} DESTINATION . COMPONENT norvane)
endif()

# The libraries the modules load, found by CMake's runtime-dependency search
# on the built modules (whose build RPATH names the dependencies' folders),
# each installed under the name the loader asks for. Libraries in the system
# folders are left to the system.
set(_norvane_module_files "")
foreach(m IN LISTS _norvane_modules)
  list(APPEND _norvane_module_files "$<TARGET_FILE:${m}>")
endforeach()
install(CODE "
  set(NORVANE_MODULE_FILES \"${_norvane_module_files}\")
  set(NORVANE_LIBRARY_DIRS \"${_norvane_lib_dirs}\")
  set(NORVANE_LIBS_DEST \"\${CMAKE_INSTALL_PREFIX}/${NORVANE_LIBS_SUBDIR}\")
  include(\"${CMAKE_CURRENT_LIST_DIR}/NorvaneBundleLibs.cmake\")
" COMPONENT norvane)

# The simulator: into the wheel's scripts (bin/ of the environment it is
# installed into), finding the same bundled libraries from there. An RPATH, not
# a RUNPATH (it is linked with --disable-new-dtags), so it serves
# libopen62541's own dependencies too.
if(SKBUILD)
  execute_process(
    COMMAND "${Python_EXECUTABLE}" -c
      "import os, sysconfig; print(os.path.relpath(sysconfig.get_path('platlib'), sysconfig.get_path('scripts')))"
    OUTPUT_VARIABLE _norvane_site_from_bin OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE _norvane_result)
  if(NOT _norvane_result EQUAL 0)
    message(FATAL_ERROR "cannot ask ${Python_EXECUTABLE} where its scripts and packages go")
  endif()
  set(_norvane_bindir "${SKBUILD_SCRIPTS_DIR}")
else()
  set(_norvane_site_from_bin "..")
  set(_norvane_bindir "bin")
endif()
set_target_properties(virtual_ph_server PROPERTIES
  INSTALL_RPATH "$ORIGIN/${_norvane_site_from_bin}/${NORVANE_LIBS_SUBDIR}")
install(TARGETS virtual_ph_server RUNTIME DESTINATION "${_norvane_bindir}" COMPONENT norvane)

install(TARGETS ravelin_host LIBRARY DESTINATION ravelin COMPONENT ravelin)
install(FILES "${PROJECT_SOURCE_DIR}/host/ravelin/__init__.py" DESTINATION ravelin COMPONENT ravelin)
