# The desktop program: the window layer over GTK/WebKitGTK and the application on top of it.
pkg_check_modules(GTK REQUIRED IMPORTED_TARGET gtk+-3.0 webkit2gtk-4.1)
pkg_check_modules(GIO REQUIRED IMPORTED_TARGET gio-2.0 gio-unix-2.0)

file(GLOB shell_sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/shell/*.cpp)
if(shell_sources)
  fennimo_library(fennimo_shell shell fennimo_base PkgConfig::GTK PkgConfig::BROTLI)
  fennimo_library(fennimo_app app fennimo_server fennimo_shell PkgConfig::GIO)
else()
  fennimo_library(fennimo_app app fennimo_server PkgConfig::GIO)
endif()

if(EXISTS ${CMAKE_SOURCE_DIR}/src/bin/fennimo.cpp)
  add_executable(fennimo src/bin/fennimo.cpp)
  target_link_libraries(fennimo PRIVATE fennimo_app)
endif()
