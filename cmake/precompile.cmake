# quill_precompile(dirs...): every library and program of three or more units
# under the given folders precompiles the headers most units include; those
# that link GoogleTest precompile it too. Targets of one kind (library or
# program, with or without GoogleTest) share one precompiled header. With
# QUILL_UNITY_TESTS the test programs also compile their units in batches,
# so the templates their units share are instantiated once per batch.
set(QUILL_PCH_HEADERS
  <nlohmann/json.hpp> <spdlog/spdlog.h> <fmt/format.h>
  <algorithm> <chrono> <filesystem> <functional> <map> <memory> <mutex> <optional> <string> <string_view>
  <thread> <vector>)

function(quill_collect_targets dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub ${subdirs})
    quill_collect_targets(${sub} more)
    list(APPEND targets ${more})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

function(quill_precompile)
  set(all)
  foreach(dir ${ARGN})
    quill_collect_targets(${dir} found)
    list(APPEND all ${found})
  endforeach()
  # A kind of its own per code model: libraries are -fPIC, programs -fPIE.
  foreach(t ${all})
    get_target_property(type ${t} TYPE)
    if(NOT type STREQUAL "STATIC_LIBRARY" AND NOT type STREQUAL "EXECUTABLE")
      continue()
    endif()
    get_target_property(sources ${t} SOURCES)
    list(FILTER sources INCLUDE REGEX "\\.cpp$")
    list(LENGTH sources units)
    if(units LESS 3)
      continue()
    endif()
    get_target_property(links ${t} LINK_LIBRARIES)
    set(kind lib)
    if(type STREQUAL "EXECUTABLE")
      set(kind exe)
    endif()
    if(links MATCHES "GTest::gtest")
      set(kind test_${kind})
      if(QUILL_UNITY_TESTS AND type STREQUAL "EXECUTABLE")
        set_target_properties(${t} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
      endif()
    endif()
    if(NOT DEFINED origin_${kind})
      set(origin_${kind} ${t})
      set(headers ${QUILL_PCH_HEADERS})
      if(kind MATCHES "^test_")
        list(APPEND headers <gtest/gtest.h>)
      endif()
      target_precompile_headers(${t} PRIVATE ${headers})
    else()
      target_precompile_headers(${t} REUSE_FROM ${origin_${kind}})
    endif()
  endforeach()
endfunction()
