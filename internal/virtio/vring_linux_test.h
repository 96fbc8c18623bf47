// The kernel's split-ring code (linux/virtio_ring.h) as C functions: the header
// is C only, so the tests reach vring_init and vring_need_event through these.
// Every function lays the ring of num entries out at p with vring_init.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Offsets from p of the descriptor table, available ring, used ring,
// used_event and avail_event.
struct linuxVringLayout {
  uint64_t desc, avail, used, usedEvent, availEvent;
};
struct linuxVringLayout linuxVringLayoutOf(void* p, unsigned num, unsigned long align);
void linuxVringSetDesc(void* p, unsigned num, unsigned long align, unsigned index, uint64_t addr,
                       uint32_t len, uint16_t flags, uint16_t next);
// Adds head to the available ring and bumps its index.
void linuxVringPublish(void* p, unsigned num, unsigned long align, uint16_t head);
uint16_t linuxVringUsedIdx(void* p, unsigned num, unsigned long align);
void linuxVringUsedElem(void* p, unsigned num, unsigned long align, unsigned slot, uint32_t* id,
                        uint32_t* len);
void linuxVringSetUsedEvent(void* p, unsigned num, unsigned long align, uint16_t v);
uint16_t linuxVringAvailEvent(void* p, unsigned num, unsigned long align);
void linuxVringSetAvailEvent(void* p, unsigned num, unsigned long align, uint16_t v);
int linuxVringNeedEvent(uint16_t eventIdx, uint16_t newIdx, uint16_t oldIdx);
uint16_t linuxVringDescFlagNext(void);
uint16_t linuxVringDescFlagWrite(void);
unsigned linuxVringFeatureEventIdx(void);

#ifdef __cplusplus
}
#endif
