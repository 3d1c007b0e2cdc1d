# Build helpers: one shared precompiled header, one static library of stateless helpers, and
# kestrum_module(), which declares one deliverable.

set(KESTRUM_SRC "${CMAKE_SOURCE_DIR}/src")

# Unity build: each module's source files (and the native library's) are compiled in batches, one
# translation unit a batch, so the pybind11 headers and the templates they share are compiled once a
# batch instead of once a file. A batch takes the target's files in order until they reach
# KESTRUM_UNITY_BATCH_BYTES of source (a larger file is a batch of its own), which bounds what a change
# to one file recompiles. Files compiled with flags of their own (the -O3 cores) and generated sources
# stay out of the batches. -DKESTRUM_UNITY=OFF compiles every file on its own.
option(KESTRUM_UNITY "Compile each module's source files in batches (unity build)" ON)
set(KESTRUM_UNITY_BATCH_BYTES 32000 CACHE STRING "Bytes of source per unity batch")

function(kestrum_unity target)
  if(NOT KESTRUM_UNITY)
    return()
  endif()
  get_target_property(_sources ${target} SOURCES)
  set(_batch 0)
  set(_bytes 0)
  foreach(_src IN LISTS _sources)
    if(NOT _src MATCHES "\\.cpp$" OR NOT EXISTS "${_src}")
      continue()
    endif()
    file(SIZE "${_src}" _size)
    math(EXPR _sum "${_bytes} + ${_size}")
    if(_bytes GREATER 0 AND _sum GREATER KESTRUM_UNITY_BATCH_BYTES)
      math(EXPR _batch "${_batch} + 1")
      set(_sum ${_size})
    endif()
    set(_bytes ${_sum})
    set_property(SOURCE "${_src}" TARGET_DIRECTORY ${target} PROPERTY UNITY_GROUP "batch${_batch}")
  endforeach()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP UNITY_BUILD_RELOCATABLE ON)
endfunction()

# Each module's dynamic symbol table holds its initialiser only.
set(KESTRUM_EXPORTS_MAP "${CMAKE_BINARY_DIR}/kestrum_exports.map")
file(WRITE "${KESTRUM_EXPORTS_MAP}" "{ global: PyInit_*; local: *; };\n")

# Every target compiles against the same precompiled pybind11 header.
add_library(kestrum_pch OBJECT "${KESTRUM_SRC}/kestrum/native/pch.cpp")
target_link_libraries(kestrum_pch PRIVATE pybind11::module)
target_precompile_headers(kestrum_pch PRIVATE "${KESTRUM_SRC}/kestrum/native/pch.hpp")

function(kestrum_native_library)
  file(GLOB _native CONFIGURE_DEPENDS "${KESTRUM_SRC}/kestrum/native/*.cpp")
  list(REMOVE_ITEM _native "${KESTRUM_SRC}/kestrum/native/pch.cpp")
  add_library(kestrum_native STATIC ${_native})
  target_include_directories(kestrum_native PUBLIC "${KESTRUM_SRC}")
  target_link_libraries(kestrum_native PUBLIC pybind11::module)
  target_precompile_headers(kestrum_native REUSE_FROM kestrum_pch)
  kestrum_unity(kestrum_native)
endfunction()

# Modules declared OPTIMISED are compiled at -O3 in every build type but Dev. The Dev build (the tests')
# compiles its modules at -O0, and the OPTIMISED ones at -O1 over a second shared precompiled header:
# at -O0 their loops (the sentence encoder's above all) would cost the suite more than they save the
# build, while -O3 over their glue code cost about a fifth of the cold build's CPU.
if(CMAKE_BUILD_TYPE STREQUAL "Dev")
  set(KESTRUM_OPTIMISED_AT_O3 OFF)
  add_library(kestrum_pch_optimised OBJECT "${KESTRUM_SRC}/kestrum/native/pch.cpp")
  target_link_libraries(kestrum_pch_optimised PRIVATE pybind11::module)
  target_compile_options(kestrum_pch_optimised PRIVATE -O1)
  target_precompile_headers(kestrum_pch_optimised PRIVATE "${KESTRUM_SRC}/kestrum/native/pch.hpp")
else()
  set(KESTRUM_OPTIMISED_AT_O3 ON)
endif()

# kestrum_module(<dotted.module.path> [LAYER] [OPTIMISED] [SOURCES file...])
# Builds the extension module named after the last part of the path. Without SOURCES it takes every
# .cpp of the folder of the module path (src/<path with slashes>/). LAYER puts the module in a platform
# layer's package under src/layers/ (installed in the wheel's kestrum_layers/ folder, which a .pth file
# appends to sys.path after the installed packages). OPTIMISED compiles it at -O3 in every build type
# but Dev (hot algorithmic cores).
function(kestrum_module dotted)
  cmake_parse_arguments(ARG "LAYER;OPTIMISED" "" "SOURCES" ${ARGN})
  string(REPLACE "." ";" _parts "${dotted}")
  list(POP_BACK _parts _name)
  string(REPLACE ";" "/" _pkgdir "${_parts}")
  if(ARG_LAYER)
    set(_root "${KESTRUM_SRC}/layers")
    set(_dest "kestrum_layers/${_pkgdir}")
  else()
    set(_root "${KESTRUM_SRC}")
    set(_dest "${_pkgdir}")
  endif()
  if(NOT ARG_SOURCES)
    file(GLOB ARG_SOURCES CONFIGURE_DEPENDS "${_root}/${_pkgdir}/${_name}/*.cpp")
  endif()
  string(REPLACE "." "_" _target "${dotted}")
  pybind11_add_module(${_target} MODULE NO_EXTRAS ${ARG_SOURCES})
  set_target_properties(${_target} PROPERTIES OUTPUT_NAME "${_name}")
  target_link_libraries(${_target} PRIVATE kestrum_native)
  kestrum_unity(${_target})
  if(ARG_OPTIMISED AND KESTRUM_OPTIMISED_AT_O3)
    # A header precompiled at the build type's -O level crashes GCC in -O3 units: such a module
    # precompiles its own, with its own flags.
    target_compile_options(${_target} PRIVATE -O3)
    target_precompile_headers(${_target} PRIVATE "${KESTRUM_SRC}/kestrum/native/pch.hpp")
  elseif(ARG_OPTIMISED)
    target_compile_options(${_target} PRIVATE -O1)
    target_precompile_headers(${_target} REUSE_FROM kestrum_pch_optimised)
  else()
    target_precompile_headers(${_target} REUSE_FROM kestrum_pch)
  endif()
  if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
    target_link_options(${_target} PRIVATE "LINKER:--version-script=${KESTRUM_EXPORTS_MAP}")
  endif()
  install(TARGETS ${_target} LIBRARY DESTINATION "${_dest}")
  if(KESTRUM_INPLACE)
    add_custom_command(TARGET ${_target} POST_BUILD
      COMMAND "${CMAKE_COMMAND}" -E copy_if_different "$<TARGET_FILE:${_target}>" "${_root}/${_pkgdir}/"
      VERBATIM)
  endif()
endfunction()
