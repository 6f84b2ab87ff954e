# The user guide as HTML beside the programs: bin/user-guide.html and bin/guide/ (the pages it
# leads to and their images), rendered from docs/ by packaging/user-guide/render.py with
# cmark-gfm (scripts/bootstrap installs it). The tray's "Help" opens bin/user-guide.html;
# scripts/package-windows ships both to the installer.
find_program(VARNOCK_CMARK_GFM cmark-gfm)
if(NOT VARNOCK_CMARK_GFM)
  message(FATAL_ERROR "cmark-gfm is missing: it renders the user guide (Debian package cmark-gfm; "
                      "scripts/bootstrap installs it)")
endif()
find_package(Python3 REQUIRED COMPONENTS Interpreter)

set(guide_source ${PROJECT_SOURCE_DIR}/packaging/user-guide)
# Every file of docs/: a page or an image the guide leads to may be any of them.
file(GLOB guide_inputs CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/docs/*)
set(guide_html ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/user-guide.html)
add_custom_command(
  OUTPUT ${guide_html}
  COMMAND Python3::Interpreter ${guide_source}/render.py --cmark ${VARNOCK_CMARK_GFM}
          --docs ${PROJECT_SOURCE_DIR}/docs --style ${guide_source}/style.css
          --out ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}
  DEPENDS ${guide_inputs} ${guide_source}/render.py ${guide_source}/style.css
  COMMENT "Rendering the user guide as HTML"
  VERBATIM)
add_custom_target(user_guide ALL DEPENDS ${guide_html})

# Linux: `cmake --install` puts the programs and the guide into PREFIX/bin, side by side.
if(NOT WIN32)
  foreach(program varnock varnock-settings varnock-agent varnock-forwarder)
    if(TARGET ${program})
      install(TARGETS ${program} RUNTIME DESTINATION bin COMPONENT programs)
    endif()
  endforeach()
  install(FILES ${guide_html} DESTINATION bin COMPONENT user_guide)
  install(DIRECTORY ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/guide DESTINATION bin COMPONENT user_guide)
endif()
