# Compiles every layout check below this folder with -m32: the records whose
# sizes and offsets the system tables must keep them in a 32-bit build.
file(GLOB checks ${SRC}/tests/layout/*.cpp)
file(GLOB service_includes ${SRC}/platform/*/include)
set(includes -I${SRC}/include -I${SRC}/platform/include -I${SRC}/outside/tarvok/include -I${SRC}/qvUACWrapper_QM/src
             -I${SRC}/outside/uac/include)
foreach(dir ${service_includes})
  list(APPEND includes -I${dir})
endforeach()
foreach(c ${checks})
  execute_process(COMMAND ${CXX} -m32 -std=c++20 -fsyntax-only ${includes} ${c}
                  RESULT_VARIABLE r OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT r EQUAL 0)
    message(FATAL_ERROR "layout check failed: ${c}\n${out}${err}")
  endif()
  message(STATUS "layout ok: ${c}")
endforeach()
