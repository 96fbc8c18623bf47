#include "internal/hv/kvmwhp/guests.h"

// The guests' code, as the processor sees it; labels mark where each ends.
asm(R"(
  .pushsection .rodata.qzvm_guests, "a"
  .code64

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
  lea 20f(%rip), %rax
  mov %rax, 21f+2(%rip)
  lgdt 21f(%rip)
  lea 22f(%rip), %rax
  mov %rax, 23f+2(%rip)
  lidt 23f(%rip)
  lea 30f(%rip), %rax
  mov $0x30, %ecx
  call 10f
  lea 31f(%rip), %rax
  mov $0x31, %ecx
  call 10f
  mov $0xFEE00000, %esi
  movl $0x1FF, 0xF0(%rsi)
  mov $0x52, %al
  out %al, $0xE9
  sti
1:
  hlt
  jmp 1b

  # Interrupt gate for vector %ecx to handler %rax.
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
qzvm_guest_irq_end:

  .globl qzvm_guest_spin, qzvm_guest_spin_end
qzvm_guest_spin:
1:
  jmp 1b
qzvm_guest_spin_end:

  .globl qzvm_guest_real, qzvm_guest_real_end
qzvm_guest_real:
  .code16
  mov $0x42, %al
  out %al, $0xE9
  hlt
  .code64
qzvm_guest_real_end:

  .popsection
)");

extern "C" const uint8_t qzvm_guest_port[], qzvm_guest_port_end[];
extern "C" const uint8_t qzvm_guest_mmio[], qzvm_guest_mmio_end[];
extern "C" const uint8_t qzvm_guest_irq[], qzvm_guest_irq_end[];
extern "C" const uint8_t qzvm_guest_spin[], qzvm_guest_spin_end[];
extern "C" const uint8_t qzvm_guest_real[], qzvm_guest_real_end[];

namespace guests {

namespace {
std::span<const uint8_t> between(const uint8_t* begin, const uint8_t* end) {
  return std::span<const uint8_t>(begin, static_cast<size_t>(end - begin));
}
}  // namespace

std::span<const uint8_t> Port() { return between(qzvm_guest_port, qzvm_guest_port_end); }
std::span<const uint8_t> MMIO() { return between(qzvm_guest_mmio, qzvm_guest_mmio_end); }
std::span<const uint8_t> Interrupts() { return between(qzvm_guest_irq, qzvm_guest_irq_end); }
std::span<const uint8_t> Spin() { return between(qzvm_guest_spin, qzvm_guest_spin_end); }
std::span<const uint8_t> RealMode() { return between(qzvm_guest_real, qzvm_guest_real_end); }

}  // namespace guests
