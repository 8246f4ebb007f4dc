// Synchronous serial interface (SSI): register offsets from a port's base address and bit fields.
#pragma once

#define SSI_O_CR0 0x00000000    // control 0: serial clock rate, phase, polarity, format, size
#define SSI_O_CR1 0x00000004    // control 1: end of transmission, mode, enable, loopback
#define SSI_O_DR 0x00000008     // data
#define SSI_O_SR 0x0000000C     // status
#define SSI_O_CPSR 0x00000010   // clock prescale
#define SSI_O_IM 0x00000014     // interrupt mask
#define SSI_O_RIS 0x00000018    // raw interrupt status
#define SSI_O_MIS 0x0000001C    // masked interrupt status
#define SSI_O_ICR 0x00000020    // interrupt clear
#define SSI_O_DMACTL 0x00000024 // DMA control
#define SSI_O_CC 0x00000FC8     // clock configuration

// SSI_O_CR0
#define SSI_CR0_SCR_M 0x0000FF00 // serial clock rate
#define SSI_CR0_SCR_S 8
#define SSI_CR0_SPH 0x00000080   // clock phase
#define SSI_CR0_SPO 0x00000040   // clock polarity
#define SSI_CR0_FRF_M 0x00000030 // frame format
#define SSI_CR0_FRF_SPI 0x00000000
#define SSI_CR0_FRF_1 0x00000010
#define SSI_CR0_FRF_2 0x00000020
#define SSI_CR0_DSS_M 0x0000000F // data size select: bits per frame - 1

// SSI_O_CR1
#define SSI_CR1_EOT 0x00000010 // TXRIS means "transmission done" instead of "FIFO half empty"
#define SSI_CR1_SOD 0x00000008 // slave output disable
#define SSI_CR1_MS 0x00000004  // 1: slave
#define SSI_CR1_SSE 0x00000002 // port enable
#define SSI_CR1_LBM 0x00000001 // loopback

// SSI_O_SR
#define SSI_SR_BSY 0x00000010 // busy
#define SSI_SR_RFF 0x00000008 // receive FIFO full
#define SSI_SR_RNE 0x00000004 // receive FIFO not empty
#define SSI_SR_TNF 0x00000002 // transmit FIFO not full
#define SSI_SR_TFE 0x00000001 // transmit FIFO empty

// SSI_O_CPSR
#define SSI_CPSR_CPSDVSR_M 0x000000FF // clock prescale divisor, even, 2 to 254

// SSI_O_IM, SSI_O_RIS, SSI_O_MIS
#define SSI_IM_TXIM 0x00000008  // transmit FIFO half empty or less
#define SSI_IM_RXIM 0x00000004  // receive FIFO half full or more
#define SSI_IM_RTIM 0x00000002  // receive timeout
#define SSI_IM_RORIM 0x00000001 // receive overrun
#define SSI_RIS_TXRIS 0x00000008
#define SSI_RIS_RXRIS 0x00000004
#define SSI_RIS_RTRIS 0x00000002
#define SSI_RIS_RORRIS 0x00000001

// SSI_O_ICR: only the latched sources clear
#define SSI_ICR_RTIC 0x00000002
#define SSI_ICR_RORIC 0x00000001

// SSI_O_DMACTL
#define SSI_DMACTL_TXDMAE 0x00000002
#define SSI_DMACTL_RXDMAE 0x00000001

// SSI_O_CC
#define SSI_CC_CS_M 0x0000000F
#define SSI_CC_CS_SYSPLL 0x00000000 // system clock
#define SSI_CC_CS_PIOSC 0x00000005  // precision internal oscillator
