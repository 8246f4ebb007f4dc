/* Host build only: the firmware's statics in output sections of their own, bounded by symbols, so
 * that the native core's power-on reset can put them back as the loader left them (on the chip the
 * reset handler copies the initialised data from flash and clears the rest). The default script
 * stays in force; these sections go right after its .data and .bss. */
SECTIONS
{
  .firmware_data :
  {
    __firmware_data_start = .;
    *libfirmware_host.a:*(.data .data.*)
    __firmware_data_end = .;
  }
}
INSERT AFTER .data;

SECTIONS
{
  .firmware_bss (NOLOAD) :
  {
    __firmware_bss_start = .;
    *libfirmware_host.a:*(.bss .bss.* COMMON)
    __firmware_bss_end = .;
  }
}
INSERT AFTER .bss;
