# Links SQLite, RE2 and abseil into the executables from their static
# archives, when those are installed, instead of as shared libraries.
#
# Every shared library costs each process start a mapping and the dynamic
# loader's symbol look-ups (libsqlite3 alone binds some 1,600 symbols to
# itself). A replay of a small file is mostly start-up, so these three, which
# no other library in the process needs, are linked in. The libraries that
# cpp-httplib brings (libstdc++, OpenSSL, zlib, brotli) stay shared: it is
# only available as a shared library, and two copies of them in one process
# would not be safe.

# kv_use_archive(TARGET ARCHIVE): makes the imported TARGET link ARCHIVE.
function(kv_use_archive target archive)
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "INTERFACE_LIBRARY")
    return()
  endif()
  set_target_properties(${target} PROPERTIES IMPORTED_LOCATION "${archive}")
  get_target_property(configs ${target} IMPORTED_CONFIGURATIONS)
  if(configs)
    foreach(c IN LISTS configs)
      set_target_properties(${target} PROPERTIES IMPORTED_LOCATION_${c} "${archive}")
      set_property(TARGET ${target} PROPERTY IMPORTED_SONAME_${c})
    endforeach()
  endif()
  set_property(TARGET ${target} PROPERTY IMPORTED_SONAME)
endfunction()

# kv_absl_archives(TARGET...): the abseil targets those depend on, each
# switched to its archive (libabsl_X.so.N -> libabsl_X.a beside it).
function(kv_absl_archives)
  set(todo ${ARGN})
  set(seen "")
  while(todo)
    list(POP_FRONT todo t)
    if(NOT TARGET ${t} OR t IN_LIST seen)
      continue()
    endif()
    list(APPEND seen ${t})
    get_target_property(type ${t} TYPE)
    if(NOT type STREQUAL "INTERFACE_LIBRARY")
      get_target_property(configs ${t} IMPORTED_CONFIGURATIONS)
      list(GET configs 0 c)
      get_target_property(loc ${t} IMPORTED_LOCATION_${c})
      string(REGEX REPLACE "\\.so(\\.[0-9.]+)?$" ".a" archive "${loc}")
      if(NOT EXISTS "${archive}")
        message(STATUS "abseil: no archive for ${t}; abseil stays shared")
        return()
      endif()
      list(APPEND archives ${t} ${archive})
    endif()
    get_target_property(deps ${t} INTERFACE_LINK_LIBRARIES)
    if(deps)
      foreach(d IN LISTS deps)
        if(d MATCHES "^absl::")
          list(APPEND todo ${d})
        endif()
      endforeach()
    endif()
  endwhile()
  # Only when every archive is there: a mix would link two copies of a part.
  while(archives)
    list(POP_FRONT archives t archive)
    kv_use_archive(${t} ${archive})
  endwhile()
endfunction()

find_library(KV_SQLITE3_ARCHIVE NAMES libsqlite3.a)
if(KV_SQLITE3_ARCHIVE)
  kv_use_archive(SQLite::SQLite3 ${KV_SQLITE3_ARCHIVE})
  set_property(TARGET SQLite::SQLite3 APPEND PROPERTY INTERFACE_LINK_LIBRARIES
               Threads::Threads m ${CMAKE_DL_LIBS})
endif()

find_library(KV_RE2_ARCHIVE NAMES libre2.a)
if(KV_RE2_ARCHIVE)
  set_target_properties(PkgConfig::RE2 PROPERTIES INTERFACE_LINK_LIBRARIES
                        "${KV_RE2_ARCHIVE};Threads::Threads")
endif()

kv_absl_archives(absl::flat_hash_map absl::flat_hash_set absl::hash)
message(STATUS "Static archives: sqlite3=${KV_SQLITE3_ARCHIVE} re2=${KV_RE2_ARCHIVE}")
