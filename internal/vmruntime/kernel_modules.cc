/*
 * Two fixed tables joined by option name: the list gives the order, the map the module file for
 * each of the same seven options.
 */
#include "internal/vmruntime/kernel_modules.h"

namespace vmruntime {

std::vector<std::string> windowsRuntimeConfigVars() {
  return {"CONFIG_VIRTIO_MMIO",     "CONFIG_FUSE_FS",   "CONFIG_VIRTIO_FS",       "CONFIG_VSOCKETS",
          "CONFIG_VIRTIO_VSOCKETS", "CONFIG_HW_RANDOM", "CONFIG_HW_RANDOM_VIRTIO"};
}

// A std::map iterates by key, so the order comes only from the list; an option added there needs
// its path here.
std::map<std::string, std::string> windowsRuntimeModuleMap() {
  return {
      {"CONFIG_VIRTIO_MMIO", "kernel/drivers/virtio/virtio_mmio.ko.gz"},
      {"CONFIG_FUSE_FS", "kernel/fs/fuse/fuse.ko.gz"},
      {"CONFIG_VIRTIO_FS", "kernel/fs/fuse/virtiofs.ko.gz"},
      {"CONFIG_VSOCKETS", "kernel/net/vmw_vsock/vsock.ko.gz"},
      {"CONFIG_VIRTIO_VSOCKETS", "kernel/net/vmw_vsock/vmw_vsock_virtio_transport.ko.gz"},
      {"CONFIG_HW_RANDOM", "kernel/drivers/char/hw_random/rng-core.ko.gz"},
      {"CONFIG_HW_RANDOM_VIRTIO", "kernel/drivers/char/hw_random/virtio-rng.ko.gz"},
  };
}

}  // namespace vmruntime
