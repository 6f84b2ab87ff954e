# Resources of the Windows desktop programs. varnock_windows_gui_resources(target) adds the
# application manifest: per-monitor (v2) DPI awareness, common controls 6 for the visual style,
# asInvoker (no elevation prompt), Windows 10 as supported system.
enable_language(RC)
set(VARNOCK_MANIFEST ${CMAKE_CURRENT_LIST_DIR}/windows/varnock.manifest)
set(VARNOCK_GUI_RC ${CMAKE_BINARY_DIR}/windows/gui_resources.rc)
configure_file(${CMAKE_CURRENT_LIST_DIR}/windows/gui_resources.rc.in ${VARNOCK_GUI_RC} @ONLY)

function(varnock_windows_gui_resources target)
  if(NOT WIN32)
    return()
  endif()
  target_sources(${target} PRIVATE ${VARNOCK_GUI_RC})
  # windres reads the manifest when it compiles the script: rebuild when the manifest changes.
  set_property(SOURCE ${VARNOCK_GUI_RC} APPEND PROPERTY OBJECT_DEPENDS ${VARNOCK_MANIFEST})
endfunction()
