/* Memory layout of the LM4F120H5QR: 256 KB of flash from address 0, the vector table first; 32 KB
 * of SRAM from 0x20000000 holding the initialised data, the zero-filled data and, from the top
 * down, the stack. No heap. */

MEMORY
{
    FLASH (rx)  : ORIGIN = 0x00000000, LENGTH = 256K
    SRAM  (rwx) : ORIGIN = 0x20000000, LENGTH = 32K
}

ENTRY(ResetISR)

/* The stack starts at the top of SRAM and grows down into whatever the statics leave free. */
_estack = ORIGIN(SRAM) + LENGTH(SRAM);

SECTIONS
{
    /* The processor fetches the initial stack pointer and the reset vector from address 0. */
    .isr_vector ORIGIN(FLASH) :
    {
        KEEP(*(.isr_vector))
    } > FLASH

    .text :
    {
        *(.text .text.*)
        *(.rodata .rodata.*)
        *(.glue_7) *(.glue_7t) *(.vfp11_veneer) *(.v4_bx)
        . = ALIGN(4);
    } > FLASH

    /* Unwinding tables of the library objects; the firmware itself has no exceptions. */
    .ARM.exidx :
    {
        *(.ARM.exidx .ARM.exidx.* .gnu.linkonce.armexidx.*)
        . = ALIGN(4);
        _etext = .;
    } > FLASH

    /* Initialised data: run from SRAM, its initial image stored in flash right behind _etext. */
    .data : AT(_etext)
    {
        _data = .;
        *(.data .data.*)
        . = ALIGN(4);
        _edata = .;
    } > SRAM

    /* Zero-filled data. The uDMA control table (1024-byte boundary) comes last: the data in front
     * of it fills the space up to its boundary, so the padding is only what that data leaves. */
    .bss (NOLOAD) :
    {
        . = ALIGN(4);
        _bss = .;
        *(SORT_BY_ALIGNMENT(.bss*))
        *(COMMON)
    } > SRAM
    .udma_table (NOLOAD) :
    {
        *(.udma_table)
        . = ALIGN(4);
        _ebss = .;
    } > SRAM

    /* Nothing may need run-time construction or destruction: there is no code to run it. */
    .init_array (NOLOAD) : { KEEP(*(.init_array .init_array.*)) } > SRAM
    .fini_array (NOLOAD) : { KEEP(*(.fini_array .fini_array.*)) } > SRAM
    ASSERT(SIZEOF(.init_array) == 0, "static constructors found: the start-up code does not run them")

    /DISCARD/ :
    {
        *(.ARM.attributes.discard)
    }
}
