# Link checks of the archiver's layers (see TAR_LAYERS). TAR_CHECKED_LAYERS
# lists those already free of upward calls; the rest are linked as one. A
# plain variable, not a cache entry, so a build directory never keeps an
# older list.
set(TAR_CHECKED_LAYERS diag options codecs archive members fs ops driver)
file(WRITE ${CMAKE_BINARY_DIR}/layer_check_main.cc "int main() { return 0; }\n")
foreach(layer ${TAR_CHECKED_LAYERS})
  add_executable(layer_check_${layer} ${CMAKE_BINARY_DIR}/layer_check_main.cc
                 ${tar_objects_upto_${layer}})
  target_link_libraries(layer_check_${layer} PRIVATE support)
  # Every object is linked whole, so each of its references must resolve.
  target_link_options(layer_check_${layer} PRIVATE -Wl,--no-undefined)
endforeach()
