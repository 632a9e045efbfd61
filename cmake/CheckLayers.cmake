# Fails when a layer of src/ includes a header of a layer it may not use. Run by the build
# (target veskar_layers) with -DSOURCE_DIR=<src> -DSTAMP=<file>; the allowed uses are the
# same as the links between the layers' libraries in src/CMakeLists.txt:
#   platform  at the bottom, uses nothing of ours
#   netcore   on platform
#   services  on netcore (never on relay)
#   relay     on netcore (never on services)
#   bridge    on netcore
#   main      on everything
# Operating-system headers belong to platform alone: the other layers, the companion tools
# (tools/) and the load tool (bench/load/) reach the system through it (PROJECT_DIR is the
# tree's root). The bare reference of bench/bare/ is the one exception, since measuring the
# system without our layer is its purpose.
#
# Inside a layer the files stand in an order too, from the bottom up (order_<layer> below):
# a file may include files of its own level and the levels below, never one above it. A
# file is named by its path within the layer without the extension, so a source stands at
# the level of its header; a file not named stands above every level of its layer (the
# layer's sources and whatever a new file is, until it is given a place).
cmake_minimum_required(VERSION 3.20)
set(allowed_platform platform)
set(allowed_netcore netcore platform)
set(allowed_services services netcore platform)
set(allowed_relay relay netcore platform)
set(allowed_bridge bridge netcore platform)
set(allowed_main main bridge services relay netcore platform)
set(layers platform netcore services relay bridge main)

# One quoted entry per level, the lowest first.
set(order_platform "platform" "files process socket_common posix/errors win32/errors"
    "lookup win32/overlapped")
set(order_netcore "wire bytes" "text types transport notice" "checksum packets policy" "part" "gateway")
set(order_services "dhcp dns")
set(order_relay "session_table" "udp_relay udp_forward tcp_session" "stop_and_wait_sender windowed_sender"
    "tcp_relay tcp_forward")
set(order_bridge "extensions admission guest_limit web_policy tls tls_none forwards" "http_server"
    "websocket" "signed_token" "service")
set(order_main "options assembly guest_budget" "token_command" "startup" "main")

# The level of a file within its layer (name: its path in the layer, no extension).
function(level_of layer name out)
  set(level 0)
  foreach(entry IN LISTS order_${layer})
    string(REPLACE " " ";" members "${entry}")
    if(name IN_LIST members)
      set(${out} ${level} PARENT_SCOPE)
      return()
    endif()
    math(EXPR level "${level} + 1")
  endforeach()
  set(${out} ${level} PARENT_SCOPE)
endfunction()

set(violations "")
foreach(layer IN LISTS layers)
  file(GLOB_RECURSE files "${SOURCE_DIR}/${layer}/*.h" "${SOURCE_DIR}/${layer}/*.cpp")
  foreach(file IN LISTS files)
    file(RELATIVE_PATH shown "${SOURCE_DIR}" "${file}")
    file(RELATIVE_PATH own "${SOURCE_DIR}/${layer}" "${file}")
    string(REGEX REPLACE "\\.[a-z]+$" "" own "${own}")
    level_of(${layer} "${own}" own_level)
    file(STRINGS "${file}" includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"[a-z_]+/")
    foreach(line IN LISTS includes)
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([a-z_]+)/.*" "\\1" used "${line}")
      if(NOT used IN_LIST layers)
        continue()
      endif()
      if(NOT used IN_LIST allowed_${layer})
        string(APPEND violations "  ${shown}: ${layer} may not include ${used}/ (${line})\n")
      elseif(used STREQUAL layer)
        string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"[a-z_]+/([a-z0-9_/]+)\\.[a-z]+\".*" "\\1"
                             target "${line}")
        level_of(${layer} "${target}" target_level)
        if(target_level GREATER own_level)
          string(APPEND violations
                 "  ${shown}: includes ${layer}/${target}, which stands above it in the order "
                 "of ${layer} (order_${layer} in cmake/CheckLayers.cmake) (${line})\n")
        endif()
      endif()
    endforeach()
  endforeach()
endforeach()
set(system_header "^[ \t]*#[ \t]*include[ \t]*<((sys|arpa|netinet|net)/[a-z_/]+|unistd|fcntl|poll|signal|spawn|sched|pthread|netdb|dlfcn|termios|time|windows|winsock2|ws2tcpip|mswsock|iphlpapi|bcrypt|winver|io|process|direct)\\.h>")
set(portable_dirs "")
foreach(layer IN LISTS layers)
  if(NOT layer STREQUAL "platform")
    list(APPEND portable_dirs "${SOURCE_DIR}/${layer}")
  endif()
endforeach()
list(APPEND portable_dirs "${PROJECT_DIR}/tools" "${PROJECT_DIR}/bench/load")
foreach(dir IN LISTS portable_dirs)
  file(GLOB_RECURSE files "${dir}/*.h" "${dir}/*.cpp")
  foreach(file IN LISTS files)
    file(STRINGS "${file}" includes REGEX "${system_header}")
    foreach(line IN LISTS includes)
      file(RELATIVE_PATH shown "${PROJECT_DIR}" "${file}")
      string(APPEND violations "  ${shown}: system headers belong to platform/ (${line})\n")
    endforeach()
  endforeach()
endforeach()

if(violations)
  message(FATAL_ERROR "Layering violations:\n${violations}")
endif()
file(TOUCH "${STAMP}")
