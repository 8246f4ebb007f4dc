# The flashable image: firmware.elf, firmware.bin and firmware.map in build/bin, linked by our own
# linker script from the target objects. After the link the build prints flash and RAM use and the
# worst-case stack, and fails if the image does not fit the chip.

# The C library's srand48/lrand48 would take their state from the heap; the firmware has none.
target_sources(firmware_objs PRIVATE ${CMAKE_CURRENT_LIST_DIR}/rand48.c)
# The compiler's call graph with each function's stack frame, for the stack report.
target_compile_options(firmware_objs PRIVATE -fcallgraph-info=su)

# The image needs the start-up file and the three modules whose handlers its vector table names.
set(LEDLIGHT_IMAGE_SOURCES startup_gcc.cpp main.cpp ws2812.cpp utils/uartstdio.cpp)
set(LEDLIGHT_IMAGE_COMPLETE TRUE)
foreach(src ${LEDLIGHT_IMAGE_SOURCES})
  if(NOT EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${src})
    set(LEDLIGHT_IMAGE_COMPLETE FALSE)
    message(STATUS "firmware.elf not linked yet: firmware/${src} is missing")
  endif()
endforeach()

if(LEDLIGHT_IMAGE_COMPLETE)
  set(LEDLIGHT_LINKER_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/firmware.ld)
  find_package(Python3 REQUIRED COMPONENTS Interpreter)

  add_executable(firmware $<TARGET_OBJECTS:firmware_objs>)
  set_target_properties(firmware PROPERTIES
    OUTPUT_NAME firmware
    SUFFIX .elf
    RUNTIME_OUTPUT_DIRECTORY ${LEDLIGHT_BIN_DIR}
    LINKER_LANGUAGE C
    LINK_DEPENDS ${LEDLIGHT_LINKER_SCRIPT})
  target_link_options(firmware PRIVATE
    -T${LEDLIGHT_LINKER_SCRIPT}
    -Wl,-Map=${LEDLIGHT_BIN_DIR}/firmware.map
    -Wl,--cref
    -Wl,--no-warn-rwx-segments)
  target_link_libraries(firmware PRIVATE m)

  add_custom_command(TARGET firmware POST_BUILD
    COMMAND ${CMAKE_OBJCOPY} -O binary ${LEDLIGHT_BIN_DIR}/firmware.elf ${LEDLIGHT_BIN_DIR}/firmware.bin
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/scripts/image_report.py
            --elf ${LEDLIGHT_BIN_DIR}/firmware.elf
            --bin ${LEDLIGHT_BIN_DIR}/firmware.bin
            --map ${LEDLIGHT_BIN_DIR}/firmware.map
            --objects ${CMAKE_CURRENT_BINARY_DIR}/CMakeFiles/firmware_objs.dir
            --tools arm-none-eabi-
    VERBATIM)
endif()
