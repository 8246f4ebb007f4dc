# gdb-multiarch settings for the firmware, on the board (make debug) and on vboard (make
# debug-vboard).
set confirm off
set print pretty on
# A monitor command may change the processor's registers behind gdb's back (monitor reset above
# all): gdb reads them anew after one.
define hookpost-monitor
  maintenance flush register-cache
end
