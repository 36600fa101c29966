# Fails unless the grammar's report counts exactly the conflicts the grammar
# is known to have: a change of the grammar that adds or removes one must
# be looked at and the numbers here changed with it.
file(STRINGS "${REPORT}" lines REGEX "^State [0-9]+ conflicts:")
set(sr 0)
set(rr 0)
foreach(line IN LISTS lines)
  if(line MATCHES "([0-9]+) shift/reduce")
    math(EXPR sr "${sr} + ${CMAKE_MATCH_1}")
  endif()
  if(line MATCHES "([0-9]+) reduce/reduce")
    math(EXPR rr "${rr} + ${CMAKE_MATCH_1}")
  endif()
endforeach()
if(NOT sr EQUAL ${EXPECTED_SR} OR NOT rr EQUAL ${EXPECTED_RR})
  message(FATAL_ERROR "grammar conflicts: ${sr} shift/reduce and ${rr} reduce/reduce, "
                      "expected ${EXPECTED_SR} and ${EXPECTED_RR}")
endif()
