# The icon and fonts are assembled into the GUI library (src/ui/resources.cpp uses .incbin).
set(VARNETH_RESOURCE_DIR "${CMAKE_SOURCE_DIR}/resources")
set(VARNETH_RESOURCE_FILES
  ${VARNETH_RESOURCE_DIR}/icon.png
  ${VARNETH_RESOURCE_DIR}/fonts/Arimo-Regular.ttf
  ${VARNETH_RESOURCE_DIR}/fonts/RobotoMono-Regular.ttf
  ${VARNETH_RESOURCE_DIR}/fonts/Symbola-Subset.ttf)
set_source_files_properties(${CMAKE_SOURCE_DIR}/src/ui/resources.cpp PROPERTIES
  COMPILE_DEFINITIONS "VARNETH_RESOURCE_DIR=\"${VARNETH_RESOURCE_DIR}\""
  OBJECT_DEPENDS "${VARNETH_RESOURCE_FILES}")
