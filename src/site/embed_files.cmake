# Writes OUTPUT, a C++ source that holds the bytes of the web interface's
# static files from DIR as constant arrays, one accessor per file.
# Run as: cmake -DDIR=<files dir> -DOUTPUT=<file.cc> -P embed_files.cmake
set(entries
  "Stylesheet=site.css"
  "PageScript=site.js"
  "Icon=skelmir.svg"
  "WorkerTemplate=service-worker.js")
set(body "// Generated from src/site/files at build time; do not edit.\n")
string(APPEND body "#include \"site/embedded_files.h\"\n\nnamespace skelmir::site::embedded {\nnamespace {\n")
set(accessors "")
foreach(entry IN LISTS entries)
  string(REPLACE "=" ";" parts "${entry}")
  list(GET parts 0 name)
  list(GET parts 1 file)
  file(READ "${DIR}/${file}" hex HEX)
  string(LENGTH "${hex}" hex_length)
  math(EXPR size "${hex_length} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(APPEND body "constexpr unsigned char k${name}[] = {${bytes}0};\n")
  string(APPEND accessors "std::string_view ${name}() {\n  return {reinterpret_cast<const char*>(k${name}), ${size}};\n}\n")
endforeach()
string(APPEND body "\n}  // namespace\n\n${accessors}\n}  // namespace skelmir::site::embedded\n")
file(WRITE "${OUTPUT}.tmp" "${body}")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
