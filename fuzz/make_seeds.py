#!/usr/bin/env python3
"""Writes the handmade seeds of fuzz/corpus/ (run from anywhere). The ELF corpus also holds the
shipped image and the emulated core's test image without their debug sections:
    arm-none-eabi-strip --strip-debug -o fuzz/corpus/elf_image/firmware.elf build/bin/firmware.elf
    arm-none-eabi-strip --strip-debug -o fuzz/corpus/elf_image/core-test-image.elf \\
        build/bin/test-image-core.elf
"""
import os
import struct

CORPUS = os.path.join(os.path.dirname(os.path.abspath(__file__)), 'corpus')


def write(target, name, data):
    with open(os.path.join(CORPUS, target, name), 'wb') as f:
        f.write(data)


def elf(segments, symbols=None, reset=0x101):
    """An ARM executable: ELF header, program headers, segment bytes, then symbols, their strings
    and the section headers that name them."""
    ehsize, phsize, shsize = 52, 32, 40
    off = ehsize + phsize * len(segments)
    body = bytearray()
    phdrs = b''
    for vaddr, paddr, data, memsz in segments:
        phdrs += struct.pack('<8I', 1, off + len(body), vaddr, paddr, len(data), max(memsz, len(data)), 7, 4)
        body += data
    shdrs, shnum, shoff = b'', 0, 0
    if symbols:
        strtab = b'\0'
        syms = bytes(16)
        for name, value, size, typ, bind in symbols:
            syms += struct.pack('<IIIBBH', len(strtab), value, size, (bind << 4) | typ, 0, 1)
            strtab += name + b'\0'
        symoff = off + len(body)
        body += syms
        stroff = off + len(body)
        body += strtab
        while len(body) % 4:
            body += b'\0'
        shoff = off + len(body)
        shdrs = bytes(shsize)
        shdrs += struct.pack('<10I', 0, 2, 0, 0, symoff, len(syms), 2, 1, 4, 16)  # SYMTAB, strings in 2
        shdrs += struct.pack('<10I', 0, 3, 0, 0, stroff, len(strtab), 0, 0, 1, 0)  # STRTAB
        shnum = 3
    eh = b'\x7fELF' + bytes([1, 1, 1]) + bytes(9)
    eh += struct.pack('<HHIIIIIHHHHHH', 2, 40, 1, reset, ehsize, shoff, 0x05000400, ehsize, phsize,
                      len(segments), shsize, shnum, 0)
    return eh + phdrs + bytes(body) + shdrs


def elf_seeds():
    # Stack top, reset vector and two more vectors, then a branch-to-self and a return at 0x100.
    flash = struct.pack('<5I', 0x20008000, 0x101, 0x105, 0x105, 0) + bytes(0x100 - 20)
    flash += struct.pack('<2I', 0xE7FEE7FE, 0x4770BF00)
    symbols = [(b'ResetISR', 0x101, 4, 2, 1), (b'_Z12WS2812updatev', 0x105, 2, 2, 1),
               (b'g_ulValue', 0x20000000, 4, 1, 0), (b'$t', 0x100, 0, 0, 0),
               (b'_ZL13fManualColors', 0x20000004, 8, 1, 0)]
    write('elf_image', 'minimal.elf',
          elf([(0, 0, flash, 0), (0x20000000, 0x108, struct.pack('<I', 0x12345678), 64)], symbols))
    write('elf_image', 'no-symbols.elf', elf([(0, 0, flash, 0), (0x20000000, 0, b'', 0x8000)]))


def console_seeds():
    # (control, character) pairs: see fuzz/console_input.cpp.
    def typed(text, control=0):
        return bytes(b for ch in text.encode('latin-1') for b in (control, ch))
    write('console_input', 'line-ends', typed('a\r\nb\rc\nd\r'))
    write('console_input', 'editing', typed('ab\b\bc\x7f\x1b\r\b\n'))
    write('console_input', 'back-to-back', typed('hello world\r', 0x10) + typed('x'))
    write('console_input', 'echo-toggles', bytes([0x20, ord('a'), 0, ord('\r'), 0x20, ord('\n'), 0x20, ord('\n')]))
    write('console_input', 'reader-takes', typed('abc') + bytes([0xC0, ord('d'), 0x40, ord('\r'), 0x05, ord('e')]))
    write('console_input', 'full-ring', typed('x' * 130, 0x10) + typed('\b\r'))


def printf_seeds():
    # Format, NUL, then the arguments: 4 bytes a number, a length byte and its bytes a string.
    def num(v):
        return struct.pack('<I', v & 0xFFFFFFFF)

    def s(t):
        return bytes([len(t)]) + t
    write('uart_printf', 'greeting', b'Welcome to the LM4F120 decorative LED lamp!\n\0')
    write('uart_printf', 'numbers', b'%d %5d %05d %010d %u %x %08x %X\0' + num(-42) + num(-42) + num(-5) +
          num(-12345) + num(0xFFFFFFFF) + num(255) + num(0x4000C000) + num(0xABC))
    write('uart_printf', 'wide', b'%25d|%025d|%24u|%16d|%20x\0' + num(0x80000000) + num(0x80000000) +
          num(0xFFFFFFFF) + num(5) + num(0xABC))
    write('uart_printf', 'strings', b'%s|%5s|%2s|%c%c\0' + s(b'abc') + s(b'ab') + s(b'a\nb') + num(65) + num(10))
    write('uart_printf', 'unknown', b'%q %ld%d %-5d %.2f 100%% ab%12\0' + num(5) + num(42))
    write('uart_printf', 'cut', b'100%')


if __name__ == '__main__':
    elf_seeds()
    console_seeds()
    printf_seeds()
