cmake_minimum_required(VERSION 3.20)
# Checks a Windows program or library from its headers (objdump -p):
#   - it imports no DLL of the MinGW runtime (lib*.dll): it must run with nothing beside it;
#   - a plugin (PLUGIN) exports entry points only, under their plain names, and at least the ones
#     given in EXPECTED.
#
#   cmake -DPE=velto_host.exe -P check_pe_file.cmake
#   cmake -DPLUGIN=Kavory.dll "-DEXPECTED=BrokerOpen;BrokerHTTP" -P check_pe_file.cmake
# OBJDUMP names the objdump to use; by default the MinGW-w64 one for the file's processor.
if(PLUGIN)
  set(PE ${PLUGIN})
endif()
if(NOT PE)
  message(FATAL_ERROR "give PE or PLUGIN")
endif()
if(NOT OBJDUMP)
  find_program(OBJDUMP NAMES x86_64-w64-mingw32-objdump i686-w64-mingw32-objdump REQUIRED)
endif()
execute_process(COMMAND ${OBJDUMP} -p ${PE} OUTPUT_VARIABLE out RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${OBJDUMP} -p failed on ${PE}")
endif()
string(REPLACE "\n" ";" lines "${out}")

set(imports "")
set(exports "")
set(in_names FALSE)
foreach(line IN LISTS lines)
  if(line MATCHES "DLL Name: (.+)$")
    list(APPEND imports ${CMAKE_MATCH_1})
  elseif(line MATCHES "^\\[Ordinal/Name Pointer\\] Table")
    set(in_names TRUE)
  elseif(in_names AND line MATCHES "^\t\\[ *[0-9]+\\] (.+)$")
    list(APPEND exports ${CMAKE_MATCH_1})
  elseif(in_names)
    set(in_names FALSE)
  endif()
endforeach()

foreach(dll IN LISTS imports)
  string(TOLOWER "${dll}" lower)
  if(lower MATCHES "^lib.*\\.dll$")
    message(FATAL_ERROR "${PE} needs ${dll}, which Windows does not have: link the runtime statically")
  endif()
endforeach()
message(STATUS "imports: ${imports}")

if(PLUGIN)
  set(allowed BrokerOpen BrokerHTTP BrokerLogin BrokerTime BrokerAccount BrokerAsset BrokerHistory2
              BrokerBuy2 BrokerTrade BrokerSell2 BrokerCommand)
  foreach(sym IN LISTS exports)
    if(NOT sym IN_LIST allowed)
      message(FATAL_ERROR "the plugin exports ${sym}, which is not an entry point under its plain name")
    endif()
  endforeach()
  foreach(sym IN LISTS EXPECTED)
    if(NOT sym IN_LIST exports)
      message(FATAL_ERROR "the plugin does not export ${sym}")
    endif()
  endforeach()
  message(STATUS "exports: ${exports}")
endif()
