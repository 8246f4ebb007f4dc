# Small target programs that the emulated core's tests run (not part of the product). Each lands
# in build/bin under a name that starts with "test-image-".
add_executable(test_image_core ${CMAKE_SOURCE_DIR}/tests/target/core_image.cpp)
target_compile_options(test_image_core PRIVATE ${LEDLIGHT_WARNINGS} -O2 -ffreestanding)
target_link_options(test_image_core PRIVATE -T${CMAKE_SOURCE_DIR}/tests/target/core_image.ld -nostdlib
                    -Wl,--no-warn-rwx-segments)
set_target_properties(test_image_core PROPERTIES
  OUTPUT_NAME test-image-core
  SUFFIX .elf
  RUNTIME_OUTPUT_DIRECTORY ${LEDLIGHT_BIN_DIR}
  LINK_DEPENDS ${CMAKE_SOURCE_DIR}/tests/target/core_image.ld)

# An image that faults shortly after reset (the scenario runner's tests).
add_executable(test_image_fault ${CMAKE_SOURCE_DIR}/tests/target/fault_image.cpp)
target_compile_options(test_image_fault PRIVATE ${LEDLIGHT_WARNINGS} -O2 -ffreestanding)
target_link_options(test_image_fault PRIVATE -T${CMAKE_SOURCE_DIR}/tests/target/core_image.ld -nostdlib
                    -Wl,--no-warn-rwx-segments)
set_target_properties(test_image_fault PROPERTIES
  OUTPUT_NAME test-image-fault
  SUFFIX .elf
  RUNTIME_OUTPUT_DIRECTORY ${LEDLIGHT_BIN_DIR}
  LINK_DEPENDS ${CMAKE_SOURCE_DIR}/tests/target/core_image.ld)
