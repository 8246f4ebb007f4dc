#!/usr/bin/env python3
"""Flash, RAM and worst-case stack of the firmware image, printed after the link.

Flash is the flashable image (vector table, code, constants, the initial data image); static RAM
is SRAM from its start to the end of the zero-filled data. The worst-case stack comes from the
compiler's call graph with every function's frame (-fcallgraph-info=su, the same figures as the
.su files), completed from the image's disassembly for the library code the compiler did not see.
The deepest foreground path is added to the deepest interrupt handler path and its exception frame:
all interrupts run at one priority level, so no handler pre-empts another. The fault handlers stop
the system for good, so what they would stack on top is not counted. The headline leaves out the
library paths that the firmware's own arguments never reach (NOT_TAKEN); the deepest path through
them is reported on a line of its own, and counted when checking that the image fits the chip.

Exit status 1 when the image does not fit the chip: more than 256 KiB of flash, or static RAM and
the worst-case stack together more than 32 KiB. The budgets below are reported, not enforced.
"""
import argparse
import glob
import os
import re
import struct
import subprocess
import sys

FLASH_SIZE = 256 * 1024
SRAM_BASE = 0x20000000
SRAM_SIZE = 32 * 1024
# Flash: the light with its console commands takes about 13 KiB, 2.8 KiB of it the C library's
# large-argument sine reduction that the colour wheel never reaches; 16 KiB leaves room to grow and
# is still a sixteenth of the chip's flash.
BUDGET_FLASH = 16 * 1024
BUDGET_RAM = 3 * 1024
BUDGET_STACK = 512
# Library paths that the firmware's arguments never take: a second figure leaves them out.
NOT_TAKEN = {
    '__kernel_rem_pio2f': "sinf's reduction of arguments above 2^7 pi/2 (the colour wheel's "
                          "arguments stay below 8)",
}
# Exception entry with the floating-point context stacked (automatic stacking on, not lazy): 26
# words, plus 4 bytes when the processor realigns the stack to 8 bytes.
EXCEPTION_FRAME = 26 * 4 + 4


# ---------------------------------------------------------------- the ELF file

class Elf:
    def __init__(self, path):
        with open(path, 'rb') as f:
            self.data = f.read()
        d = self.data
        if d[:4] != b'\x7fELF' or d[4] != 1 or d[5] != 1:
            raise SystemExit(f'{path}: not a 32-bit little-endian ELF file')
        shoff, = struct.unpack_from('<I', d, 0x20)
        shentsize, shnum, shstrndx = struct.unpack_from('<HHH', d, 0x2E)
        raw = [struct.unpack_from('<IIIIIIIIII', d, shoff + i * shentsize) for i in range(shnum)]
        names = raw[shstrndx]
        self.sections = []
        for (name, typ, flags, addr, off, size, link, info, align, entsize) in raw:
            self.sections.append(dict(name=self._str(names[4], name), type=typ, flags=flags,
                                      addr=addr, offset=off, size=size, link=link, entsize=entsize))
        self.symbols = {}
        for s in self.sections:
            if s['type'] == 2:  # SHT_SYMTAB
                strtab = self.sections[s['link']]['offset']
                for i in range(s['size'] // 16):
                    name, value, size, info, other, shndx = struct.unpack_from(
                        '<IIIBBH', d, s['offset'] + i * 16)
                    if name:
                        self.symbols.setdefault(self._str(strtab, name), (value, size, info & 0xF))

    def _str(self, base, off):
        end = self.data.index(b'\0', base + off)
        return self.data[base + off:end].decode()

    def section(self, name):
        return next((s for s in self.sections if s['name'] == name), None)

    def bytes_of(self, name):
        s = self.section(name)
        return self.data[s['offset']:s['offset'] + s['size']]


# ---------------------------------------------------------------- call graph and frames

def read_callgraph(objdir):
    """Frames and call edges from the compiler's .ci files."""
    frames, edges, dynamic = {}, {}, set()
    node = re.compile(r'node: \{ title: "([^"]+)" label: "([^"]*)"')
    edge = re.compile(r'edge: \{ sourcename: "([^"]+)" targetname: "([^"]+)"')
    for path in glob.glob(os.path.join(objdir, '**', '*.ci'), recursive=True):
        with open(path) as f:
            for line in f:
                m = node.match(line)
                if m:
                    name = m.group(1).split(':')[-1]
                    su = re.search(r'\\n(\d+) bytes \((\w+)', m.group(2))
                    if su:
                        frames[name] = int(su.group(1))
                        if su.group(2) != 'static':
                            dynamic.add(name)
                    continue
                m = edge.match(line)
                if m:
                    src, dst = (n.split(':')[-1] for n in m.groups())
                    edges.setdefault(src, set()).add(dst)
    return frames, edges, dynamic


def read_disassembly(elf_path, tools):
    """Frames and direct calls of every function in the image, from its disassembly.

    A frame is every push and stack-pointer decrement of the function added up, wherever it lies
    (library code often pushes only after its early returns): an upper bound."""
    out = subprocess.run([tools + 'objdump', '-d', '--no-show-raw-insn', elf_path],
                         check=True, capture_output=True, text=True).stdout
    frames, calls, indirect, starts = {}, {}, set(), {}
    current = None
    head = re.compile(r'^([0-9a-f]+) <([^>]+)>:$')
    insn = re.compile(r'^\s*[0-9a-f]+:\s+(\S+)\s*(.*)$')
    for line in out.splitlines():
        m = head.match(line)
        if m:
            current = m.group(2)
            starts[int(m.group(1), 16)] = current
            frames[current] = 0
            calls[current] = set()
            continue
        m = insn.match(line)
        if not m or current is None:
            continue
        op, args = m.group(1), m.group(2)
        target = re.search(r'<([^>+]+)>', args)
        if op in ('bl', 'blx') and target:
            calls[current].add(target.group(1))
        elif op.startswith('b') and not op.startswith('bic') and target and \
                target.group(1) != current and '+' not in args.split('<')[1]:
            calls[current].add(target.group(1))  # a tail call into another function
        elif op in ('blx',) or (op == 'bx' and 'lr' not in args):
            indirect.add(current)
        if op in ('push', 'push.w') or (op.startswith('stmdb') and args.startswith('sp!')):
            frames[current] += 4 * count_regs(args)
        elif op.startswith('vpush'):
            frames[current] += (8 if '{d' in args else 4) * count_regs(args)
        elif op.startswith('sub') and re.match(r'sp,\s*(sp,\s*)?#', args):
            frames[current] += int(re.search(r'#(\d+)', args).group(1))
    return frames, calls, indirect, starts


def count_regs(args):
    regs = 0
    for part in re.search(r'\{([^}]*)\}', args).group(1).split(','):
        part = part.strip()
        if '-' in part:
            a, b = part.split('-')
            regs += int(re.sub(r'\D', '', b)) - int(re.sub(r'\D', '', a)) + 1
        elif part:
            regs += 1
    return regs


def worst_path(root, frame, callees):
    """Deepest path from `root`: (bytes, [functions]); None for a recursive graph."""
    memo, active = {}, set()

    def walk(f):
        if f in memo:
            return memo[f]
        if f in active:
            raise RecursionError(f)
        active.add(f)
        best = (0, [])
        for c in sorted(callees(f)):
            best = max(best, walk(c))
        active.discard(f)
        memo[f] = (frame(f) + best[0], [f] + best[1])
        return memo[f]

    try:
        return walk(root)
    except RecursionError as e:
        return None, [f'recursion through {e}']


def demangle(names, tools):
    out = subprocess.run([tools + 'c++filt'], input='\n'.join(names), check=True,
                         capture_output=True, text=True).stdout.split('\n')
    return dict(zip(names, out))


# ---------------------------------------------------------------- report

def kib(n):
    return f'{n} B ({n / 1024:.2f} KiB)'


def main():
    ap = argparse.ArgumentParser(description=__doc__.split('\n')[0])
    ap.add_argument('--elf', required=True)
    ap.add_argument('--bin', required=True)
    ap.add_argument('--map', required=True)
    ap.add_argument('--objects', required=True, help='object directory with the .ci/.su files')
    ap.add_argument('--tools', default='arm-none-eabi-')
    a = ap.parse_args()

    elf = Elf(a.elf)
    flash = os.path.getsize(a.bin)
    sym = lambda n: elf.symbols[n][0]
    data = sym('_edata') - sym('_data')
    bss = sym('_ebss') - sym('_bss')
    static_ram = sym('_ebss') - SRAM_BASE

    # Stack: the compiler's frames where it has them, the disassembly's for the rest.
    ci_frames, ci_edges, dynamic = read_callgraph(a.objects)
    dis_frames, dis_calls, indirect, starts = read_disassembly(a.elf, a.tools)
    frame = lambda f: ci_frames.get(f, dis_frames.get(f, 0))
    callees = lambda f: (ci_edges.get(f, set()) | dis_calls.get(f, set())) - {'__indirect_call'}
    indirect |= {f for f, e in ci_edges.items() if '__indirect_call' in e}

    vectors = elf.bytes_of('.isr_vector')
    entries = struct.unpack('<%dI' % (len(vectors) // 4), vectors)
    handlers = []
    for n, v in enumerate(entries[1:], start=1):
        name = starts.get(v & ~1)
        if v and name and name not in handlers:
            handlers.append(name)
    reset = starts.get(entries[1] & ~1)
    faults = [starts.get(entries[2] & ~1), starts.get(entries[3] & ~1)]  # NMI, hard fault

    def worst(callees):
        fg = worst_path(reset, frame, callees)
        isr = [worst_path(h, frame, callees) for h in handlers if h != reset and h not in faults]
        worst_isr = max(isr, key=lambda v: -1 if v[0] is None else v[0], default=(0, []))
        if fg[0] is None or worst_isr[0] is None:
            return None, fg, worst_isr
        return fg[0] + EXCEPTION_FRAME + worst_isr[0], fg, worst_isr

    # The headline is the paths the firmware takes; the deepest path through code it never reaches
    # with its own arguments comes on a line of its own.
    stack, fg, worst_isr = worst(lambda f: callees(f) - set(NOT_TAKEN))
    all_stack, all_fg, all_isr = worst(callees)

    names = demangle(sorted({*fg[1], *worst_isr[1], *all_fg[1], *all_isr[1], *indirect}), a.tools)
    path = lambda p: ' > '.join(f'{names.get(f, f)} {frame(f)}' for f in p)
    over = lambda v, b: '' if v <= b else '  OVER BUDGET'

    print(f'firmware.elf: flash {kib(flash)} of 256 KiB, budget {BUDGET_FLASH // 1024} KiB'
          f'{over(flash, BUDGET_FLASH)}')
    # Alignment gaps in SRAM (between sections and between objects), and the object whose alignment
    # opened each.
    ram_objects = sorted((v, sz, n) for n, (v, sz, t) in elf.symbols.items()
                         if t == 1 and sz and SRAM_BASE <= v < SRAM_BASE + SRAM_SIZE)
    gaps, end = [], sym('_data')
    for v, sz, n in ram_objects:
        if v - end >= 64:
            gaps.append((v, v - end, n))
        end = max(end, v + sz)
    padding = static_ram - data - bss + sum(g for _, g, _ in gaps)
    print(f'firmware.elf: static RAM {kib(static_ram)} of 32 KiB (.data {data} B, .bss {bss} B; '
          f'{padding} B of it alignment padding), budget {BUDGET_RAM // 1024} KiB'
          f'{over(static_ram, BUDGET_RAM)}')
    if stack is None:
        print('firmware.elf: worst-case stack unbounded: ' + path(fg[1] if fg[0] is None else worst_isr[1]))
    else:
        print(f'firmware.elf: worst-case stack {stack} B on the paths the firmware takes, '
              f'budget {BUDGET_STACK} B{over(stack, BUDGET_STACK)}')
        print(f'  foreground {fg[0]} B: {path(fg[1])}')
        print(f'  + exception frame {EXCEPTION_FRAME} B + interrupt {worst_isr[0]} B: {path(worst_isr[1])}')
        untaken = [f for f in NOT_TAKEN if f in all_fg[1] or f in all_isr[1]]
        if untaken and all_stack is not None and all_stack > stack:
            print(f'  {all_stack} B through a path the firmware never takes: ' +
                  '; '.join(f'{f}, {NOT_TAKEN[f]}' for f in untaken))
    if dynamic:
        print('  dynamic frames (not bounded by the compiler): ' + ', '.join(sorted(dynamic)))
    reached = set()
    for root in [reset, *handlers]:
        todo = [root]
        while todo:
            f = todo.pop()
            if f not in reached:
                reached.add(f)
                todo += callees(f)
    hidden = sorted(f for f in indirect if f in reached)
    if hidden:
        print('  indirect calls not followed, in: ' + ', '.join(names.get(f, f) for f in hidden))

    for v, gap, n in gaps:
        print(f'  {gap} B of padding before {demangle([n], a.tools)[n]} at {v:#010x}')

    if flash > BUDGET_FLASH or static_ram > BUDGET_RAM:
        print(f'  largest objects (see {a.map}):')
        big = sorted(((s, n) for n, (v, s, t) in elf.symbols.items() if t in (1, 2) and s),
                     reverse=True)[:8]
        for s, n in big:
            print(f'    {s:6d} B  {demangle([n], a.tools)[n]}')

    fits = flash <= FLASH_SIZE and static_ram + max(stack or 0, all_stack or 0) <= SRAM_SIZE
    if not fits:
        print('error: the image does not fit the LM4F120H5QR (256 KiB flash, 32 KiB SRAM)',
              file=sys.stderr)
        for p in (a.elf, a.bin):
            if os.path.exists(p):
                os.remove(p)
        return 1
    return 0


if __name__ == '__main__':
    sys.exit(main())
