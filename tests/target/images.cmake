# Small target programs that the emulated core's tests run (not part of the product). Each lands
# in build/bin under a name that starts with "test-image-", linked by core_image.ld.
function(vboard_test_image name source)
  add_executable(test_image_${name} ${CMAKE_SOURCE_DIR}/tests/target/${source})
  target_compile_options(test_image_${name} PRIVATE ${LEDLIGHT_WARNINGS} -O2 -ffreestanding)
  target_link_options(test_image_${name} PRIVATE -T${CMAKE_SOURCE_DIR}/tests/target/core_image.ld -nostdlib
                      -Wl,--no-warn-rwx-segments)
  set_target_properties(test_image_${name} PROPERTIES
    OUTPUT_NAME test-image-${name}
    SUFFIX .elf
    RUNTIME_OUTPUT_DIRECTORY ${LEDLIGHT_BIN_DIR}
    LINK_DEPENDS ${CMAKE_SOURCE_DIR}/tests/target/core_image.ld)
endfunction()

# The exception model, memory and debugging checked from inside.
vboard_test_image(core core_image.cpp)
# An image that faults shortly after reset (the scenario runner's tests).
vboard_test_image(fault fault_image.cpp)
# Instruction sequences and exceptions whose processor cycles the emulated core's tests compare.
vboard_test_image(cycles cycles_image.cpp)
# Resets, clocks, the trace blocks, flash, EEPROM and hibernation memory at register level.
vboard_test_image(system system_image.cpp)
# Known paths for coverage and the cycle profile (with debug information).
vboard_test_image(coverage coverage_image.cpp)
target_compile_options(test_image_coverage PRIVATE -g)
# The chip's I/O (GPIO apertures and interrupts, UART, SSI) driven at register level.
vboard_test_image(io io_image.cpp)
# Register-level use of the ADC, the comparators, I2C and the timers (the chip tests on the
# emulated core).
vboard_test_image(analog analog_image.cpp)
