# The desktop program: the window layer over GTK/WebKitGTK and the application on top of it.
pkg_check_modules(GTK REQUIRED IMPORTED_TARGET gtk+-3.0 webkit2gtk-4.1)
pkg_check_modules(GIO REQUIRED IMPORTED_TARGET gio-2.0 gio-unix-2.0)

option(FENNIMO_DEV_BUILD "Load the page from the development server on port 1420" OFF)

fennimo_library(fennimo_shell shell fennimo_base PkgConfig::GTK PkgConfig::BROTLI
                nlohmann_json::nlohmann_json)
fennimo_library(fennimo_app app fennimo_server fennimo_shell PkgConfig::GIO)
target_compile_definitions(fennimo_app PUBLIC FENNIMO_VERSION="${PROJECT_VERSION}")
if(FENNIMO_DEV_BUILD)
  target_compile_definitions(fennimo_app PRIVATE FENNIMO_DEV_BUILD)
endif()

# The page: rebuilt with `npm run build` when its sources change (npm ci is scripts/bootstrap's
# job), then every file of frontend/dist compressed into a generated asset table.
set(frontend_dir ${CMAKE_SOURCE_DIR}/frontend)
set(frontend_dist ${frontend_dir}/dist)
find_program(NPM_PROGRAM npm)
if(NPM_PROGRAM AND EXISTS ${frontend_dir}/node_modules)
  file(GLOB_RECURSE frontend_sources CONFIGURE_DEPENDS
       ${frontend_dir}/src/* ${frontend_dir}/public/*)
  list(APPEND frontend_sources ${frontend_dir}/index.html ${frontend_dir}/package.json
       ${frontend_dir}/package-lock.json ${frontend_dir}/vite.config.js)
  set(frontend_stamp ${CMAKE_BINARY_DIR}/frontend-dist.stamp)
  add_custom_command(
    OUTPUT ${frontend_stamp}
    COMMAND ${NPM_PROGRAM} run build --silent
    COMMAND ${CMAKE_COMMAND} -E touch ${frontend_stamp}
    WORKING_DIRECTORY ${frontend_dir}
    DEPENDS ${frontend_sources}
    COMMENT "Building the page (npm run build)"
    VERBATIM)
  set(frontend_dependency ${frontend_stamp})
else()
  message(WARNING "npm or frontend/node_modules missing: embedding frontend/dist as it stands")
  file(GLOB_RECURSE frontend_dependency CONFIGURE_DEPENDS ${frontend_dist}/*)
endif()

add_executable(fennimo-embed-assets src/bin/fennimo_embed_assets.cpp)
target_link_libraries(fennimo-embed-assets PRIVATE PkgConfig::BROTLI PkgConfig::GIO)

set(embedded_assets_cpp ${CMAKE_BINARY_DIR}/generated/embedded_assets.cpp)
set(window_icon ${CMAKE_SOURCE_DIR}/icons/32x32.png)
add_custom_command(
  OUTPUT ${embedded_assets_cpp}
  COMMAND fennimo-embed-assets ${frontend_dist} ${window_icon} ${embedded_assets_cpp}
  DEPENDS fennimo-embed-assets ${frontend_dependency} ${window_icon}
  COMMENT "Embedding the page's files"
  VERBATIM)
add_library(fennimo_embedded_assets STATIC ${embedded_assets_cpp})
target_link_libraries(fennimo_embedded_assets PUBLIC fennimo_shell)

add_executable(fennimo src/bin/fennimo.cpp)
target_link_libraries(fennimo PRIVATE fennimo_app fennimo_embedded_assets)

include(GNUInstallDirs)
install(TARGETS fennimo RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${CMAKE_SOURCE_DIR}/packaging/com.fennimo.desktop.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
foreach(size 32x32 128x128 256x256)
  install(FILES ${CMAKE_SOURCE_DIR}/icons/${size}.png
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}/apps
          RENAME com.fennimo.desktop.png)
endforeach()
install(FILES ${CMAKE_SOURCE_DIR}/icons/128x128@2x.png
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/128x128@2/apps
        RENAME com.fennimo.desktop.png)
install(FILES ${CMAKE_SOURCE_DIR}/icons/icon.svg
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps
        RENAME com.fennimo.desktop.svg)
