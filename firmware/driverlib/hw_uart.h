// UART registers: offsets from a UART's base address and their bit fields.
#pragma once

#define UART_O_DR 0x000        // data, with the receive error bits of the character read
#define UART_O_RSR 0x004       // receive status (read)
#define UART_O_ECR 0x004       // error clear (write)
#define UART_O_FR 0x018        // flags
#define UART_O_ILPR 0x020      // IrDA low-power divisor
#define UART_O_IBRD 0x024      // integer baud-rate divisor
#define UART_O_FBRD 0x028      // fractional baud-rate divisor
#define UART_O_LCRH 0x02C      // line control
#define UART_O_CTL 0x030       // control
#define UART_O_IFLS 0x034      // interrupt FIFO level select
#define UART_O_IM 0x038        // interrupt mask
#define UART_O_RIS 0x03C       // raw interrupt status
#define UART_O_MIS 0x040       // masked interrupt status
#define UART_O_ICR 0x044       // interrupt clear
#define UART_O_DMACTL 0x048    // DMA control
#define UART_O_9BITADDR 0x0A4  // 9-bit self address
#define UART_O_9BITAMASK 0x0A8 // 9-bit self address mask
#define UART_O_PP 0xFC0        // peripheral properties
#define UART_O_CC 0xFC8        // clock configuration

// UART_O_DR
#define UART_DR_OE 0x00000800 // overrun
#define UART_DR_BE 0x00000400 // break
#define UART_DR_PE 0x00000200 // parity
#define UART_DR_FE 0x00000100 // framing
#define UART_DR_DATA_M 0x000000FF

// UART_O_RSR / UART_O_ECR
#define UART_RSR_OE 0x00000008
#define UART_RSR_BE 0x00000004
#define UART_RSR_PE 0x00000002
#define UART_RSR_FE 0x00000001

// UART_O_FR
#define UART_FR_TXFE 0x00000080 // transmit FIFO empty
#define UART_FR_RXFF 0x00000040 // receive FIFO full
#define UART_FR_TXFF 0x00000020 // transmit FIFO full
#define UART_FR_RXFE 0x00000010 // receive FIFO empty
#define UART_FR_BUSY 0x00000008 // transmitting
#define UART_FR_CTS 0x00000001

// UART_O_LCRH
#define UART_LCRH_SPS 0x00000080 // stick parity
#define UART_LCRH_WLEN_M 0x00000060
#define UART_LCRH_WLEN_8 0x00000060
#define UART_LCRH_WLEN_7 0x00000040
#define UART_LCRH_WLEN_6 0x00000020
#define UART_LCRH_WLEN_5 0x00000000
#define UART_LCRH_FEN 0x00000010  // FIFOs enabled
#define UART_LCRH_STP2 0x00000008 // two stop bits
#define UART_LCRH_EPS 0x00000004  // even parity
#define UART_LCRH_PEN 0x00000002  // parity enabled
#define UART_LCRH_BRK 0x00000001  // send break

// UART_O_CTL
#define UART_CTL_CTSEN 0x00008000
#define UART_CTL_RTSEN 0x00004000
#define UART_CTL_RTS 0x00000800
#define UART_CTL_RXE 0x00000200
#define UART_CTL_TXE 0x00000100
#define UART_CTL_LBE 0x00000080
#define UART_CTL_HSE 0x00000020 // baud clock = UART clock / 8 instead of / 16
#define UART_CTL_EOT 0x00000010 // transmit interrupt at the end of transmission
#define UART_CTL_SMART 0x00000008
#define UART_CTL_SIRLP 0x00000004
#define UART_CTL_SIREN 0x00000002
#define UART_CTL_UARTEN 0x00000001

// UART_O_IFLS
#define UART_IFLS_RX_M 0x00000038
#define UART_IFLS_RX1_8 0x00000000
#define UART_IFLS_RX2_8 0x00000008
#define UART_IFLS_RX4_8 0x00000010
#define UART_IFLS_RX6_8 0x00000018
#define UART_IFLS_RX7_8 0x00000020
#define UART_IFLS_TX_M 0x00000007
#define UART_IFLS_TX1_8 0x00000000
#define UART_IFLS_TX2_8 0x00000001
#define UART_IFLS_TX4_8 0x00000002
#define UART_IFLS_TX6_8 0x00000003
#define UART_IFLS_TX7_8 0x00000004

// UART_O_IM, UART_O_RIS, UART_O_MIS, UART_O_ICR: one bit per source
#define UART_INT_BIT9 0x00001000
#define UART_INT_OE 0x00000400
#define UART_INT_BE 0x00000200
#define UART_INT_PE 0x00000100
#define UART_INT_FE 0x00000080
#define UART_INT_RT 0x00000040
#define UART_INT_TX 0x00000020
#define UART_INT_RX 0x00000010
#define UART_INT_DSR 0x00000008
#define UART_INT_DCD 0x00000004
#define UART_INT_CTS 0x00000002
#define UART_INT_RI 0x00000001

// UART_O_DMACTL
#define UART_DMACTL_DMAERR 0x00000004
#define UART_DMACTL_TXDMAE 0x00000002
#define UART_DMACTL_RXDMAE 0x00000001

// UART_O_CC
#define UART_CC_CS_M 0x0000000F
#define UART_CC_CS_SYSCLK 0x00000000
#define UART_CC_CS_PIOSC 0x00000005

// Depth of each FIFO.
#define UART_FIFO_DEPTH 16
