# The embedded web UI: a build tool compresses the front end's build directory into a generated
# source of zudad_app. The directory is the web UI's `mirel_ui_dist` output when that target
# exists (decided once the whole tree is configured), else the stand-in page beside this file.
pkg_check_modules(BROTLI REQUIRED IMPORTED_TARGET libbrotlienc libbrotlidec)

add_executable(mirel_embed_assets ${CMAKE_CURRENT_LIST_DIR}/tools/embed_assets.cpp)
target_link_libraries(mirel_embed_assets PRIVATE PkgConfig::BROTLI PkgConfig::SODIUM)

set(MIREL_EMBEDDED_ASSETS_CPP ${CMAKE_BINARY_DIR}/generated/embedded_assets.cpp)
set_source_files_properties(${MIREL_EMBEDDED_ASSETS_CPP} PROPERTIES GENERATED TRUE)
target_sources(zudad_app PRIVATE ${MIREL_EMBEDDED_ASSETS_CPP})
target_link_libraries(zudad_app PUBLIC PkgConfig::BROTLI PkgConfig::SODIUM)

function(mirel_embed_ui_assets)
  set(MIREL_EMBEDDED_ASSETS_CPP ${CMAKE_BINARY_DIR}/generated/embedded_assets.cpp)
  if(TARGET mirel_ui_dist)
    set(_dir ${CMAKE_BINARY_DIR}/ui/dist)
  else()
    set(_dir ${PROJECT_SOURCE_DIR}/zudad-ozizu-zavavu/config/standin)
  endif()
  # Runs on every build; the tool rewrites the source only when the assets changed.
  add_custom_target(mirel_ui_assets
    COMMAND mirel_embed_assets ${_dir} ${MIREL_EMBEDDED_ASSETS_CPP}
    BYPRODUCTS ${MIREL_EMBEDDED_ASSETS_CPP}
    COMMENT "Embedding web UI assets from ${_dir}"
    VERBATIM)
  if(TARGET mirel_ui_dist)
    add_dependencies(mirel_ui_assets mirel_ui_dist)
  endif()
  add_dependencies(zudad_app mirel_ui_assets)
endfunction()
cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL mirel_embed_ui_assets)
