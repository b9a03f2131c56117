# SPDX-License-Identifier: Apache-2.0
# nlohmann/json, header-only (Debian's nlohmann-json3-dev): the command and
# the tests read and write JSON with it; the library keeps its own tokenizer.
# A Windows cross build takes the same header from the build machine, through
# a folder that holds that header's directory alone: all of /usr/include
# would put the build machine's C headers before mingw's.
add_library(lumivane_json INTERFACE)
if(CMAKE_CROSSCOMPILING)
  find_path(LUMIVANE_NLOHMANN_JSON_ROOT nlohmann/json.hpp PATHS /usr/include NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
  if(NOT LUMIVANE_NLOHMANN_JSON_ROOT)
    message(FATAL_ERROR "nlohmann/json.hpp not found in /usr/include: scripts/setup installs nlohmann-json3-dev")
  endif()
  set(_json_include ${CMAKE_BINARY_DIR}/nlohmann-json-include)
  file(MAKE_DIRECTORY ${_json_include})
  file(CREATE_LINK ${LUMIVANE_NLOHMANN_JSON_ROOT}/nlohmann ${_json_include}/nlohmann SYMBOLIC)
  target_include_directories(lumivane_json SYSTEM INTERFACE ${_json_include})
else()
  find_package(nlohmann_json 3.10 REQUIRED)
  target_link_libraries(lumivane_json INTERFACE nlohmann_json::nlohmann_json)
endif()
