// A small program for the emulated core's tests: it checks the processor's exception model from
// the inside. Start-up as on the product (copy the initialised data, clear the zero-filled data,
// enable the FPU), then one scenario chosen by a word that the test writes into SRAM before it runs:
//
//   1, 2, 3  A register-heavy loop (integer, flags, IT blocks, floating point, FPSCR) runs once
//            undisturbed and once under a fast SysTick whose handler clobbers every register the
//            hardware saves, and is itself preempted by a higher-priority interrupt. Both results
//            must agree. 1: floating-point state stacked at entry; 2: lazily; 3: as 1, with the
//            loop on the process stack.
//   4        Order of handlers: priorities, nesting, same-priority order, PRIMASK, BASEPRI, SVC.
//   5        Sleep: WFI until each of ten SysTick interrupts.
//   6        Code in SRAM: a function written there runs, is rewritten by stores and runs again,
//            before and after a long stretch of other work; each run returns what was written last.
//
// Results go to g_ulResult (1 passed, 2 failed) and the variables below.
#include <stdint.h>

#include "startup.h"
#include "vectors.h"

extern "C" {
// Runs from ResetISR through StartUp to main, which picks one scenario function and then spins for
// good once it has stored its verdict. The scenario functions set up priorities, SysTick and
// pending bits, while the handlers do the disturbing or the logging and report back only through
// the volatile globals. SysTickHandler and Irq16Handler are shared between scenarios, so a change
// to either affects more than one of them. In the churn scenarios the undisturbed run must come
// before any interrupt is enabled, because its checksum is what the second run is compared with.
void ResetISR(void);
}

#define HWREG(x) (*((volatile uint32_t *)(x)))
// In the enable and pending registers bit n stands for vector entry 16 + n, and the handlers here
// are named after the vector entry. So bit 0 is IRQ 16, and 1u << 2 is IRQ 18.
#define NVIC_EN0 0xE000E100
#define NVIC_PEND0 0xE000E200
// Holds one priority byte per interrupt, IRQ 16 in the lowest. A smaller number is more urgent.
#define NVIC_PRI0 0xE000E400
#define NVIC_ST_CTRL 0xE000E010
#define NVIC_ST_RELOAD 0xE000E014
// SysTick's priority is the top byte of this word, hence the shift by 24 where it is set.
#define NVIC_SYS_PRI3 0xE000ED20
#define NVIC_FPCC 0xE000EF34

// Written by the test before reset; start-up leaves it alone.
volatile uint32_t g_ulScenario __attribute__((section(".noinit")));

// Each scenario function stores this last, so a non-zero value also tells the test that the other
// variables are final.
volatile uint32_t g_ulResult;
volatile uint32_t g_ulReference, g_ulDisturbed;
// g_ulErrors counts register mismatches that SysTickHandler finds in itself. g_ulNested has two
// uses: runs of ClobberHandler in scenarios 1 to 3, and the number of wake-ups in scenario 5.
volatile uint32_t g_ulTicks, g_ulNested, g_ulErrors;
// Scenario 4's trace. A handler writes its vector number on entry and that number plus 100 on
// exit, and ScenarioOrder writes 1 to 6 between its steps.
volatile uint8_t g_ucLog[64];
volatile uint32_t g_ulLogLen;
// The EXC_RETURN values that IRQ 17 and IRQ 18 found in LR. The lowest hex digit tells where the
// handler returns to: 1 is another handler, 9 is thread mode on the main stack.
volatile uint32_t g_ulLr17, g_ulLr18;
// Non-zero only because start-up copies the initialised data. Were it 0, IRQ 16 would not pend IRQ
// 18 and the trace would begin 16, 116, 17, 117.
volatile uint32_t g_ulFirst16 = 1; // initialised data: 1 until IRQ 16 has run once

// Used from the top down, so callers pass the address one past the end. Handlers run on the main
// stack, so at most one exception frame lies here at a time, on top of what Churn itself pushes.
// The 8-byte alignment is what the ARM calling convention asks of a stack.
static uint32_t g_pulProcessStack[256] __attribute__((aligned(8)));

// Reading the length, storing the byte and writing the length back is not one atomic step: a
// logging handler that preempted it halfway would have its entries overwritten. Scenario 4 avoids
// this by letting interrupts in only at Pend, cpsie, the BASEPRI writes and svc, never inside Log.
// The index wraps at 64 while g_ulLogLen keeps counting.
static void Log(uint32_t ulWhat) {
  uint32_t ulAt = g_ulLogLen;
  g_ucLog[ulAt & 63] = (uint8_t)ulWhat;
  g_ulLogLen = ulAt + 1;
}

// The loop (r0: passes) returns a checksum of every register it used. Values stay exact integers in
// single precision (reduced modulo 2^20), so a corrupted register shows in the result.
extern "C" __attribute__((naked, noinline)) uint32_t Churn(uint32_t) {
  // Being naked, the function must save r4, lr and s16 itself. s16 holds the modulus 2^20, and s0
  // to s15 start at 1, 38, 75 and so on up to 556. Each pass adds to every s register its
  // neighbour (s15 takes the new s0) and subtracts 2^20 when the sum reaches it; sums stay below
  // 2^21, which single precision holds exactly. The first pass gives r1 = 3, r2 = 15, r3 = 6, r12
  // = 15, s0 = 39. Some flags are set before a branch and read after it, so they must survive both
  // the branch and an interrupt there. r0 must be at least 1: zero would wrap to 2^32 passes.
  __asm volatile("push {r4, lr}\n"
                 "vpush {s16}\n"
                 "movs r1, #1\n"
                 "movs r2, #2\n"
                 "movs r3, #3\n"
                 "mov r12, r3\n"
                 "movs r4, #1\n"
                 "lsls r4, r4, #20\n"
                 "vmov s16, r4\n"
                 "vcvt.f32.s32 s16, s16\n"
                 "movw r4, #1\n"
                 "vmov s0, r4\n"
                 "vcvt.f32.s32 s0, s0\n"
                 "movw r4, #38\n"
                 "vmov s1, r4\n"
                 "vcvt.f32.s32 s1, s1\n"
                 "movw r4, #75\n"
                 "vmov s2, r4\n"
                 "vcvt.f32.s32 s2, s2\n"
                 "movw r4, #112\n"
                 "vmov s3, r4\n"
                 "vcvt.f32.s32 s3, s3\n"
                 "movw r4, #149\n"
                 "vmov s4, r4\n"
                 "vcvt.f32.s32 s4, s4\n"
                 "movw r4, #186\n"
                 "vmov s5, r4\n"
                 "vcvt.f32.s32 s5, s5\n"
                 "movw r4, #223\n"
                 "vmov s6, r4\n"
                 "vcvt.f32.s32 s6, s6\n"
                 "movw r4, #260\n"
                 "vmov s7, r4\n"
                 "vcvt.f32.s32 s7, s7\n"
                 "movw r4, #297\n"
                 "vmov s8, r4\n"
                 "vcvt.f32.s32 s8, s8\n"
                 "movw r4, #334\n"
                 "vmov s9, r4\n"
                 "vcvt.f32.s32 s9, s9\n"
                 "movw r4, #371\n"
                 "vmov s10, r4\n"
                 "vcvt.f32.s32 s10, s10\n"
                 "movw r4, #408\n"
                 "vmov s11, r4\n"
                 "vcvt.f32.s32 s11, s11\n"
                 "movw r4, #445\n"
                 "vmov s12, r4\n"
                 "vcvt.f32.s32 s12, s12\n"
                 "movw r4, #482\n"
                 "vmov s13, r4\n"
                 "vcvt.f32.s32 s13, s13\n"
                 "movw r4, #519\n"
                 "vmov s14, r4\n"
                 "vcvt.f32.s32 s14, s14\n"
                 "movw r4, #556\n"
                 "vmov s15, r4\n"
                 "vcvt.f32.s32 s15, s15\n"
                 "1:\n"
                 "adds r1, r1, r2\n"
                 "b 2f\n"
                 "2:\n"
                 "ite cs\n"
                 "eorcs r2, r2, r1, ror #7\n"
                 "addcc r2, r2, #13\n"
                 "b 3f\n"
                 "3:\n"
                 "add r3, r3, r1\n"
                 "add r12, r12, r3, lsl #1\n"
                 "cmp r3, r12\n"
                 "b 4f\n"
                 "4:\n"
                 "itt hi\n"
                 "addhi r1, r1, #1\n"
                 "eorhi r12, r12, r2\n"
                 "vadd.f32 s0, s0, s1\n"
                 "vcmp.f32 s0, s16\n"
                 "b 5f\n"
                 "5:\n"
                 "vmrs APSR_nzcv, fpscr\n"
                 "it ge\n"
                 "vsubge.f32 s0, s0, s16\n"
                 "vadd.f32 s1, s1, s2\n"
                 "vcmp.f32 s1, s16\n"
                 "vmrs APSR_nzcv, fpscr\n"
                 "b 6f\n"
                 "6:\n"
                 "it ge\n"
                 "vsubge.f32 s1, s1, s16\n"
                 "vadd.f32 s2, s2, s3\n"
                 "vcmp.f32 s2, s16\n"
                 "vmrs APSR_nzcv, fpscr\n"
                 "it ge\n"
                 "vsubge.f32 s2, s2, s16\n"
                 "vadd.f32 s3, s3, s4\n"
                 "vcmp.f32 s3, s16\n"
                 "b 5f\n"
                 "5:\n"
                 "vmrs APSR_nzcv, fpscr\n"
                 "it ge\n"
                 "vsubge.f32 s3, s3, s16\n"
                 "vadd.f32 s4, s4, s5\n"
                 "vcmp.f32 s4, s16\n"
                 "vmrs APSR_nzcv, fpscr\n"
                 "b 6f\n"
                 "6:\n"
                 "it ge\n"
                 "vsubge.f32 s4, s4, s16\n"
                 "vadd.f32 s5, s5, s6\n"
                 "vcmp.f32 s5, s16\n"
                 "vmrs APSR_nzcv, fpscr\n"
                 "it ge\n"
                 "vsubge.f32 s5, s5, s16\n"
                 "vadd.f32 s6, s6, s7\n"
                 "vcmp.f32 s6, s16\n"
                 "b 5f\n"
                 "5:\n"
                 "vmrs APSR_nzcv, fpscr\n"
                 "it ge\n"
                 "vsubge.f32 s6, s6, s16\n"
                 "vadd.f32 s7, s7, s8\n"
                 "vcmp.f32 s7, s16\n"
                 "vmrs APSR_nzcv, fpscr\n"
                 "b 6f\n"
                 "6:\n"
                 "it ge\n"
                 "vsubge.f32 s7, s7, s16\n"
                 "vadd.f32 s8, s8, s9\n"
                 "vcmp.f32 s8, s16\n"
                 "vmrs APSR_nzcv, fpscr\n"
                 "it ge\n"
                 "vsubge.f32 s8, s8, s16\n"
                 "vadd.f32 s9, s9, s10\n"
                 "vcmp.f32 s9, s16\n"
                 "b 5f\n"
                 "5:\n"
                 "vmrs APSR_nzcv, fpscr\n"
                 "it ge\n"
                 "vsubge.f32 s9, s9, s16\n"
                 "vadd.f32 s10, s10, s11\n"
                 "vcmp.f32 s10, s16\n"
                 "vmrs APSR_nzcv, fpscr\n"
                 "b 6f\n"
                 "6:\n"
                 "it ge\n"
                 "vsubge.f32 s10, s10, s16\n"
                 "vadd.f32 s11, s11, s12\n"
                 "vcmp.f32 s11, s16\n"
                 "vmrs APSR_nzcv, fpscr\n"
                 "it ge\n"
                 "vsubge.f32 s11, s11, s16\n"
                 "vadd.f32 s12, s12, s13\n"
                 "vcmp.f32 s12, s16\n"
                 "b 5f\n"
                 "5:\n"
                 "vmrs APSR_nzcv, fpscr\n"
                 "it ge\n"
                 "vsubge.f32 s12, s12, s16\n"
                 "vadd.f32 s13, s13, s14\n"
                 "vcmp.f32 s13, s16\n"
                 "vmrs APSR_nzcv, fpscr\n"
                 "b 6f\n"
                 "6:\n"
                 "it ge\n"
                 "vsubge.f32 s13, s13, s16\n"
                 "vadd.f32 s14, s14, s15\n"
                 "vcmp.f32 s14, s16\n"
                 "vmrs APSR_nzcv, fpscr\n"
                 "it ge\n"
                 "vsubge.f32 s14, s14, s16\n"
                 "vadd.f32 s15, s15, s0\n"
                 "vcmp.f32 s15, s16\n"
                 "b 5f\n"
                 "5:\n"
                 "vmrs APSR_nzcv, fpscr\n"
                 "it ge\n"
                 "vsubge.f32 s15, s15, s16\n"
                 "subs r0, r0, #1\n"
                 "bne 1b\n"
                 "eor r0, r1, r2\n"
                 "eor r0, r0, r3\n"
                 "eor r0, r0, r12\n"
                 "vcvt.s32.f32 s0, s0\n"
                 "vmov r4, s0\n"
                 "eor r0, r0, r4, ror #1\n"
                 "vcvt.s32.f32 s1, s1\n"
                 "vmov r4, s1\n"
                 "eor r0, r0, r4, ror #2\n"
                 "vcvt.s32.f32 s2, s2\n"
                 "vmov r4, s2\n"
                 "eor r0, r0, r4, ror #3\n"
                 "vcvt.s32.f32 s3, s3\n"
                 "vmov r4, s3\n"
                 "eor r0, r0, r4, ror #4\n"
                 "vcvt.s32.f32 s4, s4\n"
                 "vmov r4, s4\n"
                 "eor r0, r0, r4, ror #5\n"
                 "vcvt.s32.f32 s5, s5\n"
                 "vmov r4, s5\n"
                 "eor r0, r0, r4, ror #6\n"
                 "vcvt.s32.f32 s6, s6\n"
                 "vmov r4, s6\n"
                 "eor r0, r0, r4, ror #7\n"
                 "vcvt.s32.f32 s7, s7\n"
                 "vmov r4, s7\n"
                 "eor r0, r0, r4, ror #8\n"
                 "vcvt.s32.f32 s8, s8\n"
                 "vmov r4, s8\n"
                 "eor r0, r0, r4, ror #9\n"
                 "vcvt.s32.f32 s9, s9\n"
                 "vmov r4, s9\n"
                 "eor r0, r0, r4, ror #10\n"
                 "vcvt.s32.f32 s10, s10\n"
                 "vmov r4, s10\n"
                 "eor r0, r0, r4, ror #11\n"
                 "vcvt.s32.f32 s11, s11\n"
                 "vmov r4, s11\n"
                 "eor r0, r0, r4, ror #12\n"
                 "vcvt.s32.f32 s12, s12\n"
                 "vmov r4, s12\n"
                 "eor r0, r0, r4, ror #13\n"
                 "vcvt.s32.f32 s13, s13\n"
                 "vmov r4, s13\n"
                 "eor r0, r0, r4, ror #14\n"
                 "vcvt.s32.f32 s14, s14\n"
                 "vmov r4, s14\n"
                 "eor r0, r0, r4, ror #15\n"
                 "vcvt.s32.f32 s15, s15\n"
                 "vmov r4, s15\n"
                 "eor r0, r0, r4, ror #16\n"
                 "vmrs r4, fpscr\n"
                 "eor r0, r0, r4\n"
                 "vpop {s16}\n"
                 "pop {r4, pc}\n");
}

// Runs Churn on the process stack.
extern "C" __attribute__((naked, noinline)) uint32_t ChurnOnProcessStack(uint32_t, uint32_t *) {
  // r4 and lr go onto the main stack before the switch and come off it after the switch back, so
  // both CONTROL changes must stay between push and pop. Bit 1 of CONTROL selects the process
  // stack in thread mode; the other bits are kept because they include the floating-point-active
  // flag. Each isb makes the new stack pointer take effect before the next instruction. r0 carries
  // the pass count into Churn and the checksum out, so nothing here may touch it.
  __asm volatile("push {r4, lr}\n"
                 "msr psp, r1\n"
                 "mrs r4, control\n"
                 "orr r4, r4, #2\n"
                 "msr control, r4\n"
                 "isb\n"
                 "bl Churn\n"
                 "mrs r4, control\n"
                 "bic r4, r4, #2\n"
                 "msr control, r4\n"
                 "isb\n"
                 "pop {r4, pc}\n");
}

// A 1 sets a pending bit and a 0 changes nothing, so a plain store is enough. The barriers ensure
// that an enabled interrupt that is urgent enough has been taken before the next statement runs;
// the order of the trace in scenario 4 depends on that.
static void Pend(uint32_t ulBits) {
  HWREG(NVIC_PEND0) = ulBits;
  __asm volatile("dsb\n isb" ::: "memory");
}

// SysTick, priority 0x80: clobbers every register the hardware stacks; on odd ticks the floating-
// point ones too. Every fourth tick it is preempted by IRQ 16 and checks its own registers after.
extern "C" void SysTickHandler(void) {
  uint32_t ulTick = g_ulTicks + 1;
  g_ulTicks = ulTick;
  // Words 0 to 15 take s0 to s15, words 16 to 19 take r1, r2, r3 and r12, and word 20 takes FPSCR.
  // Even ticks fill only words 16 to 19, so the floating-point check belongs inside the odd
  // branch.
  uint32_t pulSeen[21];
  // The value 1 doubles as the pending bit of IRQ 16. Scenario 5 uses this handler too but never
  // enables IRQ 16, so there the bit is set on ticks 4 and 8 and no handler runs.
  uint32_t ulPend = (ulTick % 4 == 0) ? 1 : 0;
  if (ulTick & 1) {
    // Each s register gets its own bit pattern, the low half by movw and the high half by movt. In
    // scenario 2 the first floating-point instruction here is what makes the hardware write the
    // interrupted loop's s0 to s15 and FPSCR into the space it reserved at entry. The clobber list
    // keeps the compiler from placing the two operands in registers that the block overwrites, and
    // cbz needs the pend operand in a low register.
    __asm volatile("movw r0, #291\n"
                   "movt r0, #0x4000\n"
                   "vmov s0, r0\n"
                   "movw r0, #564\n"
                   "movt r0, #0x4000\n"
                   "vmov s1, r0\n"
                   "movw r0, #837\n"
                   "movt r0, #0x4000\n"
                   "vmov s2, r0\n"
                   "movw r0, #1110\n"
                   "movt r0, #0x4000\n"
                   "vmov s3, r0\n"
                   "movw r0, #1383\n"
                   "movt r0, #0x4000\n"
                   "vmov s4, r0\n"
                   "movw r0, #1656\n"
                   "movt r0, #0x4000\n"
                   "vmov s5, r0\n"
                   "movw r0, #1929\n"
                   "movt r0, #0x4000\n"
                   "vmov s6, r0\n"
                   "movw r0, #2202\n"
                   "movt r0, #0x4000\n"
                   "vmov s7, r0\n"
                   "movw r0, #2475\n"
                   "movt r0, #0x4000\n"
                   "vmov s8, r0\n"
                   "movw r0, #2748\n"
                   "movt r0, #0x4000\n"
                   "vmov s9, r0\n"
                   "movw r0, #3021\n"
                   "movt r0, #0x4000\n"
                   "vmov s10, r0\n"
                   "movw r0, #3294\n"
                   "movt r0, #0x4000\n"
                   "vmov s11, r0\n"
                   "movw r0, #3567\n"
                   "movt r0, #0x4000\n"
                   "vmov s12, r0\n"
                   "movw r0, #3840\n"
                   "movt r0, #0x4000\n"
                   "vmov s13, r0\n"
                   "movw r0, #4113\n"
                   "movt r0, #0x4000\n"
                   "vmov s14, r0\n"
                   "movw r0, #4386\n"
                   "movt r0, #0x4000\n"
                   "vmov s15, r0\n"
                   "movw r1, #0x101\n"
                   "movw r2, #0x202\n"
                   "movw r3, #0x303\n"
                   "movw r12, #0x404\n"
                   "cbz %[pend], 1f\n"
                   "ldr r0, =0xE000E200\n"
                   "str %[pend], [r0]\n"
                   "dsb\n"
                   "isb\n"
                   "1:\n"
                   "vstmia %[seen], {s0-s15}\n"
                   "str r1, [%[seen], #64]\n"
                   "str r2, [%[seen], #68]\n"
                   "str r3, [%[seen], #72]\n"
                   "str r12, [%[seen], #76]\n"
                   "vmrs r0, fpscr\n"
                   "str r0, [%[seen], #80]\n"
                   :
                   : [pend] "l"(ulPend), [seen] "r"(pulSeen)
                   : "r0", "r1", "r2", "r3", "r12", "s0", "s1", "s2", "s3", "s4", "s5", "s6", "s7", "s8",
                     "s9", "s10", "s11", "s12", "s13", "s14", "s15", "cc", "memory");
    for (int i = 0; i < 16; i++) {
      // The same patterns computed instead of listed: for i = 1 this is 0x40000234, and the
      // assembly loads 564, which is 0x234, under 0x4000.
      if (pulSeen[i] != 0x40000000u + 0x0123u + 0x0111u * (uint32_t)i) {
        g_ulErrors = g_ulErrors + 1;
      }
    }
  } else {
    // This block has no floating-point instruction. In scenario 2 the loop's floating-point state
    // is therefore still unsaved when IRQ 16 preempts, and ClobberHandler's first use of the FPU
    // must trigger the save into SysTick's frame, not its own. Adding floating-point code here
    // would lose that case.
    __asm volatile("movw r1, #0x101\n"
                   "movw r2, #0x202\n"
                   "movw r3, #0x303\n"
                   "movw r12, #0x404\n"
                   "cmp r1, r2\n"
                   "cbz %[pend], 1f\n"
                   "ldr r0, =0xE000E200\n"
                   "str %[pend], [r0]\n"
                   "dsb\n"
                   "isb\n"
                   "1:\n"
                   "str r1, [%[seen], #64]\n"
                   "str r2, [%[seen], #68]\n"
                   "str r3, [%[seen], #72]\n"
                   "str r12, [%[seen], #76]\n"
                   :
                   : [pend] "l"(ulPend), [seen] "r"(pulSeen)
                   : "r0", "r1", "r2", "r3", "r12", "cc", "memory");
  }
  // Both branches fill these four words. After a preemption r1 to r3 and r12 can hold these values
  // only if the exception return restored them, since ClobberHandler leaves 0xDEAD in each. A tick
  // adds at most one error here, however many of the four differ.
  if (pulSeen[16] != 0x101 || pulSeen[17] != 0x202 || pulSeen[18] != 0x303 || pulSeen[19] != 0x404) {
    g_ulErrors = g_ulErrors + 1;
  }
}

// IRQ 16 in scenarios 1-3: priority 0, preempts SysTick and clobbers everything, FPU included.
static void ClobberHandler(void) {
  g_ulNested = g_ulNested + 1;
  // Nothing is put back by hand: the code relies on the exception return to undo it. Setting every
  // writable FPSCR bit also changes the rounding mode and flush-to-zero, so a lost restore can
  // show in Churn's arithmetic as well as in the FPSCR value that it mixes into its checksum. The
  // final cmp alters the integer flags, which Churn's conditional instructions depend on.
  __asm volatile("movw r0, #0xDEAD\n"
                 "mov r1, r0\n"
                 "mov r2, r0\n"
                 "mov r3, r0\n"
                 "mov r12, r0\n"
                 "vmov s0, s1, r0, r0\n"
                 "vmov s2, s3, r0, r0\n"
                 "vmov s4, s5, r0, r0\n"
                 "vmov s6, s7, r0, r0\n"
                 "vmov s8, s9, r0, r0\n"
                 "vmov s10, s11, r0, r0\n"
                 "vmov s12, s13, r0, r0\n"
                 "vmov s14, s15, r0, r0\n"
                 "mvn r0, #0\n"
                 "vmsr fpscr, r0\n"
                 "cmp r0, #0\n" ::
                     : "r0", "r1", "r2", "r3", "r12", "s0", "s1", "s2", "s3", "s4", "s5", "s6", "s7", "s8",
                       "s9", "s10", "s11", "s12", "s13", "s14", "s15", "cc", "memory");
}

// Gives the EXC_RETURN value only when expanded inside a handler and before that handler's first
// call, because a bl overwrites LR. That is why both users call it first.
static inline uint32_t ReadLr(void) {
  uint32_t ulLr;
  __asm volatile("mov %0, lr" : "=r"(ulLr));
  return ulLr;
}

// Scenario 4's interrupts: 16 and 17 at priority 0x40, 18 at 0x20.
extern "C" void Irq16Handler(void) {
  // One vector entry serves two purposes, so the scenario word decides at run time. Scenario 4
  // must not reach ClobberHandler, which logs nothing.
  if (g_ulScenario != 4) {
    ClobberHandler();
    return;
  }
  Log(16);
  if (g_ulFirst16) {
    // Cleared so that only the first run nests IRQ 18 and logs 16, 18, 118, 116. ScenarioOrder
    // pends IRQ 16 twice more, and those runs log just 16, 116.
    g_ulFirst16 = 0;
    Pend(1u << 2); // IRQ 18 preempts at once
  }
  Log(116);
}

// Has the same priority as IRQ 16, so it cannot preempt it and is chained on after it. The LR it
// records should therefore end in 9, a return to thread mode, although another handler ran just
// before.
extern "C" void Irq17Handler(void) {
  uint32_t ulLr = ReadLr();
  g_ulLr17 = ulLr;
  Log(17);
  Log(117);
}

extern "C" void Irq18Handler(void) {
  uint32_t ulLr = ReadLr();
  // EXC_RETURN is never 0, so 0 marks an empty slot. Without the test, the second entry, which
  // interrupts thread mode during the BASEPRI step, would replace the nested value ending in 1
  // with one ending in 9.
  if (g_ulLr18 == 0) {
    g_ulLr18 = ulLr; // the first entry, nested in IRQ 16
  }
  Log(18);
  Log(118);
}

extern "C" void SvcHandler(void) {
  Log(11);
  Log(111);
}

// Spins without touching g_ulResult, so after a hard fault the test sees a result that stays 0,
// not a 2.
extern "C" void FaultISR(void) {
  for (;;) {
  }
}

extern "C" void IntDefaultHandler(void) {
  for (;;) {
  }
}

static void ScenarioChurn(void) {
  // The stacking mode has to be chosen before the first Churn, which is where the floating-point
  // registers come into use.
  if (g_ulScenario == 2) {
    HWREG(NVIC_FPCC) |= 0xC0000000; // ASPEN and LSPEN: lazy stacking
  } else {
    HWREG(NVIC_FPCC) = (HWREG(NVIC_FPCC) & ~0x40000000u) | 0x80000000u;
  }
  const uint32_t ulPasses = 1500;
  // Taken while SysTick and IRQ 16 are still off.
  g_ulReference = Churn(ulPasses);
  // 0x80 is less urgent than the 0 given to IRQ 16 on the next line. With equal priorities IRQ 16
  // would wait for SysTickHandler to end and nothing would nest.
  HWREG(NVIC_SYS_PRI3) = 0x80u << 24; // SysTick below IRQ 16
  HWREG(NVIC_PRI0) = 0;
  HWREG(NVIC_EN0) = 1;
  // The counter runs from 400 down to 0, so a tick comes every 401 cycles and interrupts the loop
  // at many different instructions.
  HWREG(NVIC_ST_RELOAD) = 400;
  HWREG(NVIC_ST_CTRL) = 7; // processor clock, interrupt, enable
  if (g_ulScenario == 3) {
    g_ulDisturbed = ChurnOnProcessStack(ulPasses, g_pulProcessStack + 256);
  } else {
    g_ulDisturbed = Churn(ulPasses);
  }
  HWREG(NVIC_ST_CTRL) = 0;
  // Equal checksums prove nothing unless the loop was really interrupted, so more than 100 ticks
  // are required too. g_ulErrors adds the checks made inside the handler, which the checksum
  // cannot see.
  g_ulResult = (g_ulReference == g_ulDisturbed && g_ulErrors == 0 && g_ulTicks > 100) ? 1 : 2;
}

// The full trace should be 16, 18, 118, 116, 17, 117, 1, 2, 16, 116, 3, 18, 118, 4, 16, 116, 5,
// 11, 111, 6, which leaves g_ulLogLen at 20. Moving a Log or a barrier changes what the trace
// shows.
static void ScenarioOrder(void) {
  HWREG(NVIC_PRI0) = 0x00204040; // IRQ 16, 17: 0x40; IRQ 18: 0x20
  HWREG(NVIC_EN0) = 7;
  // At equal priority the lower vector number goes first.
  Pend(3); // 16 and 17 together: 16 first, 18 nested in it, 17 chained after
  Log(1);
  __asm volatile("cpsid i" ::: "memory");
  // PRIMASK holds IRQ 16 pending, so 2 is logged before 16. It runs as soon as cpsie takes effect,
  // ahead of the 3.
  Pend(1);
  Log(2);
  __asm volatile("cpsie i\n isb" ::: "memory");
  Log(3);
  // BASEPRI 0x40 blocks priority values of 0x40 and above: IRQ 16 is held and IRQ 18, at 0x20,
  // gets through. Writing 0 later turns the masking off and releases IRQ 16 before the 5.
  __asm volatile("msr basepri, %0\n isb" ::"r"(0x40) : "memory");
  Pend(5); // 18 is above BASEPRI, 16 waits
  Log(4);
  __asm volatile("msr basepri, %0\n isb" ::"r"(0) : "memory");
  Log(5);
  __asm volatile("svc #0" ::: "memory");
  Log(6);
  // Says only that the sequence ran to its end; whether the order was right has to be read from
  // g_ucLog and the two LR values.
  g_ulResult = 1;
}

static void ScenarioSleep(void) {
  HWREG(NVIC_SYS_PRI3) = 0;
  HWREG(NVIC_ST_RELOAD) = 15999; // 1 ms at 16 MHz
  HWREG(NVIC_ST_CTRL) = 7;
  uint32_t ulWakes = 0;
  // The count is tested again after each wake-up, so waking for another reason does no harm. A
  // tick that lands between the test and the wfi only means sleeping until the next one, because
  // SysTick is periodic.
  while (g_ulTicks < 10) {
    __asm volatile("wfi" ::: "memory");
    ulWakes++;
  }
  HWREG(NVIC_ST_CTRL) = 0;
  // Should be 10 when each wfi ends with exactly one tick. A core that treats wfi as a no-op would
  // give a far larger number.
  g_ulNested = ulWakes;
  g_ulResult = 1;
}

// Scenario 6: `movs r0, #n; bx lr` in SRAM, rewritten with a new n between calls.
static uint16_t g_pusRamCode[4] __attribute__((aligned(4)));
volatile uint32_t g_ulRamCodeResults[3];

static uint32_t RunRamCode(uint32_t ulValue) {
  // 0x2000 is movs r0 with an 8-bit constant, so ulValue must stay below 256. 0x100 would spill
  // into the register field and give movs r1, #0.
  g_pusRamCode[0] = (uint16_t)(0x2000 | ulValue);
  g_pusRamCode[1] = 0x4770;
  // The dsb completes the stores and the isb discards instructions already fetched, so the call
  // cannot run the previous version.
  __asm volatile("dsb\n isb" ::: "memory");
  // Bit 0 of the address marks Thumb code. Without it the call would fault, as this core has no
  // ARM state.
  uint32_t (*pfnCode)(void) = (uint32_t(*)(void))((uintptr_t)g_pusRamCode | 1);
  return pfnCode();
}

static void ScenarioRamCode(void) {
  // The second call follows the first at once, so it catches a core that goes on running its
  // earlier translation or copy of the code. The expected results are 1, 2 and 3.
  g_ulRamCodeResults[0] = RunRamCode(1);
  g_ulRamCodeResults[1] = RunRamCode(2);
  // About ten million cycles with a peripheral access now and then, so that the core's periodic
  // look at SRAM's pages comes in between.
  for (uint32_t i = 0; i < 40; i++) {
    for (uint32_t j = 0; j < 40000; j++) {
      // The empty statement counts as a memory access, which keeps the compiler from removing the
      // loop.
      __asm volatile("" ::: "memory");
    }
    (void)HWREG(NVIC_ST_CTRL);
  }
  g_ulRamCodeResults[2] = RunRamCode(3);
  g_ulResult = 1;
}

int main(void) {
  switch (g_ulScenario) {
  case 1:
  case 2:
  case 3:
    ScenarioChurn();
    break;
  case 4:
    ScenarioOrder();
    break;
  case 5:
    ScenarioSleep();
    break;
  case 6:
    ScenarioRamCode();
    break;
  default:
    // An unknown scenario number is reported as failed, so the test need not wait for a time-out.
    g_ulResult = 2;
    break;
  }
  for (;;) {
  }
}

void ResetISR(void) {
  // Must come before main: the scenarios count on zeroed counters and on g_ulFirst16 being 1. The
  // scenario word survives because it lies in .noinit.
  StartUp();
  main();
}

// The processor reads this table at reset, before any code has run, so constinit insists that it
// is built at compile time. Nothing in the program refers to it, and the used attribute keeps the
// compiler from dropping it.
__attribute__((section(".isr_vector"), used)) constinit const auto g_pfnVectors =
    Vectors<35>(ResetISR, IntDefaultHandler, {{3, FaultISR}, {11, SvcHandler}, {15, SysTickHandler}, {16, Irq16Handler}, {17, Irq17Handler}, {18, Irq18Handler}});
