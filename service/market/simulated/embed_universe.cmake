# Writes a data file into a C++ source as one raw string returned by the function FUNCTION, so the
# service binary carries its instruments and calendars and needs no data path at run time.
file(READ ${INPUT} content)
string(FIND "${content}" ")universe_json\"" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "${INPUT} contains the raw-string delimiter")
endif()
file(WRITE ${OUTPUT}.tmp
  "#include <string_view>\n"
  "namespace tarnvale::service::market {\n"
  "std::string_view ${FUNCTION}() {\n"
  "    static constexpr std::string_view text = R\"universe_json(${content})universe_json\";\n"
  "    return text;\n"
  "}\n"
  "}  // namespace tarnvale::service::market\n")
file(COPY_FILE ${OUTPUT}.tmp ${OUTPUT} ONLY_IF_DIFFERENT)
