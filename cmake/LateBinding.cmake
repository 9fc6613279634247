# Late binding as build data. A library names the modules it binds late (its
# neighbours: other libraries of the product, and the platform modules it
# reaches without linking them) in a CMake list, and the one source that binds
# them (its neighbours file). nimbra_check_late_binding refuses the loader's own
# calls (GetProcAddress, dlopen, dlsym) and the late-call helpers
# (PLAT_CALL_LATE, PLAT_LATE_EXPORT, CallLateBound) in every other source or
# header of the library, a module name in the neighbours file that the list
# does not hold, and a listed neighbour the file never names. A driver a setting
# or a card names is reached through plat::ExportOf, which the check leaves be.
#
# Usable at configure time (nimbra_library calls it) and as a script:
#   cmake -DNAME=lib -DROOT=dir -DNEIGHBOURS_FILE=src/neighbours.cpp
#         "-DNEIGHBOURS=a;b" -P cmake/LateBinding.cmake
# which fails (exit code 1, the offending place on stderr) as the build would.

if(CMAKE_SCRIPT_MODE_FILE)
  cmake_policy(VERSION 3.20)
endif()

# The calls only the neighbours file may make.
set(NIMBRA_LATE_CALL_REGEX "(GetProcAddress|dlopen|dlsym|PLAT_CALL_LATE|PLAT_LATE_EXPORT|CallLateBound)[ \t]*[(<]")

function(nimbra_check_late_binding name root neighbours_file neighbours)
  file(GLOB_RECURSE files RELATIVE ${root} ${root}/*.cpp ${root}/*.cc ${root}/*.c ${root}/*.h ${root}/*.hpp)
  list(SORT files)
  set(refused "")
  foreach(f ${files})
    if(f STREQUAL neighbours_file)
      continue()
    endif()
    file(STRINGS ${root}/${f} hits REGEX "${NIMBRA_LATE_CALL_REGEX}")
    foreach(hit ${hits})
      # A comment that names the call is no call.
      string(STRIP "${hit}" line)
      if(line MATCHES "^(//|\\*|/\\*)")
        continue()
      endif()
      string(REGEX MATCH "${NIMBRA_LATE_CALL_REGEX}" call "${line}")
      string(APPEND refused "\n  ${f}: ${call}")
    endforeach()
  endforeach()
  if(refused)
    message(FATAL_ERROR "${name}: late binding outside its neighbours file"
                        " (${neighbours_file}); bind there, typed by the neighbour's header:${refused}")
  endif()
  if(neighbours_file STREQUAL "")
    if(neighbours)
      message(FATAL_ERROR "${name}: neighbours listed (${neighbours}) but no neighbours file")
    endif()
    return()
  endif()
  if(NOT EXISTS ${root}/${neighbours_file})
    message(FATAL_ERROR "${name}: no neighbours file ${neighbours_file}")
  endif()
  # Every module the file names (a quoted "<name>.dll") is a listed neighbour,
  # and every listed neighbour is named there (quoted, with or without ".dll").
  file(READ ${root}/${neighbours_file} text)
  string(REGEX MATCHALL "\"[A-Za-z0-9_]+\\.[dD][lL][lL]\"" named "${text}")
  string(REGEX MATCHALL "\"[A-Za-z0-9_]+\"" bare "${text}")
  set(lower_list "")
  foreach(n ${neighbours})
    string(TOLOWER "${n}" l)
    list(APPEND lower_list ${l})
  endforeach()
  set(seen "")
  foreach(q ${named})
    string(REGEX REPLACE "^\"(.*)\\.[dD][lL][lL]\"$" "\\1" stem "${q}")
    string(TOLOWER "${stem}" l)
    if(NOT l IN_LIST lower_list)
      message(FATAL_ERROR "${name}: ${neighbours_file} binds ${stem}.dll, which its neighbours list (${neighbours}) does not hold")
    endif()
    list(APPEND seen ${l})
  endforeach()
  foreach(q ${bare})
    string(REGEX REPLACE "^\"(.*)\"$" "\\1" stem "${q}")
    string(TOLOWER "${stem}" l)
    list(APPEND seen ${l})
  endforeach()
  foreach(l ${lower_list})
    if(NOT l IN_LIST seen)
      message(FATAL_ERROR "${name}: neighbour ${l} listed but never named in ${neighbours_file}")
    endif()
  endforeach()
endfunction()

if(CMAKE_SCRIPT_MODE_FILE AND CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  if(NOT DEFINED NEIGHBOURS_FILE)
    set(NEIGHBOURS_FILE "")
  endif()
  nimbra_check_late_binding("${NAME}" "${ROOT}" "${NEIGHBOURS_FILE}" "${NEIGHBOURS}")
endif()
