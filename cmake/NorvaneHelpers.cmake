# Small helpers shared by the project's CMakeLists files.

# Warnings for our own targets only; dependencies' headers come in as SYSTEM.
function(norvane_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wconversion -Wshadow)
  if(NORVANE_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

# Sanitizers over all project code (static library, modules, tools, tests).
function(norvane_sanitize target)
  if(NORVANE_SANITIZE)
    target_compile_options(${target} PRIVATE -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
    # With the instrumentation, GCC 12 reports uninitialised reads inside
    # libstdc++'s <regex> that are not there; under CI's -Werror they would
    # stop the sanitized build. The sanitizers check the real thing at run time.
    target_compile_options(${target} PRIVATE -Wno-maybe-uninitialized)
    target_link_options(${target} PRIVATE -fsanitize=address,undefined)
  endif()
endfunction()

function(norvane_project_target target)
  norvane_warnings(${target})
  norvane_sanitize(${target})
endfunction()

# Names a dependency whose shared libraries travel with the modules. Nothing
# is copied here: the install step's runtime-dependency search finds every
# library the modules load (open62541's mbedTLS libraries too) and bundles the
# ones outside the system folders; this only adds the dependency's folder to
# the places that search looks.
function(norvane_bundle_library imported)
  get_target_property(loc ${imported} IMPORTED_LOCATION)
  foreach(config RELWITHDEBINFO RELEASE NOCONFIG NONE)
    if(NOT loc)
      get_target_property(loc ${imported} IMPORTED_LOCATION_${config})
    endif()
  endforeach()
  if(NOT loc)
    message(FATAL_ERROR "no library file known for ${imported}")
  endif()
  get_filename_component(dir "${loc}" DIRECTORY)
  set_property(GLOBAL APPEND PROPERTY NORVANE_LIBRARY_DIRS "${dir}")
endfunction()

# An extension module built into the one import directory. In the build tree
# it finds its libraries through CMake's own absolute RPATH; installed, through
# the norvane.libs folder beside it. --disable-new-dtags makes that search
# path apply to the libraries' own dependencies too. A stub NAME.pyi beside
# the sources goes next to the module, in the build tree and when installed.
# Every module made here is installed by cmake/NorvaneInstall.cmake.
function(norvane_add_module name)
  pybind11_add_module(${name} ${ARGN})
  set_target_properties(${name} PROPERTIES
    LIBRARY_OUTPUT_DIRECTORY "${NORVANE_PYTHON_DIR}"
    INSTALL_RPATH "$ORIGIN/${NORVANE_LIBS_SUBDIR}")
  target_link_options(${name} PRIVATE "LINKER:--disable-new-dtags")
  norvane_project_target(${name})
  set_property(GLOBAL APPEND PROPERTY NORVANE_MODULES ${name})
  set(stub "${CMAKE_CURRENT_SOURCE_DIR}/${name}.pyi")
  if(EXISTS "${stub}")
    configure_file("${stub}" "${NORVANE_PYTHON_DIR}/${name}.pyi" COPYONLY)
    set_property(GLOBAL APPEND PROPERTY NORVANE_STUBS "${stub}")
  endif()
endfunction()
