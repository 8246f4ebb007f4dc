// A small program for the emulated core's cycle counts: short instruction sequences, each between
// a label `cyc_NAME` and a label `cyc_NAME_end`, run one after the other from reset at the reset
// clock (no flash wait states). The test stops at the two labels of each and compares the cycles
// between them with the processor's figures. The exception sequences pend interrupts 0, 1 and 2 by
// the NVIC's set-pending register: interrupt 0 pends 1 (tail-chained at its return), and 2 uses the
// floating-point unit first thing while the interrupted code has a floating-point context (lazily
// stacked). Interrupt 3 only returns; the test pends it.
#include <stdint.h>

#include "startup.h"
#include "vectors.h"

extern "C" {
void ResetISR(void);
void Sequences(void);
void Irq0(void);
void Irq1(void);
void Irq2(void);
void Irq3(void);
}

#define HWREG(x) (*((volatile uint32_t *)(x)))
#define NVIC_EN0 0xE000E100

// Words the loads read: the first holds its own address (a pointer to chase).
extern "C" {
uint32_t g_pulWords[8] = {(uint32_t)(uintptr_t)&g_pulWords, 2, 3, 4, 5, 6, 7, 8};
volatile uint32_t g_ulDone;
}

// Each sequence sets its registers up before its start label; the end label follows its last
// instruction. (Labels are global so that the test finds them.)
#define SEQ(name, setup, body) \
  setup "\n.global cyc_" #name "\ncyc_" #name ":\n" body "\n.global cyc_" #name "_end\ncyc_" #name "_end:\n"

__asm__(".syntax unified\n"
        ".thumb\n"
        ".text\n"
        ".global Sequences\n"
        ".type Sequences, %function\n"
        ".thumb_func\n"
        "Sequences:\n"
        "push {r4-r11, lr}\n"
        "ldr r0, =g_pulWords\n"
        // Branches, taken and not.
        SEQ(branch_taken, "", "movs r1, #0\n cmp r1, #0\n beq 1f\n nop\n nop\n 1:")
        SEQ(branch_not_taken, "", "movs r1, #1\n cmp r1, #0\n beq 1f\n nop\n nop\n 1:")
        // Loads: pipelined behind a load, using a loaded value as the next address, then an ALU use.
        SEQ(load_pipelined, "", "ldr r1, [r0]\n ldr r2, [r0, #4]")
        SEQ(load_use, "nop", "ldr r1, [r0]\n ldr r2, [r1]")
        SEQ(load_then_alu, "nop", "ldr r1, [r0]\n adds r1, #1")
        SEQ(store, "", "str r1, [r0, #8]\n nop")
        // Multiple loads and stores.
        SEQ(ldm_1, "", "ldm r0, {r1}")
        SEQ(ldm_8, "", "ldm.w r0, {r1-r8}")
        SEQ(push_pop_4, "", "push {r4-r7}\n pop {r4-r7}")
        // Multiplies.
        SEQ(mul, "", "muls r1, r2, r1")
        SEQ(mla_umull, "", "mla r3, r1, r2, r3\n umull r3, r4, r1, r2")
        // Divides at both ends of their range, and one between.
        SEQ(udiv_zero_quotient, "movs r1, #5\n movs r2, #7", "udiv r3, r1, r2\n b 1f\n 1:")
        SEQ(udiv_full_quotient, "mvn r1, #0\n movs r2, #1", "udiv r3, r1, r2\n b 1f\n 1:")
        SEQ(sdiv_negative, "movw r1, #1000\n negs r1, r1\n movs r2, #3", "sdiv r3, r1, r2\n b 1f\n 1:")
        SEQ(udiv_by_zero, "movs r1, #9\n movs r2, #0", "udiv r3, r1, r2\n b 1f\n 1:")
        // A loop whose divide sits in a block of its own, ahead of the loop's tail.
        SEQ(udiv_loop, "movs r1, #100\n mvn r2, #0", "1: udiv r3, r2, r1\n b 2f\n 2: subs r1, #1\n bne 1b")
        // The floating-point unit.
        SEQ(vdiv, "", "vdiv.f32 s0, s1, s2")
        SEQ(vsqrt, "", "vsqrt.f32 s0, s1")
        SEQ(vmla, "", "vmla.f32 s0, s1, s2")
        SEQ(vldm_4, "", "vldmia r0, {s4-s7}")
        SEQ(vadd_vmul, "", "vadd.f32 s0, s1, s2\n vmul.f32 s3, s1, s2")
        // A branch far ahead, and a load of a constant from flash: the flash's wait states show.
        SEQ(far_branch, "", "b.w 2f\n .space 64\n 2:")
        SEQ(literal_load, "", "ldr r1, =0x12345678")
        // A busy-wait delay of 100 passes.
        SEQ(delay_100, "", "movs r1, #100\n 1: nop\n subs r1, #1\n bne 1b")
        // Exceptions: entry (from the store that pends interrupt 0 to its handler; the ISB ends the
        // block, so that the interrupt is taken right behind it), the tail-chain from interrupt 0
        // into 1 (in the handlers), the return (to the second instruction after the ISB).
        "ldr r5, =0xE000E200\n movs r6, #1\n"
        ".global cyc_entry\n"
        "cyc_entry:\n"
        "str r6, [r5]\n isb\n"
        "nop\n"
        ".global cyc_return_end\n"
        "cyc_return_end:\n"
        // Lazy stacking: the code here has a floating-point context; interrupt 2's handler uses the
        // FPU at once (the save is done then), and its return restores the state.
        "vmov.f32 s8, #1.0\n movs r6, #4\n"
        ".global cyc_fp_entry\n"
        "cyc_fp_entry:\n"
        "str r6, [r5]\n isb\n"
        "nop\n"
        ".global cyc_fp_return_end\n"
        "cyc_fp_return_end:\n"
        "pop {r4-r11, pc}\n"
        ".pool\n"

        ".global Irq0\n"
        ".type Irq0, %function\n"
        ".thumb_func\n"
        "Irq0:\n"
        ".global cyc_entry_end\n"
        "cyc_entry_end:\n"
        "ldr r0, =0xE000E200\n movs r1, #2\n str r1, [r0]\n"
        ".global cyc_tail_chain\n"
        "cyc_tail_chain:\n"
        "bx lr\n"
        ".pool\n"

        ".global Irq1\n"
        ".type Irq1, %function\n"
        ".thumb_func\n"
        "Irq1:\n"
        ".global cyc_tail_chain_end\n"
        "cyc_tail_chain_end:\n"
        ".global cyc_return\n"
        "cyc_return:\n"
        "bx lr\n"

        ".global Irq2\n"
        ".type Irq2, %function\n"
        ".thumb_func\n"
        "Irq2:\n"
        ".global cyc_fp_entry_end\n"
        "cyc_fp_entry_end:\n"
        ".global cyc_lazy_save\n"
        "cyc_lazy_save:\n"
        "vadd.f32 s0, s0, s0\n"
        ".global cyc_lazy_save_end\n"
        "cyc_lazy_save_end:\n"
        ".global cyc_fp_return\n"
        "cyc_fp_return:\n"
        "bx lr\n"

        // Interrupt 3: pended by the test alone (late arrival).
        ".global Irq3\n"
        ".type Irq3, %function\n"
        ".thumb_func\n"
        "Irq3:\n"
        "bx lr\n");

extern "C" __attribute__((noreturn)) void FaultISR(void) {
  for (;;) {
  }
}

extern "C" void IntDefaultHandler(void) {
  for (;;) {
  }
}

int main(void) {
  HWREG(NVIC_EN0) = 0xF; // interrupts 0 to 3
  Sequences();
  g_ulDone = 1;
  for (;;) {
  }
}

void ResetISR(void) {
  StartUp();
  main();
}

__attribute__((section(".isr_vector"), used)) constinit const auto g_pfnVectors =
    Vectors<20>(ResetISR, IntDefaultHandler, {{3, FaultISR}, {4, FaultISR}, {5, FaultISR}, {6, FaultISR}, {16, Irq0}, {17, Irq1}, {18, Irq2}, {19, Irq3}});
