/*
 * Lets tests lay out and drive a ring with the kernel's own definitions, as the driver side would.
 * The functions take the ring's memory, entry count and alignment afresh and keep no state of
 * their own; the ring lives wholly in the caller's memory, so calls on one ring must pass the same
 * three values.
 */
#include "internal/virtio/vring_linux_test.h"

#include <linux/virtio_ring.h>

/* vring_init computes the pointers and leaves the ring memory untouched, so laying it out again
   keeps what earlier calls stored. */
static struct vring ringAt(void* p, unsigned num, unsigned long align) {
  struct vring vr;
  vring_init(&vr, num, p, align);
  return vr;
}

static uint64_t offsetOf(void* p, void* q) { return (uint64_t)((char*)q - (char*)p); }

struct linuxVringLayout linuxVringLayoutOf(void* p, unsigned num, unsigned long align) {
  struct vring vr = ringAt(p, num, align);
  struct linuxVringLayout l;
  l.desc = offsetOf(p, vr.desc);
  l.avail = offsetOf(p, vr.avail);
  l.used = offsetOf(p, vr.used);
  /* The kernel macro names the entry just past the available ring; its counterpart below names the
     one past the used ring. */
  l.usedEvent = offsetOf(p, &vring_used_event(&vr));
  l.availEvent = offsetOf(p, &vring_avail_event(&vr));
  return l;
}

void linuxVringSetDesc(void* p, unsigned num, unsigned long align, unsigned index, uint64_t addr,
                       uint32_t len, uint16_t flags, uint16_t next) {
  struct vring vr = ringAt(p, num, align);
  vr.desc[index].addr = addr;
  vr.desc[index].len = len;
  vr.desc[index].flags = flags;
  vr.desc[index].next = next;
}

void linuxVringPublish(void* p, unsigned num, unsigned long align, uint16_t head) {
  struct vring vr = ringAt(p, num, align);
  /* The slot is filled before the index moves past it. With num 16, an index of 17 fills slot 1. */
  vr.avail->ring[vr.avail->idx % num] = head;
  vr.avail->idx++;
}

uint16_t linuxVringUsedIdx(void* p, unsigned num, unsigned long align) {
  return ringAt(p, num, align).used->idx;
}

void linuxVringUsedElem(void* p, unsigned num, unsigned long align, unsigned slot, uint32_t* id,
                        uint32_t* len) {
  struct vring vr = ringAt(p, num, align);
  *id = vr.used->ring[slot % num].id;
  *len = vr.used->ring[slot % num].len;
}

void linuxVringSetUsedEvent(void* p, unsigned num, unsigned long align, uint16_t v) {
  struct vring vr = ringAt(p, num, align);
  /* The macro expands to an lvalue, so it can be assigned. */
  vring_used_event(&vr) = v;
}

uint16_t linuxVringAvailEvent(void* p, unsigned num, unsigned long align) {
  struct vring vr = ringAt(p, num, align);
  return vring_avail_event(&vr);
}

void linuxVringSetAvailEvent(void* p, unsigned num, unsigned long align, uint16_t v) {
  struct vring vr = ringAt(p, num, align);
  vring_avail_event(&vr) = v;
}

int linuxVringNeedEvent(uint16_t eventIdx, uint16_t newIdx, uint16_t oldIdx) {
  return vring_need_event(eventIdx, newIdx, oldIdx);
}

uint16_t linuxVringDescFlagNext(void) { return VRING_DESC_F_NEXT; }
uint16_t linuxVringDescFlagWrite(void) { return VRING_DESC_F_WRITE; }
/* A bit number, not a mask: callers shift 1 by it. */
unsigned linuxVringFeatureEventIdx(void) { return VIRTIO_RING_F_EVENT_IDX; }
