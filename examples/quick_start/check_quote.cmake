# Fails unless README contains, inside a ```cpp block, the lines of SOURCE
# between the lines "// [quick start]" and "// [quick start end]", with
# their common two-space indent removed.
file(READ "${SOURCE}" source)
file(READ "${README}" readme)
string(FIND "${source}" "  // [quick start]\n" begin)
string(FIND "${source}" "  // [quick start end]\n" end)
if(begin LESS 0 OR end LESS begin)
  message(FATAL_ERROR "${SOURCE} has no region between \"// [quick start]\" and \"// [quick start end]\"")
endif()
string(LENGTH "  // [quick start]\n" mark)
math(EXPR first "${begin} + ${mark}")
math(EXPR length "${end} - ${first}")
string(SUBSTRING "${source}" ${first} ${length} region)
# Remove the indent at the start of every line (empty lines have none).
# A "^" in a replacement would match again after every match, hence the
# newline put in front and taken off again.
string(REPLACE "\n  " "\n" region "\n${region}")
string(SUBSTRING "${region}" 1 -1 region)
string(FIND "${readme}" "```cpp\n${region}```\n" found)
if(found LESS 0)
  message(FATAL_ERROR "${README} does not quote the quick start of ${SOURCE} as it stands; "
                      "it should hold this block:\n```cpp\n${region}```")
endif()
