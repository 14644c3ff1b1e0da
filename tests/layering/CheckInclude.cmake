# Compiles "#include <ALLOWED>" and "#include <REFUSED>" with the include folders INCLUDES:
# the first must compile, the second must fail because the header is not found.
file(MAKE_DIRECTORY ${WORK})
set(_flags -fsyntax-only -std=c++20)
foreach(_dir ${INCLUDES})
  list(APPEND _flags -I${_dir})
endforeach()

file(WRITE ${WORK}/allowed.cpp "#include \"${ALLOWED}\"\n")
execute_process(COMMAND ${COMPILER} ${_flags} ${WORK}/allowed.cpp
                RESULT_VARIABLE _result ERROR_VARIABLE _errors)
if(NOT _result EQUAL 0)
  message(FATAL_ERROR "${ALLOWED} should compile here:\n${_errors}")
endif()

file(WRITE ${WORK}/refused.cpp "#include \"${REFUSED}\"\n")
execute_process(COMMAND ${COMPILER} ${_flags} ${WORK}/refused.cpp
                RESULT_VARIABLE _result ERROR_VARIABLE _errors)
if(_result EQUAL 0)
  message(FATAL_ERROR "${REFUSED} compiled, against the layering")
endif()
string(FIND "${_errors}" "${REFUSED}: No such file or directory" _at)
if(_at EQUAL -1)
  message(FATAL_ERROR "${REFUSED} failed for another reason than the layering:\n${_errors}")
endif()
message(STATUS "${REFUSED}: ${_errors}")
