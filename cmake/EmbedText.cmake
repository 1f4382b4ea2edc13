# cmake -DINPUT=FILE -DOUTPUT=FILE.cpp -DHEADER=H -DNAMESPACE=NS -DSYMBOL=NAME -P EmbedText.cmake
# A text file as a C++ constant `const char* const NAME` in NAMESPACE, declared in HEADER.
file(READ "${INPUT}" text)
string(FIND "${text}" ")embedded\"" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "${INPUT} holds the raw string's end marker")
endif()
file(WRITE "${OUTPUT}.new" "// Made from ${INPUT} by cmake/EmbedText.cmake.\n#include \"${HEADER}\"\n\nnamespace ${NAMESPACE} {\n\nconst char* const ${SYMBOL} = R\"embedded(${text})embedded\";\n\n}  // namespace ${NAMESPACE}\n")
file(COPY_FILE "${OUTPUT}.new" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.new")
