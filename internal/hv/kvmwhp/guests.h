// Small guests for the KVM platform's tests, assembled into the test program.
// Each is position-independent and runs wherever it is copied.
#pragma once

#include <cstdint>
#include <span>

namespace guests {

// Long mode: "hi" to port 0xE9 byte by byte, then "abc" by rep outsb, a byte
// read from port 0x60 echoed to 0xE9, a four-byte write of 0x11223344 to 0xE9,
// and hlt with interrupts disabled.
std::span<const uint8_t> Port();
// Long mode: a four-byte write of 0x12345678 to 0xD0000000, a byte 0xAB to
// 0xD0000004, an eight-byte read from 0xD0000008 stored at RAM 0x200000, hlt.
std::span<const uint8_t> MMIO();
// Long mode: its own GDT and IDT, the local APIC enabled, "R" to port 0xE9,
// then halts with interrupts enabled. Vector 0x30 writes "E", ends the
// interrupt and halts for good; vector 0x31 writes "L", ends the interrupt,
// writes "D" and halts for good; vector 0x32 writes "X" when the local APIC
// has it not in service ("S" when it has) and halts for good.
std::span<const uint8_t> Interrupts();
// Long mode: adds one to the quadword at 0x200000, for ever.
std::span<const uint8_t> Spin();
// Long mode: CPUID leaves 0x40000000 and 0x40000001 (EAX, EBX, ECX, EDX each)
// stored from RAM 0x200000, then ECX of leaves 1 and 0x80000001, hlt.
std::span<const uint8_t> CPUID();
// Real mode: 0x42 to port 0xE9, then hlt.
std::span<const uint8_t> RealMode();
// Long mode, on the emulated board: timer interrupts from the 8254 through
// the I/O APIC, then through the 8259 pair, then a level-triggered line, each
// reported on the UART (see the comment at its code).
std::span<const uint8_t> Board();

}  // namespace guests
