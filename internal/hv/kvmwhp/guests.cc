/*
 * Holds small guest programs as machine code in read-only data and hands each out as a span of
 * bytes. They have to be copied into guest memory to run: two of them write their own descriptor
 * tables, which lie between their labels, and data is addressed relative to rip so that any
 * location works. Results show up as port writes, device memory accesses or values left in RAM.
 * Numeric labels are reused from guest to guest, so 10f means the next label 10 below, which
 * gate_routine places inside the same guest.
 */
#include "internal/hv/kvmwhp/guests.h"

// The guests' code, as the processor sees it; labels mark where each ends.
asm(R"(
  .pushsection .rodata.qzvm_guests, "a"
  .code64

  # Shared by the guests that take interrupts: loading their own GDT and IDT
  # (labels 20 to 23), the routine at label 10 that writes an interrupt gate
  # for vector %ecx to handler %rax, and the tables themselves.
  .macro load_tables
  lea 20f(%rip), %rax
  mov %rax, 21f+2(%rip)
  lgdt 21f(%rip)
  lea 22f(%rip), %rax
  mov %rax, 23f+2(%rip)
  lidt 23f(%rip)
  .endm

  .macro gate_routine
10:
  lea 22f(%rip), %rdi
  shl $4, %rcx
  add %rcx, %rdi
  mov %ax, (%rdi)
  movw $0x10, 2(%rdi)
  movw $0x8E00, 4(%rdi)
  shr $16, %rax
  mov %ax, 6(%rdi)
  shr $16, %rax
  mov %eax, 8(%rdi)
  movl $0, 12(%rdi)
  ret
  .endm

  .macro tables
  .balign 16
20:
  .quad 0
  .quad 0
  .quad 0x00AF9A000000FFFF
  .quad 0x00CF92000000FFFF
21:
  .word 31
  .quad 0
  .balign 16
23:
  .word 0x40 * 16 - 1
  .quad 0
  .balign 16
22:
  .fill 0x40 * 16, 1, 0
  .endm

  .globl qzvm_guest_port, qzvm_guest_port_end
qzvm_guest_port:
  mov $0x68, %al
  out %al, $0xE9
  mov $0x69, %al
  out %al, $0xE9
  lea 9f(%rip), %rsi
  mov $3, %ecx
  mov $0xE9, %dx
  rep outsb
  in $0x60, %al
  out %al, $0xE9
  mov $0x11223344, %eax
  out %eax, %dx
  hlt
9:
  .ascii "abc"
qzvm_guest_port_end:

  .globl qzvm_guest_mmio, qzvm_guest_mmio_end
qzvm_guest_mmio:
  mov $0xD0000000, %ebx
  movl $0x12345678, (%rbx)
  movb $0xAB, 4(%rbx)
  mov 8(%rbx), %rax
  mov $0x200000, %edi
  mov %rax, (%rdi)
  hlt
qzvm_guest_mmio_end:

  .globl qzvm_guest_irq, qzvm_guest_irq_end
qzvm_guest_irq:
  load_tables
  lea 30f(%rip), %rax
  mov $0x30, %ecx
  call 10f
  lea 31f(%rip), %rax
  mov $0x31, %ecx
  call 10f
  lea 32f(%rip), %rax
  mov $0x32, %ecx
  call 10f
  mov $0xFEE00000, %esi
  movl $0x1FF, 0xF0(%rsi)
  mov $0x52, %al
  out %al, $0xE9
  sti
1:
  hlt
  jmp 1b

  gate_routine

30:
  mov $0x45, %al
  out %al, $0xE9
  mov $0xFEE00000, %esi
  movl $0, 0xB0(%rsi)
  cli
  hlt
31:
  mov $0x4C, %al
  out %al, $0xE9
  mov $0xFEE00000, %esi
  movl $0, 0xB0(%rsi)
  mov $0x44, %al
  out %al, $0xE9
  cli
  hlt
32:
  mov $0xFEE00000, %esi
  mov 0x110(%rsi), %eax
  bt $18, %eax
  mov $0x58, %al
  jnc 33f
  mov $0x53, %al
33:
  out %al, $0xE9
  cli
  hlt

  tables
qzvm_guest_irq_end:

  .globl qzvm_guest_spin, qzvm_guest_spin_end
qzvm_guest_spin:
  mov $0x200000, %edi
1:
  incq (%rdi)
  jmp 1b
qzvm_guest_spin_end:

  .globl qzvm_guest_cpuid, qzvm_guest_cpuid_end
qzvm_guest_cpuid:
  mov $0x200000, %edi
  mov $0x40000000, %r8d
1:
  mov %r8d, %eax
  xor %ecx, %ecx
  cpuid
  mov %eax, (%rdi)
  mov %ebx, 4(%rdi)
  mov %ecx, 8(%rdi)
  mov %edx, 12(%rdi)
  add $16, %rdi
  inc %r8d
  cmp $0x40000002, %r8d
  jne 1b
  mov $1, %eax
  xor %ecx, %ecx
  cpuid
  mov %ecx, (%rdi)
  mov $0x80000001, %eax
  xor %ecx, %ecx
  cpuid
  mov %ecx, 4(%rdi)
  hlt
qzvm_guest_cpuid_end:

  .globl qzvm_guest_real, qzvm_guest_real_end
qzvm_guest_real:
  .code16
  mov $0x42, %al
  out %al, $0xE9
  hlt
  .code64
qzvm_guest_real_end:

  # Long mode at any address. r13 is the phase, r12 the interrupts it counted.
  # Phase 1: the timer on I/O APIC pin 2 (vector 0x30) prints "A" five times;
  # phase 2: the timer on 8259 line 0 (vector 0x20) prints "P" five times;
  # phase 3: after "W", level-triggered pin 5 (vector 0x25) prints "L" twice.
  # Ticks that arrive in another phase, or beyond the count, print nothing.
  .globl qzvm_board_guest, qzvm_board_guest_end
qzvm_board_guest:
  load_tables
  lea 40f(%rip), %rax
  mov $0x30, %ecx
  call 10f
  lea 41f(%rip), %rax
  mov $0x20, %ecx
  call 10f
  lea 42f(%rip), %rax
  mov $0x25, %ecx
  call 10f
  mov $0xFEE00000, %esi
  movl $0x1FF, 0xF0(%rsi)
  xor %r12, %r12
  xor %r13, %r13

  # The UART's scratch register must hold what was written.
  mov $0x3FF, %dx
  mov $0x5A, %al
  out %al, %dx
  in %dx, %al
  cmp $0x5A, %al
  jne 99f
  lea 95f(%rip), %rsi
  call 70f

  # 8259 pair: ICW1-4 with bases 0x20 and 0x28, everything masked.
  mov $0x11, %al
  out %al, $0x20
  mov $0x20, %al
  out %al, $0x21
  mov $0x04, %al
  out %al, $0x21
  mov $0x01, %al
  out %al, $0x21
  mov $0x11, %al
  out %al, $0xA0
  mov $0x28, %al
  out %al, $0xA1
  mov $0x02, %al
  out %al, $0xA1
  mov $0x01, %al
  out %al, $0xA1
  mov $0xFF, %al
  out %al, $0x21
  out %al, $0xA1

  # I/O APIC pin 2: vector 0x30, edge, unmasked.
  mov $0xFEC00000, %edi
  movl $0x15, (%rdi)
  movl $0, 0x10(%rdi)
  movl $0x14, (%rdi)
  movl $0x30, 0x10(%rdi)

  # 8254 channel 0, mode 2, 11932: 100 Hz.
  mov $0x34, %al
  out %al, $0x43
  mov $0x9C, %al
  out %al, $0x40
  mov $0x2E, %al
  out %al, $0x40

  mov $1, %r13
  sti
1:
  hlt
  cmp $5, %r12
  jb 1b
  cli
  movl $0x14, (%rdi)
  movl $0x10030, 0x10(%rdi)
  mov $0xFE, %al
  out %al, $0x21
  lea 96f(%rip), %rsi
  call 70f
  xor %r12, %r12
  mov $2, %r13
  sti
2:
  hlt
  cmp $5, %r12
  jb 2b
  cli
  mov $0xFF, %al
  out %al, $0x21
  lea 96f(%rip), %rsi
  call 70f

  # I/O APIC pin 5: vector 0x25, level, unmasked; the host raises it on "W".
  movl $0x1B, (%rdi)
  movl $0, 0x10(%rdi)
  movl $0x1A, (%rdi)
  movl $0xA025, 0x10(%rdi)
  xor %r12, %r12
  mov $3, %r13
  lea 97f(%rip), %rsi
  call 70f
  sti
3:
  hlt
  cmp $2, %r12
  jb 3b
  cli
  lea 98f(%rip), %rsi
  call 70f
  hlt

99:
  cli
  hlt

  # Handlers: print when in their phase and under their count, then end the
  # interrupt at the local APIC (the I/O APIC's) or at the 8259 (its own).
40:
  push %rbx
  mov $0x41, %bl
  cmp $1, %r13
  jne 49f
  cmp $5, %r12
  jae 49f
  jmp 48f
  # The 8259's own is ended at the 8259 alone, as an operating system does:
  # a vector left in service at the local APIC would block every vector of
  # its class and below, and phase 3 would never see its line.
41:
  push %rbx
  push %rax
  mov $0x20, %al
  out %al, $0x20
  pop %rax
  cmp $2, %r13
  jne 47f
  cmp $5, %r12
  jae 47f
  mov $0x50, %bl
  call 60f
  inc %r12
47:
  pop %rbx
  iretq
42:
  push %rbx
  mov $0x4C, %bl
  cmp $3, %r13
  jne 49f
  cmp $2, %r12
  jae 49f
48:
  call 60f
  inc %r12
49:
  push %rsi
  mov $0xFEE00000, %esi
  movl $0, 0xB0(%rsi)
  pop %rsi
  pop %rbx
  iretq

  # putc %bl: wait for the transmit holding register, then send.
60:
  push %rax
  push %rdx
  mov $0x3FD, %dx
61:
  in %dx, %al
  test $0x20, %al
  jz 61b
  mov $0x3F8, %dx
  mov %bl, %al
  out %al, %dx
  pop %rdx
  pop %rax
  ret

  # puts (%rsi), zero-terminated.
70:
  push %rbx
  push %rsi
71:
  movb (%rsi), %bl
  test %bl, %bl
  jz 72f
  call 60b
  inc %rsi
  jmp 71b
72:
  pop %rsi
  pop %rbx
  ret

  gate_routine

95:
  .asciz "board\r\n"
96:
  .asciz "\r\n"
97:
  .asciz "W"
98:
  .asciz "\r\ndone\r\n"

  tables
qzvm_board_guest_end:

  .popsection
)");

// The names are labels: declared as arrays, each stands for its address, whereas a pointer would
// be loaded from the code bytes themselves. C linkage matches the plain label names.
extern "C" const uint8_t qzvm_guest_port[], qzvm_guest_port_end[];
extern "C" const uint8_t qzvm_guest_mmio[], qzvm_guest_mmio_end[];
extern "C" const uint8_t qzvm_guest_irq[], qzvm_guest_irq_end[];
extern "C" const uint8_t qzvm_guest_spin[], qzvm_guest_spin_end[];
extern "C" const uint8_t qzvm_guest_cpuid[], qzvm_guest_cpuid_end[];
extern "C" const uint8_t qzvm_guest_real[], qzvm_guest_real_end[];
extern "C" const uint8_t qzvm_board_guest[], qzvm_board_guest_end[];

namespace guests {

namespace {
// The end label stands just past the last byte, so the difference is the size. The span refers to
// static data and stays valid for the life of the program.
std::span<const uint8_t> between(const uint8_t* begin, const uint8_t* end) {
  return std::span<const uint8_t>(begin, static_cast<size_t>(end - begin));
}
}  // namespace

// The string for rep outsb lies after hlt but before the end label, so it is copied along with the
// code; past the label it would be left behind.
std::span<const uint8_t> Port() { return between(qzvm_guest_port, qzvm_guest_port_end); }
// The device accesses cause exits only if 0xD0000000 is left without RAM, while 0x200000 must be
// RAM.
std::span<const uint8_t> MMIO() { return between(qzvm_guest_mmio, qzvm_guest_mmio_end); }
// Needs a stack, since it calls the gate routine and takes interrupts, and writable memory for its
// tables. Vector 0x32 is 50, that is 32 + 18, so its handler tests bit 18 of the in-service word
// at 0x110, which covers vectors 32 to 63. The IDT has 64 gates, so vectors must stay below 0x40.
std::span<const uint8_t> Interrupts() { return between(qzvm_guest_irq, qzvm_guest_irq_end); }
// Never halts, so the host must cancel the run; the growing counter shows that the guest was
// running.
std::span<const uint8_t> Spin() { return between(qzvm_guest_spin, qzvm_guest_spin_end); }
// Two leaves of 16 bytes fill 0x200000 to 0x20001F, so ECX of leaf 1 lands at 0x200020 and ECX of
// leaf 0x80000001 at 0x200024.
std::span<const uint8_t> CPUID() { return between(qzvm_guest_cpuid, qzvm_guest_cpuid_end); }
// Assembled as 16-bit code, five bytes in all: two for mov, two for out, one for hlt. It uses no
// memory or stack.
std::span<const uint8_t> RealMode() { return between(qzvm_guest_real, qzvm_guest_real_end); }
// A full pass prints board, AAAAA, PPPPP, WLL and done, each on its own line. The count in r12
// caps each phase, so late timer ticks cannot alter the text. If the UART's scratch register does
// not return 0x5A, the guest halts before printing anything. The host has to raise pin 5 once it
// sees W, or phase 3 never ends.
std::span<const uint8_t> Board() { return between(qzvm_board_guest, qzvm_board_guest_end); }

}  // namespace guests
