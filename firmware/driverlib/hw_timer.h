// General-purpose timer (GPTM) registers: offsets from a timer's base address and their bit fields.
#pragma once

// Register offsets.
#define TIMER_O_CFG 0x00000000      // configuration
#define TIMER_O_TAMR 0x00000004     // timer A mode
#define TIMER_O_TBMR 0x00000008     // timer B mode
#define TIMER_O_CTL 0x0000000C      // control
#define TIMER_O_SYNC 0x00000010     // synchronise (timer 0 only)
#define TIMER_O_IMR 0x00000018      // interrupt mask
#define TIMER_O_RIS 0x0000001C      // raw interrupt status
#define TIMER_O_MIS 0x00000020      // masked interrupt status
#define TIMER_O_ICR 0x00000024      // interrupt clear
#define TIMER_O_TAILR 0x00000028    // timer A interval load
#define TIMER_O_TBILR 0x0000002C    // timer B interval load
#define TIMER_O_TAMATCHR 0x00000030 // timer A match
#define TIMER_O_TBMATCHR 0x00000034 // timer B match
#define TIMER_O_TAPR 0x00000038     // timer A prescale
#define TIMER_O_TBPR 0x0000003C     // timer B prescale
#define TIMER_O_TAPMR 0x00000040    // timer A prescale match
#define TIMER_O_TBPMR 0x00000044    // timer B prescale match
#define TIMER_O_TAR 0x00000048      // timer A counter
#define TIMER_O_TBR 0x0000004C      // timer B counter
#define TIMER_O_TAV 0x00000050      // timer A value
#define TIMER_O_TBV 0x00000054      // timer B value

// TIMER_O_CFG: configuration.
#define TIMER_CFG_32_BIT_TIMER 0x00000000 // 32-bit timer
#define TIMER_CFG_32_BIT_RTC 0x00000001   // 32-bit real-time clock
#define TIMER_CFG_16_BIT 0x00000004       // two 16-bit halves

// TIMER_O_TAMR: timer A mode.
#define TIMER_TAMR_TAPWMIE 0x00000200     // PWM interrupt enable
#define TIMER_TAMR_TAILD 0x00000100       // load on timeout
#define TIMER_TAMR_TASNAPS 0x00000080     // snapshot mode
#define TIMER_TAMR_TAWOT 0x00000040       // wait on trigger
#define TIMER_TAMR_TAMIE 0x00000020       // match interrupt enable
#define TIMER_TAMR_TACDIR 0x00000010      // count up
#define TIMER_TAMR_TAAMS 0x00000008       // alternate mode select: PWM
#define TIMER_TAMR_TACMR 0x00000004       // capture mode: edge time
#define TIMER_TAMR_TAMR_M 0x00000003      // mode field
#define TIMER_TAMR_TAMR_1_SHOT 0x00000001 // one-shot
#define TIMER_TAMR_TAMR_PERIOD 0x00000002 // periodic
#define TIMER_TAMR_TAMR_CAP 0x00000003    // capture

// TIMER_O_TBMR: timer B mode.
#define TIMER_TBMR_TBPWMIE 0x00000200
#define TIMER_TBMR_TBILD 0x00000100
#define TIMER_TBMR_TBSNAPS 0x00000080
#define TIMER_TBMR_TBWOT 0x00000040
#define TIMER_TBMR_TBMIE 0x00000020
#define TIMER_TBMR_TBCDIR 0x00000010
#define TIMER_TBMR_TBAMS 0x00000008
#define TIMER_TBMR_TBCMR 0x00000004
#define TIMER_TBMR_TBMR_M 0x00000003
#define TIMER_TBMR_TBMR_1_SHOT 0x00000001
#define TIMER_TBMR_TBMR_PERIOD 0x00000002
#define TIMER_TBMR_TBMR_CAP 0x00000003

// TIMER_O_CTL: control.
#define TIMER_CTL_TBPWML 0x00004000 // timer B PWM output inverted
#define TIMER_CTL_TBOTE 0x00002000  // timer B output trigger enable
#define TIMER_CTL_TBEVENT_M 0x00000C00
#define TIMER_CTL_TBSTALL 0x00000200 // timer B stalls in debug
#define TIMER_CTL_TBEN 0x00000100    // timer B enable
#define TIMER_CTL_TAPWML 0x00000040  // timer A PWM output inverted
#define TIMER_CTL_TAOTE 0x00000020
#define TIMER_CTL_RTCEN 0x00000010
#define TIMER_CTL_TAEVENT_M 0x0000000C
#define TIMER_CTL_TASTALL 0x00000002
#define TIMER_CTL_TAEN 0x00000001 // timer A enable

// TIMER_O_IMR, TIMER_O_RIS, TIMER_O_MIS, TIMER_O_ICR: interrupt sources.
#define TIMER_IMR_WUEIM 0x00010000  // write update error
#define TIMER_IMR_TBMIM 0x00000800  // timer B match
#define TIMER_IMR_CBEIM 0x00000400  // timer B capture event
#define TIMER_IMR_CBMIM 0x00000200  // timer B capture match
#define TIMER_IMR_TBTOIM 0x00000100 // timer B timeout
#define TIMER_IMR_TAMIM 0x00000010  // timer A match
#define TIMER_IMR_RTCIM 0x00000008  // RTC
#define TIMER_IMR_CAEIM 0x00000004  // timer A capture event
#define TIMER_IMR_CAMIM 0x00000002  // timer A capture match
#define TIMER_IMR_TATOIM 0x00000001 // timer A timeout
#define TIMER_RIS_TBTORIS 0x00000100
#define TIMER_RIS_TATORIS 0x00000001
#define TIMER_ICR_TBTOCINT 0x00000100
#define TIMER_ICR_TATOCINT 0x00000001
