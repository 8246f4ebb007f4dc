/* Test image for the emulated core: the chip's memory map, the vector table first in flash, the
 * initialised data's image behind the code, a scenario word in SRAM that start-up leaves alone. */
MEMORY
{
    FLASH (rx)  : ORIGIN = 0x00000000, LENGTH = 256K
    SRAM  (rwx) : ORIGIN = 0x20000000, LENGTH = 32K
}

ENTRY(ResetISR)
_estack = ORIGIN(SRAM) + LENGTH(SRAM);

SECTIONS
{
    .isr_vector ORIGIN(FLASH) : { KEEP(*(.isr_vector)) } > FLASH
    .text : { *(.text .text.*) *(.rodata .rodata.*) . = ALIGN(4); } > FLASH
    .ARM.exidx : { *(.ARM.exidx .ARM.exidx.*) . = ALIGN(4); _etext = .; } > FLASH
    .data : AT(_etext) { _data = .; *(.data .data.*) . = ALIGN(4); _edata = .; } > SRAM
    .noinit (NOLOAD) : { *(.noinit) . = ALIGN(4); } > SRAM
    .bss (NOLOAD) : { _bss = .; *(.bss .bss.*) *(COMMON) . = ALIGN(4); _ebss = .; } > SRAM
}
